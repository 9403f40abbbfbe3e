/*
 * Tests how a term info store is written, opened and read: the packed table that gives, for a term
 * ordinal, its document frequency and its postings and positions ranges. The round-trip tests
 * write contiguous term infos, open the serialized bytes and compare lookups with the list they
 * started from; others pin the bytes or overwrite fields at known offsets. Those offsets come from
 * the layout: a 16-byte header, 39 bytes of metadata per block of 256 terms, then the bit-packed
 * entries. A plain lookup, a kept block and a block decoded whole are three routes to the same
 * answer.
 */
#include "kestrix/termdict/fst_termdict/term_info_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kestrix/termdict/termdict_testing.h"
#include "kx/testkit/damage.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"

namespace kestrix::termdict::fst_termdict {
namespace {

using kestrix_common::FileSlice;
using kestrix_common::SharedBytes;
using kx::testkit::IsErr;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using Bytes = std::vector<uint8_t>;

// Ranges are half-open: info(7, 0, 10, 0, 0) has 10 bytes of postings and no positions. Nothing is
// checked here, so tests can also make ranges that end before they start.
TermInfo info(uint32_t doc_freq, uint64_t p0, uint64_t p1, uint64_t q0, uint64_t q1) {
  return TermInfo{doc_freq, {p0, p1}, {q0, q1}};
}

Bytes serialize(TermInfoStoreWriter& writer) {
  Bytes out;
  kestrix_common::VecWriter sink(out);
  KX_ASSERT(writer.serialize(sink).is_ok());
  return out;
}

// The writer must accept the whole list, so each range has to start where the previous one ended.
// Tests of refused term infos drive the writer themselves.
Bytes build(const std::vector<TermInfo>& infos) {
  TermInfoStoreWriter writer;
  for (const TermInfo& i : infos) KX_ASSERT(writer.write_term_info(i).is_ok());
  return serialize(writer);
}

// Only for bytes that must open; tests of damaged bytes call TermInfoStore::open directly to look
// at its error.
TermInfoStore open(const Bytes& bytes) {
  auto store = TermInfoStore::open(FileSlice(SharedBytes(bytes)));
  KX_ASSERT(store.is_ok());
  return std::move(store).value();
}

// The lowest byte comes first: the bytes 39, 0 read with n = 2 give 39. n is at most 8, and at + n
// must lie within b, as nothing checks it.
uint64_t le(const Bytes& b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}

// Overwrites in place and keeps the length, so the other offsets stay valid. Bytes of v above the
// n lowest are dropped.
void put_le(Bytes& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Contiguous term infos: random lengths of up to 2^max_len_bits bytes, a
// field without positions when max_pos_bits is negative.
std::vector<TermInfo> random_infos(std::mt19937_64& rng, size_t n, int max_len_bits,
                                   int max_pos_bits) {
  std::vector<TermInfo> infos;
  // A start between 0 and 999 instead of a fixed 0 exposes a lookup that forgets to add the
  // block's reference start.
  uint64_t p = rng() % 1000, q = rng() % 1000;
  for (size_t i = 0; i < n; ++i) {
    // One draw per statement: the order of draws must not depend on the
    // compiler's order of evaluating operands.
    auto len = [&](int bits) -> uint64_t {
      if (bits < 0) return 0;
      // Drawing the width first makes short lengths as likely as long ones: width 0 gives length
      // 0, width 3 gives 0 to 7. bits must stay below 64 for the shift.
      const uint64_t width = rng() % (bits + 1);
      return rng() % (uint64_t{1} << width);
    };
    const uint64_t pl = len(max_len_bits);
    const uint64_t ql = len(max_pos_bits);
    // A shift of 32 to 63 leaves 32 down to 1 bits, so the cast to 32 bits loses nothing and both
    // small and large doc_freq values occur.
    const uint64_t shift = 32 + rng() % 32;
    infos.push_back(info(static_cast<uint32_t>(rng() >> shift), p, p + pl, q, q + ql));
    // The next term starts where this one ends, as the writer demands.
    p += pl;
    q += ql;
  }
  return infos;
}

// Without terms there is no block: the metadata length and the number of terms are both 0, and
// even ordinal 0 is out of range.
TEST(TermInfoStoreTest, EmptyStoreIsItsHeader) {
  TermInfoStoreWriter writer;
  const Bytes bytes = serialize(writer);
  EXPECT_EQ(bytes, Bytes(16, 0));
  TermInfoStore store = open(bytes);
  EXPECT_EQ(store.num_terms(), 0u);
  EXPECT_THAT(store.get(0),
              IsErrWithText("term ordinal 0 is out of range: the term info store holds 0 terms"));
}

// A block's first term has its doc_freq and starts in the metadata, so they take no packed bits.
// Only the end delta is left: 10 - 0 = 10 needs 4 bits, padded to one byte.
TEST(TermInfoStoreTest, OneTermIsItsBlockMetadataAndOnePackedByte) {
  const Bytes bytes = build({info(7, 0, 10, 0, 0)});
  const Bytes expected = {
      39,   0, 0, 0, 0, 0, 0, 0,  // M
      1,    0, 0, 0, 0, 0, 0, 0,  // number of terms
      0,    0, 0, 0, 0, 0, 0, 0,  // block offset
      7,    0, 0, 0,              // reference doc_freq
      0,    0, 0, 0, 0, 0, 0, 0,  // postings start
      10,   0, 0, 0,              // postings length
      0,    0, 0, 0, 0, 0, 0, 0,  // positions start
      0,    0, 0, 0,              // positions length
      0,    4, 0,                 // widths: doc_freq, postings, positions
      0x0A,                       // postings end delta 10 in 4 bits
  };
  EXPECT_EQ(bytes, expected);
  EXPECT_THAT(open(bytes).get(0), IsOkAndEq(info(7, 0, 10, 0, 0)));
}

// Starts are packed as distances from the block's reference start: the second term gives 9 - 5 = 4
// and 3 - 2 = 1, the third 11 - 5 = 6 and 7 - 2 = 5. An end is not packed when a next term
// follows, because that term's start is the same number; only the last ends close the block, 12 -
// 5 = 7 and 8 - 2 = 6.
TEST(TermInfoStoreTest, PacksDeltasOfOneBlock) {
  // Reference 5..9 / 2..3; then two terms with doc_freq 1: widths doc_freq 1,
  // postings 3 (end delta 7), positions 3 (end delta 6).
  const std::vector<TermInfo> infos = {info(4, 5, 9, 2, 3), info(1, 9, 11, 3, 7),
                                       info(1, 11, 12, 7, 8)};
  const Bytes bytes = build(infos);
  // Two entries of 3 + 3 + 1 bits and the closing ends of 3 + 3 bits make 20 bits, rounded up to 3
  // bytes.
  ASSERT_EQ(bytes.size(), 16u + 39 + 3);
  EXPECT_EQ(bytes[16 + 36], 1);
  EXPECT_EQ(bytes[16 + 37], 3);
  EXPECT_EQ(bytes[16 + 38], 3);
  // Bits, lowest first: 4 (3 bits), 1 (3), 1 (1), 6 (3), 5 (3), 1 (1), 7 (3), 6 (3).
  EXPECT_EQ(Bytes(bytes.begin() + 55, bytes.end()), (Bytes{0x4C, 0xF7, 0x0D}));
  TermInfoStore store = open(bytes);
  for (size_t i = 0; i < infos.size(); ++i) EXPECT_THAT(store.get(i), IsOkAndEq(infos[i]));
}

TEST(TermInfoStoreTest, BlocksOf256) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  // Sizes around the block boundaries: 255 and 256 terms take one block, 257 and 512 take two, 513
  // takes three.
  for (const size_t n : {255u, 256u, 257u, 512u, 513u}) {
    SCOPED_TRACE(n);
    const std::vector<TermInfo> infos = random_infos(rng, n, 12, 8);
    const Bytes bytes = build(infos);
    const uint64_t num_blocks = (n + 255) / 256;
    EXPECT_EQ(le(bytes, 0, 8), num_blocks * 39);
    EXPECT_EQ(le(bytes, 8, 8), n);
    for (uint64_t b = 0; b < num_blocks; ++b) {
      // Each block's header holds its first term whole.
      const size_t meta = 16 + 39 * b;
      EXPECT_EQ(le(bytes, meta + 8, 4), infos[256 * b].doc_freq);
      EXPECT_EQ(le(bytes, meta + 12, 8), infos[256 * b].postings_range.start);
      EXPECT_EQ(le(bytes, meta + 20, 4), infos[256 * b].postings_range.len());
    }
    TermInfoStore store = open(bytes);
    for (size_t i = 0; i < n; ++i) ASSERT_THAT(store.get(i), IsOkAndEq(infos[i])) << i;
    // Through a kept block: in order, backwards and skipping.
    TermInfoStore::Block block;
    // One block object serves the whole run, so going from ordinal 255 to 256 must replace what it
    // holds.
    for (size_t i = 0; i < n; ++i) ASSERT_THAT(store.get(i, block), IsOkAndEq(infos[i])) << i;
    // The test comes before the decrement, so the body sees n - 1 down to 0 and never a wrapped
    // index.
    for (size_t i = n; i-- > 0;) ASSERT_THAT(store.get(i, block), IsOkAndEq(infos[i])) << i;
    // Steps of 1 to 300 can stay within a block, enter the next one or jump over a whole one.
    for (size_t i = 0; i < n; i += 1 + rng() % 300) {
      ASSERT_THAT(store.get(i, block), IsOkAndEq(infos[i])) << i;
    }
    // Through a block decoded whole: the same three orders.
    TermInfoStore::DecodedBlock decoded;
    for (size_t i = 0; i < n; ++i) ASSERT_THAT(store.get(i, decoded), IsOkAndEq(infos[i])) << i;
    for (size_t i = n; i-- > 0;) ASSERT_THAT(store.get(i, decoded), IsOkAndEq(infos[i])) << i;
    for (size_t i = 0; i < n; i += 1 + rng() % 300) {
      ASSERT_THAT(store.get(i, decoded), IsOkAndEq(infos[i])) << i;
    }
    // For n = 255 this ordinal falls into block 0, which is full size only at 256 terms. The limit
    // must therefore be the number of terms, not the capacity of a block.
    EXPECT_THAT(store.get(n, decoded), IsErr());
    EXPECT_THAT(store.get(n), IsErrWithText("term ordinal " + std::to_string(n) +
                                            " is out of range: the term info store holds " +
                                            std::to_string(n) + " terms"));
  }
}

TEST(TermInfoStoreTest, RandomStoresMatchTheirTermInfos) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  struct Case {
    size_t n;
    int len_bits;
    int pos_bits;
  };
  // Small and large ranges, a field without positions, reference lengths up
  // to 2^32 - 1 and block spans far above 2^32.
  const Case cases[] = {{1000, 4, 4}, {3000, 20, 16}, {2000, 31, -1}, {1500, 40, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len_bits);
    std::vector<TermInfo> infos;
    for (TermInfo i : random_infos(rng, c.n, std::min(c.len_bits, 31), c.pos_bits))
      infos.push_back(i);
    if (c.len_bits > 31) {
      // Widen every range but the blocks' first ones.
      uint64_t p = infos[0].postings_range.start, q = infos[0].positions_range.start;
      for (size_t i = 0; i < infos.size(); ++i) {
        // The postings length of a block's first term is stored in 4 bytes, so it keeps its drawn
        // value below 2^31. The other lengths grow by 2^(40 - 31) = 512.
        const uint64_t scale = i % 256 == 0 ? 1 : uint64_t{1} << (c.len_bits - 31);
        const uint64_t pl = infos[i].postings_range.len() * scale;
        const uint64_t ql = infos[i].positions_range.len() * scale;
        // Scaled lengths no longer meet end to start, so both ranges are laid out again from the
        // running ends p and q.
        infos[i].postings_range = {p, p + pl};
        infos[i].positions_range = {q, q + ql};
        p += pl;
        q += ql;
      }
    }
    const Bytes bytes = build(infos);
    TermInfoStore store = open(bytes);
    ASSERT_EQ(store.num_terms(), infos.size());
    bool any_positions = false;
    for (size_t i = 0; i < infos.size(); ++i) {
      ASSERT_THAT(store.get(i), IsOkAndEq(infos[i])) << i;
      any_positions |= !infos[i].positions_range.is_empty();
    }
    if (c.pos_bits < 0) {
      EXPECT_FALSE(any_positions);
      // Byte 38 of a block's metadata is the positions width. With empty positions the deltas are
      // all 0, so the width is 0 and the field takes no packed bits.
      for (size_t b = 0; b < (infos.size() + 255) / 256; ++b) EXPECT_EQ(bytes[16 + 39 * b + 38], 0);
    }
  }
}

// The limits follow from the layout: the first lengths of a block go into 4 bytes each, and the
// distances within a block must stay below 2^56. Each refusal is checked by its text and by what
// it leaves behind.
TEST(TermInfoStoreTest, WriterRefusesWhatItCannotStore) {
  constexpr uint64_t u32_max = 0xFFFFFFFF;
  struct Case {
    std::string name;
    std::vector<TermInfo> before;
    TermInfo refused;
    std::string text;
  };
  const Case cases[] = {
      {"postings end before start",
       {},
       info(1, 5, 4, 0, 0),
       "term info ranges end before they start: TermInfo { doc_freq: 1, postings_range: 5..4, "
       "positions_range: 0..0 }"},
      {"positions end before start",
       {},
       info(1, 0, 0, 3, 2),
       "term info ranges end before they start: TermInfo { doc_freq: 1, postings_range: 0..0, "
       "positions_range: 3..2 }"},
      {"gap after the previous term",
       {info(1, 0, 4, 0, 0)},
       info(1, 5, 6, 0, 0),
       "term info of ordinal 1 does not start where the previous one ended: TermInfo { doc_freq: "
       "1, postings_range: 5..6, positions_range: 0..0 } after TermInfo { doc_freq: 1, "
       "postings_range: 0..4, positions_range: 0..0 }"},
      {"reference postings of 2^32 bytes",
       {},
       info(1, 0, u32_max + 1, 0, 0),
       "assertion failed: num_bytes <= u32::MAX as usize"},
      {"reference positions of 2^32 bytes",
       {},
       info(1, 0, 0, 7, 7 + u32_max + 1),
       "assertion failed: num_bytes <= u32::MAX as usize"},
      {"block spanning 2^56 bytes",
       {info(1, 0, 1, 0, 0)},
       info(1, 1, uint64_t{1} << 56, 0, 0),
       "the term infos of one block span 2^56 bytes or more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TermInfoStoreWriter writer;
    for (const TermInfo& i : c.before) ASSERT_THAT(writer.write_term_info(i), IsOk());
    EXPECT_THAT(writer.write_term_info(c.refused), IsErrWithText(c.text));
    // The refused term takes no ordinal; only the terms before it count.
    EXPECT_EQ(writer.num_terms(), c.before.size());
  }

  // The largest values that fit: a first range of 2^32 - 1 bytes, a block
  // spanning 2^56 - 1 bytes; a refused term leaves the writer as it was.
  TermInfoStoreWriter writer;
  const std::vector<TermInfo> infos = {
      info(9, 0, u32_max, 10, 10 + u32_max),
      info(0xFFFFFFFF, u32_max, (uint64_t{1} << 56) - 1, 10 + u32_max, 10 + u32_max)};
  ASSERT_THAT(writer.write_term_info(infos[0]), IsOk());
  // It starts at 3 although the previous postings ended at 2^32 - 1, so it is refused. The next
  // term is accepted only if the writer still remembers the end of infos[0].
  ASSERT_THAT(writer.write_term_info(info(1, 3, 4, 0, 0)), IsErr());
  ASSERT_THAT(writer.write_term_info(infos[1]), IsOk());
  TermInfoStore store = open(serialize(writer));
  EXPECT_THAT(store.get(0), IsOkAndEq(infos[0]));
  EXPECT_THAT(store.get(1), IsOkAndEq(infos[1]));
}

// Damage that contradicts the header must fail when the store is opened. Damage inside block 1
// lets it open and must fail at the lookup, while block 0 goes on answering.
TEST(TermInfoStoreTest, DamagedStoresAreErrors) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  const Bytes good = build(random_infos(rng, 300, 10, 6));  // two blocks
  // The metadata of block 1, which holds ordinals 256 to 299, starts at byte 55, after the header
  // and the 39 bytes of block 0.
  const size_t meta1 = 16 + 39;
  struct Case {
    std::string name;
    Bytes bytes;
    std::string open_text;  // empty: opens
    TermOrdinal ord;
    std::string get_text;
  };
  auto with = [&](size_t at, uint64_t v, int n) {
    Bytes b = good;
    put_le(b, at, v, n);
    return b;
  };
  auto with2 = [&](size_t at, uint64_t v, int n, size_t at2, uint64_t v2, int n2) {
    Bytes b = with(at, v, n);
    put_le(b, at2, v2, n2);
    return b;
  };
  // 300 terms need two blocks and 2 * 39 = 78 bytes of metadata; 1000 terms would need four blocks
  // and 156. The three widths sit at bytes 36 to 38 of a block's metadata. In the last case the
  // start 2^64 - 1 plus the length 5 wraps to 4, below the start.
  const Case cases[] = {
      {"short header", Bytes(15, 0), "failed to fill whole buffer", 0, ""},
      {"metadata past the end", with(0, good.size(), 8), "Failed to deserialize terminfoblockmeta",
       0, ""},
      {"metadata of the wrong size", with(0, 39, 8),
       "term info store of 300 terms holds 39 bytes of block metadata, expected 78", 0, ""},
      {"more terms than blocks", with(8, 1000, 8),
       "term info store of 1000 terms holds 78 bytes of block metadata, expected 156", 0, ""},
      {"postings width 57", with(meta1 + 37, 57, 1), "", 257,
       "term info block 1 has bit widths " + std::to_string(good[meta1 + 36]) + ", 57 and " +
           std::to_string(good[meta1 + 38]) + ", above what the store can hold"},
      {"doc_freq width 33", with(meta1 + 36, 33, 1), "", 257,
       "term info block 1 has bit widths 33, " + std::to_string(good[meta1 + 37]) + " and " +
           std::to_string(good[meta1 + 38]) + ", above what the store can hold"},
      {"block offset past the packed area", with(meta1, uint64_t{1} << 40, 8), "", 256, ""},
      {"packed area cut short", kx::testkit::cut_tail(good, 1), "", 299, ""},
      {"reference range wraps", with2(meta1 + 12, ~uint64_t{0}, 8, meta1 + 20, 5, 4), "", 256,
       "term info of ordinal 256 has a range that ends before it starts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = TermInfoStore::open(FileSlice(SharedBytes(c.bytes)));
    if (!c.open_text.empty()) {
      EXPECT_THAT(store, IsErrWithText(c.open_text));
      continue;
    }
    ASSERT_THAT(store, IsOk());
    TermInfoStore::DecodedBlock decoded;
    for (auto got : {store->get(c.ord), store->get(c.ord, decoded)}) {
      if (c.get_text.empty()) {
        EXPECT_THAT(got, IsErr());
      } else {
        EXPECT_THAT(got, IsErrWithText(c.get_text));
      }
    }
    EXPECT_THAT(store->get(0), IsOk());  // block 0 is intact
    // decoded was last used for the failing block 1, which must not keep it from serving block 0.
    EXPECT_THAT(store->get(0, decoded), IsOk());
  }
}

TEST(TermInfoStoreTest, AnySingleByteDamageIsSafe) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  const Bytes good = build(random_infos(rng, 260, 20, 20));
  for (const uint8_t mask : {0xFF, 0x01, 0x80}) {
    for (const Bytes& bad : kx::testkit::all_single_byte_flips(good, mask)) {
      auto store = TermInfoStore::open(FileSlice(SharedBytes(bad)));
      if (store.is_err()) continue;
      // A block decoded whole answers as the lookup of each ordinal does.
      TermInfoStore::DecodedBlock decoded;
      // Two ordinals past the undamaged end are asked for as well. Flipping the lowest bit of the
      // count turns 260 into 261, which still means two blocks, so ordinal 260 can come into
      // range.
      for (TermOrdinal o = 0; o < 262; ++o) {
        auto got = store->get(o);
        auto in_sequence = store->get(o, decoded);
        ASSERT_EQ(got.is_ok(), in_sequence.is_ok()) << o;
        if (got.is_ok()) {
          EXPECT_EQ(*got, *in_sequence) << o;
          EXPECT_LE(got->postings_range.start, got->postings_range.end);
          EXPECT_LE(got->positions_range.start, got->positions_range.end);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrix::termdict::fst_termdict
