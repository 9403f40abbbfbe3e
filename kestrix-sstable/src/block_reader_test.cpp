/*
 * Checks the reading side of the table at two levels, block framing and the key and value entries
 * inside a block, mostly with bytes written out by hand. Each block is a 4-byte little-endian
 * length, which counts the flag byte and the payload, followed by those two. BlockReader is tested
 * first with stored, compressed and damaged blocks; DeltaReader then parses entries from stored
 * blocks, so its failures come from the entries and not from the framing. Refusals are matched by
 * text, and some of those texts are zstd's own.
 */
#include "kestrix_sstable/block_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "kestrix_sstable/delta.h"
#include "kestrix_sstable/sstable_testing.h"
#include "kx/testkit/matchers.h"

namespace kestrix_sstable {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOkAndEq;
using testutil::Bytes;
using testutil::put_le;
using testutil::stored_block;

BlockReader reader_of(const Bytes& bytes) {
  return BlockReader(kestrix_common::SharedBytes(bytes));
}

// The buffer starts at zstd's worst-case size and is cut to the bytes really written, because the
// length field must count the exact frame plus 1 for the flag.
Bytes compressed_block(const Bytes& payload) {
  Bytes frame(ZSTD_compressBound(payload.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), payload.data(), payload.size(), 3));
  Bytes out;
  put_le(out, frame.size() + 1, 4);
  out.push_back(1);
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

TEST(BlockReaderTest, ReadsStoredAndCompressedBlocksUntilEndMarker) {
  const Bytes stored = {1, 2, 3};
  const Bytes big(5000, 'q');
  Bytes bytes = stored_block(stored);
  const Bytes c = compressed_block(big);
  bytes.insert(bytes.end(), c.begin(), c.end());
  put_le(bytes, 0, 4);
  put_le(bytes, 99, 4);  // after the end marker: never read
  BlockReader reader = reader_of(bytes);
  ASSERT_THAT(reader.read_block(), IsOkAndEq(true));
  EXPECT_EQ(Bytes(reader.buffer_from_offset().begin(), reader.buffer_from_offset().end()), stored);
  // Moves the offset into the first block, so the next comparison also shows that read_block sets
  // it back to 0.
  reader.advance(1);
  EXPECT_EQ(reader.buffer_from_offset().size(), 2u);
  ASSERT_THAT(reader.read_block(), IsOkAndEq(true));
  EXPECT_EQ(Bytes(reader.buffer_from_offset().begin(), reader.buffer_from_offset().end()), big);
  EXPECT_THAT(reader.read_block(), IsOkAndEq(false));
}

TEST(BlockReaderTest, EndsAndRefusals) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;  // empty: read_block answers false
  };
  // The length includes the flag: 5 promises 4 payload bytes, and the stored case has 2. The last
  // two cases have complete payloads, so their errors come from zstd: 8 bytes are too few for a
  // frame, while 12 let it get as far as the magic number.
  const Case cases[] = {
      {"no bytes", {}, ""},
      {"end marker 0", {0, 0, 0, 0}, ""},
      {"end marker 1", {1, 0, 0, 0, 7}, ""},
      {"one byte", {5}, "failed to read block_len"},
      {"three bytes", {5, 0, 0}, "failed to read block_len"},
      {"no flag byte", {5, 0, 0, 0}, "failed to read block flag"},
      {"stored payload cut", {5, 0, 0, 0, 0, 1, 2}, "failed to read block content"},
      {"compressed payload cut", {9, 0, 0, 0, 1, 0x28, 0xB5}, "failed to read block content"},
      {"not a zstd frame", {9, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8}, "Src size is incorrect"},
      {"bad frame magic",
       {13, 0, 0, 0, 1, 0x28, 0xB5, 0x2F, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0},
       "Unknown frame descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockReader reader = reader_of(c.bytes);
    if (c.error.empty()) {
      EXPECT_THAT(reader.read_block(), IsOkAndEq(false));
    } else {
      EXPECT_THAT(reader.read_block(), IsErrWithText(c.error));
    }
  }
}

// A zstd frame whose header states a content size, with one RLE block of
// `rle_len` bytes: well-formed, but only as large as its header says when
// the two agree.
Bytes rle_frame(uint64_t stated, uint32_t rle_len) {
  Bytes f = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};  // magic; single segment, 8-byte size
  put_le(f, stated, 8);
  // The block header packs the last-block bit, the type in two bits and the size from bit 3 up.
  // For rle_len 100 it is 3 + 800 = 803, stored as 0x23 0x03 0x00, and the whole frame is 17
  // bytes.
  put_le(f, 1 | (1 << 1) | (rle_len << 3), 3);  // last block, RLE, size
  f.push_back('z');
  return f;
}

// Frames the bytes as they are, so a header that lies about its size reaches the reader unchanged.
Bytes block_of_frame(const Bytes& frame) {
  Bytes out;
  put_le(out, frame.size() + 1, 4);
  out.push_back(1);
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

TEST(BlockReaderTest, RefusesStatedSizesNoBlockCanHold) {
  // A damaged frame header asking for a terabyte is refused before anything
  // is allocated.
  BlockReader huge = reader_of(block_of_frame(rle_frame(uint64_t{1} << 40, 100)));
  EXPECT_THAT(huge.read_block(),
              IsErrWithText("sstable block states a decompressed size of 1099511627776 bytes, "
                            "above the limit of 16777216 bytes"));
  // Just above the limit, too.
  BlockReader above = reader_of(block_of_frame(rle_frame(MAX_DECOMPRESSED_BLOCK_LEN + 1, 100)));
  EXPECT_THAT(above.read_block(), IsErrWithText("sstable block states a decompressed size of "
                                                "16777217 bytes, above the limit of 16777216 "
                                                "bytes"));
  // A stated size below the limit that the frame's few bytes cannot produce
  // fails in zstd, with a buffer held to what those bytes could produce.
  BlockReader inflated = reader_of(block_of_frame(rle_frame(10 << 20, 100)));
  // 17 bytes allow (17 / 3 + 1) * 128 KiB = 768 KiB, so the buffer gets that and not 10 MiB. The
  // 100 bytes decoded fit, but they disagree with the stated size.
  EXPECT_THAT(inflated.read_block(), IsErrWithText("Data corruption detected"));
  // An honest frame decodes.
  BlockReader honest = reader_of(block_of_frame(rle_frame(100, 100)));
  ASSERT_THAT(honest.read_block(), IsOkAndEq(true));
  EXPECT_EQ(honest.buffer_from_offset().size(), 100u);
}

TEST(BlockReaderTest, DecodesLargeBlocksBelowTheLimit) {
  // 3 MiB, more than the 1 MiB kept for frames of unknown size.
  const Bytes payload(3 << 20, 'w');
  // The cap by frame size must not cut this buffer short: 3 MiB takes at least 24 zstd blocks of 3
  // bytes or more, so the cap is at least 25 * 128 KiB.
  BlockReader reader = reader_of(compressed_block(payload));
  ASSERT_THAT(reader.read_block(), IsOkAndEq(true));
  EXPECT_EQ(reader.buffer_from_offset().size(), payload.size());
}

// Delta reader over hand-made blocks.
kx::IoResult<std::vector<std::string>> read_keys(const Bytes& bytes) {
  DeltaReader<VoidValueReader> reader{kestrix_common::SharedBytes(bytes)};
  std::vector<std::string> keys;
  std::string key;
  while (true) {
    KX_TRY(bool more, reader.advance());
    if (!more) return keys;
    // Keeps the shared prefix of the previous key and appends the suffix. This relies on the
    // reader refusing a keep beyond the previous key, since resize would otherwise pad with zero
    // bytes.
    key.resize(reader.keep());
    key += testutil::as_string(reader.suffix());
    keys.push_back(key);
  }
}

TEST(DeltaReaderTest, RebuildsKeysAcrossBlocks) {
  // The low half of a header byte is the shared length and the high half the suffix length: 0x21
  // keeps 1 byte and adds 2. The entry that begins with 0x01 is the long form, with keep 2 and add
  // 1 as separate integers.
  Bytes bytes = stored_block({0x10, 'a', 0x21, 'b', 'c', 0x01, 0x02, 0x01, 'd'});
  const Bytes second = stored_block({0x20, 'z', 'z'});
  bytes.insert(bytes.end(), second.begin(), second.end());
  EXPECT_THAT(read_keys(bytes), IsOkAndEq(std::vector<std::string>{"a", "abc", "abd", "zz"}));
}

TEST(DeltaReaderTest, RefusesDamagedEntries) {
  struct Case {
    std::string name;
    Bytes payload;
    std::string error;
  };
  // 0x30 promises 3 suffix bytes where 2 are left. In the long suffix case 0x90 0x01 decodes to 16
  // + 128 = 144 with one byte left. In the last case 0x12 keeps 2 bytes of a key of length 1, so
  // only the second entry fails.
  const Case cases[] = {
      {"suffix past the block", {0x30, 'a', 'b'}, "sstable key entry runs past its block"},
      {"long suffix past the block",
       {0x01, 0x00, 0x90, 0x01, 'a'},
       "sstable key entry runs past its block"},
      {"long header cut", {0x01, 0x80}, "sstable block ends inside a key entry"},
      {"keep beyond the previous key",
       {0x10, 'a', 0x12, 'b'},
       "sstable key entry shares more bytes than the previous key has"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(read_keys(stored_block(c.payload)), IsErrWithText(c.error));
  }
}

TEST(DeltaReaderTest, ReadsRangeValuesAndRefusesMissingOnes) {
  // Boundaries 5, 7, 12: ranges 5..7 and 7..12.
  {
    // The values precede the keys: a count of 3 boundaries, the first boundary 5, then the steps 2
    // and 5. Neighbouring ranges share a boundary, so two keys need three.
    DeltaReader<RangeValueReader> reader{
        kestrix_common::SharedBytes(stored_block({0x03, 0x05, 0x02, 0x05, 0x10, 'a', 0x10, 'b'}))};
    ASSERT_THAT(reader.advance(), IsOkAndEq(true));
    EXPECT_EQ(reader.value(), (ByteRange{5, 7}));
    ASSERT_THAT(reader.advance(), IsOkAndEq(true));
    EXPECT_EQ(reader.value(), (ByteRange{7, 12}));
    EXPECT_THAT(reader.advance(), IsOkAndEq(false));
  }
  struct Case {
    std::string name;
    Bytes payload;
    std::string error;
  };
  // A count of 2 yields a single range for two keys. The count 0x7F asks for 127 boundaries, so
  // the key bytes are consumed as steps until the block runs out.
  const Case cases[] = {
      {"fewer values than keys",
       {0x02, 0x05, 0x02, 0x10, 'a', 0x10, 'b'},
       "sstable block holds fewer values than keys"},
      {"count past the block", {0x7F, 0x05, 0x10, 'a'}, "sstable value section ends early"},
      {"boundary cut", {0x02, 0x05, 0x80}, "sstable value section ends early"},
      {"count cut", {0x80}, "sstable value section ends before its count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaReader<RangeValueReader> reader{kestrix_common::SharedBytes(stored_block(c.payload))};
    // Good entries may come before the damaged one, so the loop goes on until an error or the end;
    // reaching the end fails the check.
    kx::IoResult<bool> r = reader.advance();
    while (r.is_ok() && r.value()) r = reader.advance();
    EXPECT_THAT(r, IsErrWithText(c.error));
  }
}

}  // namespace
}  // namespace kestrix_sstable
