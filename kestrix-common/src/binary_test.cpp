/*
 * Checks the stored encodings in both directions: values are written through a VecWriter and
 * compared with literal bytes or with a separate reference encoder, then read back through a
 * ByteReader or a shrinking span. Many inputs carry an extra byte or a second value, so that a
 * decoder stopping too early or too late is noticed. Damaged input must give an exact error kind
 * and text, and several tests also pin how much input remains. The last tests check the counts of
 * CountingWriter, partly over a sink that takes part of a buffer or fails.
 */
#include "kestrix_common/binary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kestrix_common/io.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"

namespace kestrix_common {
namespace {

using Bytes = std::vector<uint8_t>;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;

// A failed write is reported with EXPECT because gtest's ASSERT macros need a void function; the
// caller then still gets the bytes written so far.
template <class T>
Bytes encode(const T& value) {
  Bytes out;
  VecWriter writer(out);
  EXPECT_THAT(serialize(value, writer), IsOk());
  return out;
}

// ASSERT_TRUE leaves this helper when the result is ok, so error() is not asked of a success; the
// calling test itself goes on.
template <class R>
void expect_error(const R& result, kx::IoErrorKind kind, const std::string& text) {
  ASSERT_TRUE(result.is_err());
  EXPECT_EQ(result.error().kind(), kind) << kx::kind_name(result.error().kind());
  EXPECT_EQ(result.error().message(), text);
}

// The plain reading of the encoding: 7-bit groups, lowest first, bit 7 on the last byte.
Bytes reference_vint(u128 v) {
  // The loop tests v at its end so that 0 still yields one byte, 0x80. For 300 the first group is
  // 0x2C and v becomes 2, so 0x2C is pushed bare; the second group leaves v at 0 and is pushed as
  // 0x82.
  Bytes out;
  do {
    const auto group = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
    out.push_back(v == 0 ? static_cast<uint8_t>(group | 0x80) : group);
  } while (v != 0);
  return out;
}

TEST(VIntTest, EncodesBoundaries) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  };
  // Nine groups of seven bits cover bits 0 to 62; bit 63 is left for the tenth byte, 1 | 0x80 =
  // 0x81.
  const Bytes max_u64 = {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81};
  const Case cases[] = {
      {0, {0x80}},
      {5, {0x85}},
      {127, {0xFF}},
      {128, {0x00, 0x81}},
      {300, {0x2C, 0x82}},
      {16383, {0x7F, 0xFF}},
      {16384, {0x00, 0x00, 0x81}},
      {(1ull << 63) - 1, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF}},
      {1ull << 63, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x81}},
      {UINT64_MAX, max_u64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(encode(VInt{c.value}), c.bytes);
    Bytes appended = {0xAA};
    serialize_vint_into_vec(c.value, appended);
    EXPECT_EQ(Bytes(appended.begin() + 1, appended.end()), c.bytes);
    EXPECT_EQ(num_bytes(VInt{c.value}), c.bytes.size());

    Bytes input = c.bytes;
    input.push_back(0x42);  // what follows stays unread
    ByteReader reader(input);
    EXPECT_THAT(VInt::deserialize(reader), IsOkAndEq(VInt{c.value}));
    ASSERT_EQ(reader.size(), 1u);
    EXPECT_EQ(reader[0], 0x42);
  }
}

TEST(VIntTest, ByteCountFollowsTheValueRanges) {
  // Each row: the first value that needs `bytes` bytes; the value before it needs one less.
  for (unsigned bytes = 2; bytes <= 10; ++bytes) {
    // n bytes carry 7 * n bits, so the limits are powers of 2^7: 128 for two bytes, 16384 for
    // three. At ten bytes the shift is 63, the highest a uint64_t allows.
    const uint64_t first = 1ull << (7 * (bytes - 1));
    SCOPED_TRACE(first);
    EXPECT_EQ(num_bytes(VInt{first}), bytes);
    EXPECT_EQ(num_bytes(VInt{first - 1}), bytes - 1);
  }
}

TEST(VIntTest, MatchesThePlainEncodingOnRandomValues) {
  auto rng = kx::testkit::seeded_rng();
  Bytes stream;
  std::vector<uint64_t> values;
  for (int i = 0; i < 5000; ++i) {
    // Spread the values over every byte length.
    const uint64_t v = rng() >> (rng() % 64);
    values.push_back(v);
    const Bytes bytes = encode(VInt{v});
    ASSERT_EQ(bytes, reference_vint(v)) << v;
    // The encodings are joined without separators, so the values come back only if each decode
    // stops right after its own last byte.
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  ByteReader reader(stream);
  for (uint64_t v : values) {
    ASSERT_THAT(VInt::deserialize(reader), IsOkAndEq(VInt{v}));
  }
  EXPECT_TRUE(reader.empty());
}

// None of these inputs has a byte with bit 7 set. The decoder has used up the input by the time it
// reports the error, unlike read_u32_vint, which leaves its span alone on failure.
TEST(VIntTest, InputEndingBeforeTheLastByteIsRefused) {
  for (const Bytes& input : {Bytes{}, Bytes{0x00, 0x00}, Bytes{0x7F, 0x7F, 0x7F}}) {
    SCOPED_TRACE(input.size());
    ByteReader reader(input);
    expect_error(VInt::deserialize(reader), kx::IoErrorKind::InvalidData,
                 "Reach end of buffer while reading VInt");
    EXPECT_TRUE(reader.empty());
  }
}

TEST(VIntTest, OverlongEncodingIsConsumedToItsLastByte) {
  // Only damaged data holds one; the reader must neither fail nor stop early.
  Bytes input(40, 0x7F);
  // The forty bytes before this one carry 280 bits, far more than a uint64_t holds. This byte ends
  // that number; the 0x85 after it is a separate VInt of value 5.
  input.push_back(0x81);
  input.push_back(0x85);
  ByteReader reader(input);
  ASSERT_THAT(VInt::deserialize(reader), IsOk());
  ASSERT_EQ(reader.size(), 1u);
  EXPECT_THAT(VInt::deserialize(reader), IsOkAndEq(VInt{5}));
}

TEST(ReadU32VIntTest, DecodesAndAdvances) {
  struct Case {
    Bytes bytes;
    uint32_t value;
  };
  // UINT32_MAX takes four full groups for bits 0 to 27 and 0x0F for bits 28 to 31. In the two cut
  // cases the fifth group is shifted by 28 as well: 0x70 lands on bits 32 to 34 and 0x10 on bit
  // 32, so nothing of it remains.
  const Case cases[] = {
      {{0x80}, 0},
      {{0xFF}, 127},
      {{0x2C, 0x82}, 300},
      {{0x00, 0x00, 0x81}, 16384},
      {{0x7F, 0x7F, 0x7F, 0x7F, 0x8F}, UINT32_MAX},
      // Five bytes carry 35 bits: the value is cut to 32.
      {{0x00, 0x00, 0x00, 0x00, 0xF0}, 0},
      {{0x01, 0x00, 0x00, 0x00, 0x90}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes input = c.bytes;
    input.push_back(0x33);
    std::span<const uint8_t> data(input);
    EXPECT_THAT(read_u32_vint(data), IsOkAndEq(c.value));
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0], 0x33);
  }
}

TEST(ReadU32VIntTest, AgreesWithVIntBelowTwoToThe32) {
  auto rng = kx::testkit::seeded_rng();
  Bytes stream;
  std::vector<uint32_t> values;
  for (int i = 0; i < 5000; ++i) {
    // The shift lies between 32 and 63, so at most 32 bits remain and the cast loses nothing.
    const auto v = static_cast<uint32_t>(rng() >> (32 + rng() % 32));
    values.push_back(v);
    serialize_vint_into_vec(v, stream);
  }
  std::span<const uint8_t> data(stream);
  for (uint32_t v : values) ASSERT_THAT(read_u32_vint(data), IsOkAndEq(v));
  EXPECT_TRUE(data.empty());
}

// The last input does have an end mark, but on its sixth byte, one past the most this reader
// accepts, so it is refused like those without one.
TEST(ReadU32VIntTest, RefusesAVIntWithoutEndWithinFiveBytes) {
  for (const Bytes& input : {Bytes{}, Bytes{0x01, 0x02}, Bytes{0x7F, 0x7F, 0x7F, 0x7F, 0x7F},
                             Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x81}}) {
    SCOPED_TRACE(input.size());
    std::span<const uint8_t> data(input);
    expect_error(read_u32_vint(data), kx::IoErrorKind::InvalidData,
                 "Corrupted data. Invalid VInt 32");
    EXPECT_EQ(data.size(), input.size());  // nothing consumed
  }
}

TEST(VIntU128Test, RoundTripsAndMatchesThePlainEncoding) {
  const u128 max = ~u128{0};
  const u128 values[] = {
      0, 1, 127, 128, 300, u128{UINT64_MAX}, u128{UINT64_MAX} + 1, u128{1} << 100, max - 1, max};
  for (u128 v : values) {
    SCOPED_TRACE(static_cast<uint64_t>(v >> 64));
    SCOPED_TRACE(static_cast<uint64_t>(v));
    const Bytes bytes = encode(VIntU128{v});
    EXPECT_EQ(bytes, reference_vint(v));
    ByteReader reader(bytes);
    EXPECT_THAT(VIntU128::deserialize(reader), IsOkAndEq(VIntU128{v}));
    EXPECT_TRUE(reader.empty());
  }
  EXPECT_EQ(encode(VIntU128{0}), Bytes{0x80});
  EXPECT_EQ(encode(VIntU128{127}), Bytes{0xFF});
  // 128 bits: eighteen full groups and a last byte holding the top two bits.
  Bytes max_bytes(18, 0x7F);
  // The full groups take 18 * 7 = 126 bits; the two bits left are both set, so the last byte is 3
  // | 0x80 = 0x83.
  max_bytes.push_back(0x83);
  EXPECT_EQ(encode(VIntU128{max}), max_bytes);
  // Up to 2^64 - 1 both encodings agree.
  EXPECT_EQ(encode(VIntU128{UINT64_MAX}), encode(VInt{UINT64_MAX}));

  const Bytes cut = {0x00, 0x7F};
  ByteReader reader(cut);
  expect_error(VIntU128::deserialize(reader), kx::IoErrorKind::InvalidData,
               "Reach end of buffer while reading VInt");
}

// Fixed-width numbers take the full size of their type, whatever the value. Running out of input
// gives UnexpectedEof here, while an unfinished VInt gives InvalidData.
TEST(FixedWidthTest, LittleEndianFullWidth) {
  EXPECT_EQ(encode(uint8_t{0xAB}), Bytes{0xAB});
  EXPECT_EQ(encode(uint32_t{0x01020304}), (Bytes{0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(encode(uint64_t{0x0102030405060708}),
            (Bytes{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(encode(int64_t{-2}), (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

  const Bytes input = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01};
  ByteReader reader(input);
  EXPECT_THAT(deserialize<int64_t>(reader), IsOkAndEq(int64_t{-2}));
  EXPECT_THAT(deserialize<uint32_t>(reader), IsOkAndEq(uint32_t{0x01020304}));
  EXPECT_TRUE(reader.empty());
  expect_error(deserialize<uint8_t>(reader), kx::IoErrorKind::UnexpectedEof,
               "failed to fill whole buffer");

  const Bytes short_input = {1, 2, 3, 4, 5, 6, 7};
  ByteReader short_reader(short_input);
  expect_error(deserialize<uint64_t>(short_reader), kx::IoErrorKind::UnexpectedEof,
               "failed to fill whole buffer");
  EXPECT_EQ(short_reader.size(), 7u);
}

TEST(StringTest, LengthPrefixedUtf8) {
  EXPECT_EQ(encode(std::string()), Bytes{0x80});
  EXPECT_EQ(encode(std::string("ab")), (Bytes{0x82, 'a', 'b'}));
  EXPECT_EQ(num_bytes(std::string(200, 'x')), 202u);

  // The length counts bytes, not characters: the accented letter takes two, which makes that text
  // six bytes long. The last text needs its explicit length of 10, since the literal alone would
  // end at the inner NUL.
  for (const std::string& text : {std::string(), std::string("h\xC3\xA9llo"), std::string(300, 'z'),
                                  std::string("nul\0inside", 10)}) {
    SCOPED_TRACE(text.size());
    const Bytes bytes = encode(text);
    ByteReader reader(bytes);
    EXPECT_THAT(deserialize<std::string>(reader), IsOkAndEq(text));
    EXPECT_TRUE(reader.empty());
  }
}

TEST(StringTest, StatedLengthPastTheInputIsRefused) {
  // Three bytes with a stated length of 5; and a huge length that must not be reserved.
  Bytes huge = encode(VInt{1ull << 62});
  // 2^62 encodes to nine bytes, so one byte of text follows a stated length of 2^62.
  huge.push_back('a');
  for (const Bytes& input : {Bytes{0x85, 'a', 'b', 'c'}, huge}) {
    SCOPED_TRACE(input.size());
    ByteReader reader(input);
    expect_error(deserialize<std::string>(reader), kx::IoErrorKind::UnexpectedEof,
                 "failed to fill whole buffer");
  }
}

TEST(StringTest, InvalidUtf8AndCutLengthAreRefused) {
  const Bytes bad_utf8 = {0x82, 0xC3, 0x28};
  ByteReader reader(bad_utf8);
  expect_error(deserialize<std::string>(reader), kx::IoErrorKind::InvalidData,
               "stream did not contain valid UTF-8");

  const Bytes no_length = {0x01};
  ByteReader cut(no_length);
  expect_error(deserialize<std::string>(cut), kx::IoErrorKind::InvalidData,
               "Reach end of buffer while reading VInt");
}

// A record made of the encodings above, written through the member form.
struct Entry {
  uint32_t id = 0;
  std::string name;
  uint64_t offset = 0;

  // Fields go out without marks or a total length, so deserialize has to read them in the same
  // order. The calls name the namespace because inside this struct the members of the same name
  // hide the free functions.
  kx::IoResult<void> serialize(Write& out) const {
    KX_TRY(kestrix_common::serialize(id, out));
    KX_TRY(kestrix_common::serialize(name, out));
    return VInt{offset}.serialize(out);
  }
  static kx::IoResult<Entry> deserialize(ByteReader& in) {
    Entry e;
    KX_TRY(e.id, kestrix_common::deserialize<uint32_t>(in));
    KX_TRY(e.name, kestrix_common::deserialize<std::string>(in));
    KX_TRY(VInt offset, VInt::deserialize(in));
    e.offset = offset.value;
    return e;
  }
  bool operator==(const Entry&) const = default;
};

TEST(BinarySerializableTest, RecordsRoundTripAndCountTheirBytes) {
  const Entry entry{7, "term", 300};
  const Bytes bytes = encode(entry);
  EXPECT_EQ(bytes, (Bytes{7, 0, 0, 0, 0x84, 't', 'e', 'r', 'm', 0x2C, 0x82}));
  EXPECT_EQ(num_bytes(entry), bytes.size());
  ByteReader reader(bytes);
  EXPECT_THAT(deserialize<Entry>(reader), IsOkAndEq(entry));

  // Every cut of the record is refused, never read past.
  for (size_t n = 0; n < bytes.size(); ++n) {
    // Even the longest cut fails: with n = 10 the final 0x82 is gone and the VInt of the offset
    // has no end.
    ByteReader cut(bytes.data(), n);
    EXPECT_TRUE(deserialize<Entry>(cut).is_err()) << n;
  }
}

// Accepts at most `chunk` bytes a call, and fails once `fail_after` bytes were taken.
class StingySink final : public Write {
 public:
  StingySink(size_t chunk, size_t fail_after) : chunk_(chunk), fail_after_(fail_after) {}
  // Refuses only when the limit has already been reached; a buffer that crosses it is taken in
  // part. With chunk 4 and limit 4, six bytes give 4 and the next call fails.
  kx::IoResult<size_t> write(std::span<const uint8_t> buf) override {
    if (taken_.size() >= fail_after_) {
      return kx::Err(kx::IoError(kx::IoErrorKind::StorageFull, "no space left"));
    }
    const size_t n = std::min({buf.size(), chunk_, fail_after_ - taken_.size()});
    taken_.insert(taken_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  kx::IoResult<void> flush() override {
    ++flushes_;
    return {};
  }
  const Bytes& taken() const { return taken_; }
  int flushes() const { return flushes_; }

 private:
  size_t chunk_;
  size_t fail_after_;
  Bytes taken_;
  int flushes_ = 0;
};

TEST(CountingWriterTest, CountsOnlyTheBytesTheSinkAccepted) {
  StingySink sink(3, 100);
  CountingWriter<Write*> counter(&sink);
  const Bytes ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_THAT(counter.write(ten), IsOkAndEq(size_t{3}));
  EXPECT_EQ(counter.written_bytes(), 3u);
  // write_all goes round until everything is through.
  EXPECT_THAT(counter.write_all(ten), IsOk());
  // Ten bytes at three a call take four writes, 3 + 3 + 3 + 1, on top of the first 3.
  EXPECT_EQ(counter.written_bytes(), 13u);
  EXPECT_EQ(sink.taken().size(), 13u);
  EXPECT_THAT(counter.flush(), IsOk());
  EXPECT_EQ(sink.flushes(), 1);
  EXPECT_EQ(counter.written_bytes(), 13u);
}

TEST(CountingWriterTest, FailedWritesLeaveTheCountAlone) {
  StingySink sink(4, 4);
  CountingWriter<Write*> counter(&sink);
  const Bytes six = {1, 2, 3, 4, 5, 6};
  EXPECT_THAT(counter.write(six), IsOkAndEq(size_t{4}));
  auto failed = counter.write(six);
  expect_error(failed, kx::IoErrorKind::StorageFull, "no space left");
  EXPECT_EQ(counter.written_bytes(), 4u);
  EXPECT_THAT(counter.write_all(six), IsErrWithText("no space left"));
  EXPECT_EQ(counter.written_bytes(), 4u);
}

TEST(CountingWriterTest, NestedLayersKeepTheirOwnCounts) {
  Bytes out;
  // The counts depend on where bytes enter. Two bytes written to the inner layer miss the outer
  // count; the two bytes of VInt 300 pass through both, which gives 2 outside and 4 inside.
  CountingWriter<CountingWriter<VecWriter>> outer{CountingWriter<VecWriter>{VecWriter{out}}};
  ASSERT_THAT(outer.inner().write_all(Bytes{1, 2}), IsOk());  // below the outer layer
  ASSERT_THAT(VInt{300}.serialize(outer), IsOk());
  EXPECT_EQ(outer.written_bytes(), 2u);
  EXPECT_EQ(outer.inner().written_bytes(), 4u);
  EXPECT_THAT(outer.terminate_ref(), IsOk());
  EXPECT_EQ(out, (Bytes{1, 2, 0x2C, 0x82}));
}

}  // namespace
}  // namespace kestrix_common
