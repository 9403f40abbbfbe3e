/*
 * Builds skip indexes from known checkpoints, opens the bytes again and compares what comes back
 * with the input, both by walking layer 0 and by looking up single documents. Other tests feed
 * hand-written or altered bytes and check which error results and when: opening checks just the
 * table of layer ends, while checkpoint blocks are decoded later, by a walk or a lookup. The
 * literal bytes use variable-length integers with 7 bits per byte, lowest group first, where the
 * high bit marks the last byte: 0x80 is 0 and 0x92 is 18.
 */
#include "kestrix/store/skip_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"

namespace kestrix::store {
namespace {

using Bytes = std::vector<uint8_t>;
using kestrix_common::ByteReader;
using kestrix_common::SharedBytes;
using kestrix_common::VecWriter;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;

// Checkpoints of blocks holding 1 to 5 documents and 10 to 99 bytes each.
std::vector<Checkpoint> block_checkpoints(size_t n, std::mt19937_64& rng) {
  // Each checkpoint begins at the document and byte where the one before ended, and the first
  // begins at 0 and 0. The builder asserts the former and the stream checks the latter.
  std::vector<Checkpoint> out;
  DocId doc = 0;
  uint64_t byte = 0;
  for (size_t i = 0; i < n; ++i) {
    const Checkpoint c{doc, doc + 1 + static_cast<DocId>(rng() % 5), byte, byte + 10 + rng() % 90};
    out.push_back(c);
    doc = c.doc_end;
    byte = c.byte_end;
  }
  return out;
}

Bytes build(const std::vector<Checkpoint>& checkpoints) {
  SkipIndexBuilder builder;
  for (const Checkpoint& c : checkpoints) builder.insert(c);
  Bytes out;
  VecWriter writer(out);
  // Writing consumes the builder, hence the move. EXPECT is used because ASSERT needs a function
  // returning void.
  EXPECT_THAT(std::move(builder).write(writer), IsOk());
  return out;
}

// The checkpoint counts of the blocks of each layer, the top layer first.
std::vector<std::vector<size_t>> block_shapes(const SkipIndex& index) {
  std::vector<std::vector<size_t>> shapes;
  for (const SharedBytes& layer : index.layers()) {
    shapes.emplace_back();
    ByteReader data = layer.as_span();
    // One block object serves for all, since decoding clears it first. Each call also moves `data`
    // past the block just read, which is what ends the loop.
    CheckpointBlock block;
    while (!data.empty()) {
      EXPECT_THAT(block.deserialize(data), IsOk());
      shapes.back().push_back(block.len());
    }
  }
  return shapes;
}

TEST(SkipIndexTest, LayersOfEightFindEveryDocument) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  using Shape = std::vector<std::vector<size_t>>;
  struct Case {
    size_t blocks;
    Shape shape;  // top layer first
  };
  // A block goes up as soon as it holds 8, so 8 checkpoints already make a second layer with one
  // entry. With 65, the first 64 fill 8 blocks and leave one entry in the third layer; closing
  // sends the last checkpoint up through both layers, which gives the top its second entry. With
  // 200 there are 25 full blocks, then 3 * 8 + 1 above them and 4 on top.
  const Case cases[] = {
      {0, {}},
      {1, {{1}}},
      {7, {{7}}},
      {8, {{1}, {8}}},
      {9, {{2}, {8, 1}}},
      {64, {{1}, {8}, {8, 8, 8, 8, 8, 8, 8, 8}}},
      {65, {{2}, {8, 1}, {8, 8, 8, 8, 8, 8, 8, 8, 1}}},
      {200, {{4}, {8, 8, 8, 1}, Shape::value_type(25, 8)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    const std::vector<Checkpoint> checkpoints = block_checkpoints(c.blocks, rng);
    auto index = SkipIndex::open(SharedBytes(build(checkpoints)));
    ASSERT_THAT(index, IsOk());
    EXPECT_EQ(block_shapes(*index), c.shape);

    std::vector<Checkpoint> walked;
    CheckpointStream stream = index->checkpoints();
    while (stream.advance()) walked.push_back(stream.checkpoint());
    EXPECT_THAT(stream.status(), IsOk());
    EXPECT_EQ(walked, checkpoints);

    const DocId num_docs = checkpoints.empty() ? 0 : checkpoints.back().doc_end;
    size_t block = 0;
    for (DocId doc = 0; doc < num_docs; ++doc) {
      // One step is enough because each block holds at least one document.
      if (doc >= checkpoints[block].doc_end) ++block;
      ASSERT_EQ(index->find_checkpoint(doc), checkpoints[block]) << "doc " << doc;
    }
    // The first id past the end; for the empty index this is document 0.
    EXPECT_EQ(index->find_checkpoint(num_docs), std::nullopt);
    EXPECT_EQ(index->find_checkpoint(UINT32_MAX), std::nullopt);
  }
}

TEST(SkipIndexTest, EmptyIndexIsOneByte) {
  EXPECT_EQ(build({}), Bytes{0x80});
  // One block of 3 documents and 18 bytes: one layer of one checkpoint block.
  EXPECT_EQ(build({{0, 3, 0, 18}}), (Bytes{0x81, 0x85, 0x81, 0x80, 0x80, 0x83, 0x92}));
}

TEST(SkipIndexTest, RefusesADamagedLayerTable) {
  struct Case {
    Bytes bytes;
    const char* text;
  };
  // A count with no final byte differs from one that is too large: 0x05 has no high bit and runs
  // off the end, while 0x85 is 5 layers with no bytes left. The long row reads as 127 layers,
  // since its first byte already ends the number, against 9 bytes left. The last two rows have
  // ends 3 then 2, which go backwards, and an end of 4 in a body of 3 bytes.
  const Case cases[] = {
      {{}, "Reach end of buffer while reading VInt"},
      {{0x82, 0x85, 0x05}, "Reach end of buffer while reading VInt"},
      {{0x05}, "Reach end of buffer while reading VInt"},
      {{0x85}, "doc store skip index announces more layers than it has bytes"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81},
       "doc store skip index announces more layers than it has bytes"},
      {{0x82, 0x83, 0x82, 1, 2, 3},
       "doc store skip index layer ends out of order or past its bytes"},
      {{0x81, 0x84, 1, 2, 3}, "doc store skip index layer ends out of order or past its bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_THAT(SkipIndex::open(SharedBytes(c.bytes)), IsErrWithText(c.text));
  }
  // Bytes after the last layer are ignored.
  EXPECT_THAT(SkipIndex::open(SharedBytes(Bytes{0x80, 1, 2, 3})), IsOk());
}

TEST(SkipIndexTest, CheckpointBlockDecodingErrors) {
  CheckpointBlock block;
  ByteReader empty;
  auto r = block.deserialize(empty);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().kind(), kx::IoErrorKind::UnexpectedEof);
  EXPECT_EQ(r.error().message(), "");

  struct Case {
    Bytes bytes;
    const char* text;
  };
  // The message shows which field ran out: the first byte position is a 64-bit integer with its
  // own error text, the other fields are 32-bit. In the third row the first document is still
  // unfinished after five bytes, the most a 32-bit value can take.
  const Case cases[] = {
      {{0x81, 0x80}, "Reach end of buffer while reading VInt"},
      {{0x81, 0x80, 0x80, 0x81}, "Corrupted data. Invalid VInt 32"},
      {{0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x81}, "Corrupted data. Invalid VInt 32"},
      // 2^32 - 1 as first document, then one more document.
      {{0x81, 0x7F, 0x7F, 0x7F, 0x7F, 0x8F, 0x80, 0x81, 0x81},
       "doc store checkpoint runs past the largest document or offset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    ByteReader data = c.bytes;
    EXPECT_THAT(block.deserialize(data), IsErrWithText(c.text));
  }
}

// A layer-0 block that fails to decode, or that breaks the chain of
// checkpoints, ends the walk with an error rather than silently.
TEST(SkipIndexTest, DamagedCheckpointBlockIsAnError) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  // Nine checkpoints give layer 0 a full block and a second block with a single entry, the one
  // damaged below.
  const std::vector<Checkpoint> checkpoints = block_checkpoints(9, rng);
  const Bytes bytes = build(checkpoints);
  const SharedBytes shared(bytes);
  auto index = SkipIndex::open(shared);
  ASSERT_THAT(index, IsOk());
  // Find where layer 0's second checkpoint block starts.
  const SharedBytes& layer0 = index->layers().back();
  ByteReader data = layer0.as_span();
  CheckpointBlock first;
  ASSERT_THAT(first.deserialize(data), IsOk());
  // Decoding left `data` at the end of the first block. The layer is a slice of `shared`, so the
  // pointer difference is a position in the whole index, not in the layer.
  const size_t second = static_cast<size_t>(data.data() - shared.data());
  ASSERT_EQ(bytes[second], 0x81);  // n = 1

  struct Case {
    uint8_t n_byte;
    const char* text;
  };
  const Case cases[] = {
      {0x01, "Corrupted data. Invalid VInt 32"},  // n runs on into the next byte
      {0x80, "doc store checkpoint block without checkpoints"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes damaged = bytes;
    // Changing a byte inside a layer keeps all lengths, so the layer table stays valid and opening
    // still succeeds.
    damaged[second] = c.n_byte;
    auto opened = SkipIndex::open(SharedBytes(damaged));
    ASSERT_THAT(opened, IsOk());
    CheckpointStream stream = opened->checkpoints();
    size_t walked = 0;
    while (stream.advance()) ++walked;
    EXPECT_EQ(walked, 8u);
    EXPECT_THAT(stream.status(), IsErrWithText(c.text));
    // Documents of the first eight blocks are still found, the ninth's not.
    EXPECT_EQ(opened->find_checkpoint(0), checkpoints[0]);
    // A lookup has no status to return, so a block that fails to decode shows up as a document not
    // found.
    EXPECT_EQ(opened->find_checkpoint(checkpoints[8].doc_start), std::nullopt);
  }

  // Two blocks whose checkpoints do not meet: documents 0..2, then 5..6.
  const Bytes gap = {0x81, 0x8A, 0x81, 0x80, 0x80, 0x82, 0x8A, 0x81, 0x85, 0x8A, 0x82, 0x8A};
  // One layer of 10 bytes with two blocks: documents 0 and 1 in bytes 0 to 10, then documents 5
  // and 6 from byte 10. The byte ranges meet, so the gap in the documents alone breaks the chain.
  auto opened = SkipIndex::open(SharedBytes(gap));
  ASSERT_THAT(opened, IsOk());
  CheckpointStream stream = opened->checkpoints();
  EXPECT_TRUE(stream.advance());
  EXPECT_FALSE(stream.advance());
  EXPECT_THAT(stream.status(), IsErrWithText("doc store checkpoints are not contiguous"));
}

}  // namespace
}  // namespace kestrix::store
