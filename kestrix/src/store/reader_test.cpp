// labels: threaded
#include "kestrix/store/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "kestrix/store/store_testing.h"
#include "kestrix_common/bytes.h"
#include "kx/testkit/damage.h"
#include "kx/testkit/matchers.h"
#include "kx/thread.h"

namespace kestrix::store {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using testutil::all_checkpoints;
using testutil::as_vector;
using testutil::Bytes;
using testutil::doc_bytes;
using testutil::memory_writer;
using testutil::open_store;
using testutil::write_store;

// Overwrites four bytes in place, little-endian, without growing the buffer, so the caller must
// have at + 4 bytes there already.
void put_u32(Bytes& bytes, size_t at, uint32_t value) {
  kestrix_common::store_le(value, bytes.data() + at);
}

// Each case starts from a good store and spoils one footer field, or replaces the whole input by
// zeros, so the error can be pinned to a single check. The two zero inputs sit on either side of
// the length limit: 27 bytes fail on size, while 28 get past it and fail on version 0.
TEST(StoreReaderTest, OpenRefusesDamagedFooters) {
  const Bytes good = write_store(20, {Compressor::None, false}, 100);
  // The footer is the last 28 bytes: the version at 0, the skip index offset at 4 and the
  // compressor id at 12. The edits below rely on these positions.
  const size_t footer = good.size() - 28;
  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;
    kx::IoErrorKind kind;
  };
  Bytes v3 = good;
  put_u32(v3, footer, 3);
  Bytes v0 = good;
  put_u32(v0, footer, 0);
  Bytes id2 = good;
  id2[footer + 12] = 2;
  Bytes past = good;
  // One more than the number of bytes before the footer, the smallest offset that has to be
  // refused. Writing the low four bytes of the 64-bit field is enough, since the store is far
  // below 4 GiB and the upper half is zero.
  put_u32(past, footer + 4, static_cast<uint32_t>(footer + 1));
  const Case cases[] = {
      {"27 bytes", Bytes(27, 0),
       "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=27).",
       kx::IoErrorKind::UnexpectedEof},
      {"version 3", v3, "Invalid doc store version 3", kx::IoErrorKind::InvalidData},
      {"version 0", v0, "Invalid doc store version 0", kx::IoErrorKind::InvalidData},
      {"compressor 2", id2, "Unknown doc store compressor id 2", kx::IoErrorKind::InvalidData},
      {"offset past the body", past,
       "doc store skip index offset 1042 lies past the 1041 bytes before the footer",
       kx::IoErrorKind::InvalidData},
      {"28 zero bytes", Bytes(28, 0), "Invalid doc store version 0", kx::IoErrorKind::InvalidData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_store(c.bytes);
    ASSERT_TRUE(r.is_err());
    // The numbers in this message depend on the size of the written store, so its fixed beginning
    // is compared instead of the full text.
    if (std::string(c.name) != "offset past the body") {
      EXPECT_EQ(r.error().to_string(), c.text);
    } else {
      EXPECT_THAT(r.error().to_string(), ::testing::StartsWith("doc store skip index offset"));
    }
    EXPECT_EQ(r.error().kind(), c.kind);
  }
}

TEST(StoreReaderTest, VersionOneOpensAndReportsItsVersion) {
  Bytes v1 = write_store(20, {Compressor::Lz4, false}, 100);
  // Just the version field changes; the body stays as the writer produced it and must still
  // decode, which the lookup of document 7 confirms.
  put_u32(v1, v1.size() - 28, 1);
  auto reader = open_store(v1);
  ASSERT_THAT(reader, IsOk());
  EXPECT_EQ(reader->version(), 1u);
  auto doc = reader->document_bytes(7);
  ASSERT_THAT(doc, IsOk());
  EXPECT_EQ(as_vector(*doc), doc_bytes(7));
}

TEST(StoreReaderTest, LookupsOutsideTheStore) {
  // With no documents, id 0 is already one past the end and takes the same error path as any other
  // id too large.
  auto empty = open_store(write_store(0, {Compressor::Lz4, false}, 100));
  ASSERT_THAT(empty, IsOk());
  EXPECT_THAT(empty->document_bytes(0),
              IsErrWithText("An invalid argument was passed: 'Failed to lookup Doc #0.'"));
  // A stream returns false both at its end and on failure. The status tells them apart, and an
  // empty store has to count as a normal end.
  RawDocStream none = empty->iter_raw();
  EXPECT_FALSE(none.advance());
  EXPECT_THAT(none.status(), IsOk());
  EXPECT_TRUE(all_checkpoints(*empty).empty());

  // Ids run from 0 to 99, so 100 is the first one outside and 99 the last one inside.
  auto hundred = open_store(write_store(100, {Compressor::Lz4, false}, 1000));
  ASSERT_THAT(hundred, IsOk());
  EXPECT_THAT(hundred->document_bytes(100),
              IsErrWithText("An invalid argument was passed: 'Failed to lookup Doc #100.'"));
  EXPECT_THAT(hundred->document_bytes(99), IsOk());
}

TEST(StoreReaderTest, BlockReadIndex) {
  // Three documents "ab", "", "cde", then offsets 0, 2, 2 and the count 3.
  const Bytes block = {'a', 'b', 'c', 'd', 'e', 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  // The block has 21 bytes: 5 of documents, 3 * 4 of offsets and 4 of count. A document ends where
  // the next one starts, so document 0 is [0, 2), and the empty document 1 is [2, 2) rather than
  // an error.
  EXPECT_THAT(block_read_index(block, 0), kx::testkit::IsOkAndEq(DocRange{0, 2}));
  EXPECT_THAT(block_read_index(block, 1), kx::testkit::IsOkAndEq(DocRange{2, 2}));
  // The last document ends where the offsets begin.
  EXPECT_THAT(block_read_index(block, 2), kx::testkit::IsOkAndEq(DocRange{2, 5}));
  // Position 3 equals the count and is the first one outside the block. It is reported as an
  // internal error, unlike the damaged blocks below, which are reported as corrupted data.
  auto wrong = block_read_index(block, 3);
  EXPECT_THAT(wrong, IsErrWithText("Internal error: 'Attempted to read doc from wrong block'"));
  if (wrong.is_err()) {
    EXPECT_TRUE(wrong.error().is<KestrixError::InternalError>());
  }
  // One document: the whole document area.
  const Bytes one = {'x', 'y', 0, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_THAT(block_read_index(one, 0), kx::testkit::IsOkAndEq(DocRange{0, 2}));

  struct Case {
    Bytes block;
    const char* comment;
  };
  // In order: 3 bytes cannot hold the 4-byte count; a count of 2 needs 8 bytes of offsets where 4
  // are left; the largest count needs about 16 GiB of offsets, a product that would wrap in 32
  // bits; offset 3 lies past a document area of 1 byte; and a document starting at 2 with its
  // successor at 1 would have a negative length.
  const Case damaged[] = {
      {{1, 0, 0}, "doc store block shorter than its count"},
      {{0, 0, 0, 0, 2, 0, 0, 0}, "doc store block offsets do not fit in the block"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "doc store block offsets do not fit in the block"},
      {{'a', 3, 0, 0, 0, 1, 0, 0, 0}, "doc store document runs outside its block"},
      {{'a', 'b', 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}, "doc store document runs outside its block"},
  };
  for (const Case& c : damaged) {
    SCOPED_TRACE(c.comment);
    auto r = block_read_index(c.block, 0);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().to_string(),
              std::string("Data corrupted: 'Data corruption: ") + c.comment + ".'");
  }
}

TEST(StoreReaderTest, CacheKeepsTheMostRecentBlocks) {
  const Bytes bytes = write_store(200, {Compressor::Lz4, false}, 1000);
  auto probe = open_store(bytes);
  ASSERT_THAT(probe, IsOk());
  const std::vector<Checkpoint> checkpoints = all_checkpoints(*probe);
  // Three blocks are needed so that the two-block cache at the end of the test has to evict block
  // 0.
  ASSERT_GE(checkpoints.size(), 3u);
  const DocId a0 = checkpoints[0].doc_start;
  // Shares block 0 with a0, so reading it after a0 is a hit whenever that block is still cached.
  const DocId a1 = checkpoints[0].doc_start + 1;
  const DocId b = checkpoints[1].doc_start;

  // Capacity 0 turns caching off: even the repeated a0 decodes its block again, giving 3 misses
  // for 3 lookups.
  auto uncached = open_store(bytes, 0);
  ASSERT_THAT(uncached, IsOk());
  for (DocId doc : {a0, a1, a0}) ASSERT_THAT(uncached->document_bytes(doc), IsOk());
  EXPECT_EQ(uncached->cache_stats().misses, 3u);
  EXPECT_EQ(uncached->cache_stats().hits, 0u);

  // With one slot the sequence a0, a1, b, a0 gives miss, hit, miss, miss: 1 hit and 3 misses in
  // the end.
  auto one = open_store(bytes, 1);
  ASSERT_THAT(one, IsOk());
  ASSERT_THAT(one->document_bytes(a0), IsOk());
  ASSERT_THAT(one->document_bytes(a1), IsOk());
  EXPECT_EQ(one->cache_stats().misses, 1u);
  EXPECT_EQ(one->cache_stats().hits, 1u);
  ASSERT_THAT(one->document_bytes(b), IsOk());   // evicts block 0
  ASSERT_THAT(one->document_bytes(a0), IsOk());  // read again
  EXPECT_EQ(one->cache_stats().misses, 3u);

  // A document's bytes share the cached block and outlive its eviction.
  auto two = open_store(bytes, 2);
  ASSERT_THAT(two, IsOk());
  auto kept = two->document_bytes(a0);
  ASSERT_THAT(kept, IsOk());
  // Reads block 0 again and then the others in order. With two slots, block 0 is gone once the
  // third block comes in, while `kept` still refers to its bytes.
  for (const Checkpoint& c : checkpoints) ASSERT_THAT(two->document_bytes(c.doc_start), IsOk());
  EXPECT_EQ(as_vector(*kept), doc_bytes(a0));
}

// Random reads over many blocks against a model of a least-recently-used
// list: every read is a hit exactly when the model holds its block, which
// exercises eviction and the cache's table as entries come and go.
TEST(StoreReaderTest, CacheEvictsTheLeastRecentlyUsedBlock) {
  const Bytes bytes = write_store(3000, {Compressor::Lz4, false}, 400);
  auto probe = open_store(bytes);
  ASSERT_THAT(probe, IsOk());
  const std::vector<Checkpoint> checkpoints = all_checkpoints(*probe);
  // More blocks than the largest capacity below, so that even the cache of 100 has to evict.
  ASSERT_GE(checkpoints.size(), 150u);
  for (const size_t capacity : {size_t{1}, size_t{3}, size_t{7}, size_t{100}}) {
    SCOPED_TRACE(capacity);
    auto reader = open_store(bytes, capacity);
    ASSERT_THAT(reader, IsOk());
    std::vector<uint64_t> model;  // block starts, the most recently used first
    // Seeded with the capacity, so a failing run repeats with the same reads.
    std::mt19937 rng(static_cast<uint32_t>(capacity));
    uint64_t hits = 0;
    for (int i = 0; i < 4000; ++i) {
      // Mostly a small set of recent blocks, now and then any block.
      const size_t pick = rng() % 4 == 0 ? rng() % checkpoints.size()
                                         : rng() % std::min(checkpoints.size(), capacity + 2);
      // Three reads in four draw from the first capacity + 2 blocks, for example 5 blocks for a
      // cache of 3. That is slightly more than fits, so both hits and evictions keep happening.
      const Checkpoint& block = checkpoints[pick];
      const DocId doc = block.doc_start + rng() % (block.doc_end - block.doc_start);
      auto got = reader->document_bytes(doc);
      ASSERT_THAT(got, IsOk());
      ASSERT_EQ(as_vector(*got), doc_bytes(doc));
      // Blocks are identified by their first byte, which differs between blocks because each one
      // takes up some bytes.
      auto at = std::find(model.begin(), model.end(), block.byte_start);
      // A hit takes the block out of its old place; a miss with a full list drops the last entry,
      // the one unused for longest. Either way the block then goes to the front, so the model
      // stays within the capacity.
      if (at != model.end()) {
        ++hits;
        model.erase(at);
      } else if (model.size() == capacity) {
        model.pop_back();
      }
      model.insert(model.begin(), block.byte_start);
      // Compared after each read, so a failure names the first read at which cache and model part
      // ways.
      ASSERT_EQ(reader->cache_stats().hits, hits) << "read " << i;
    }
    EXPECT_EQ(reader->cache_stats().misses, 4000u - hits);
    EXPECT_GT(hits, 0u);
  }
}

TEST(StoreReaderTest, IterRawSkipsDeletedDocumentsAtTheirPositions) {
  // Blocks of three documents of 4 bytes: 4 + 8 = 12 per document, 36 > 35.
  Bytes bytes;
  {
    // The inner scope ends the writer's life before `bytes` is opened. Closing consumes the
    // writer, hence the move, and has to come first because the store is incomplete until then.
    StoreWriter writer = memory_writer(bytes, {Compressor::None, false}, 35);
    for (uint8_t i = 0; i < 9; ++i) {
      ASSERT_THAT(writer.add_document_bytes(Bytes{i, i, i, i}), IsOk());
    }
    ASSERT_THAT(std::move(writer).close(), IsOk());
  }
  auto reader = open_store(bytes);
  ASSERT_THAT(reader, IsOk());
  ASSERT_EQ(all_checkpoints(*reader).size(), 3u);
  // Leaves 0 alive in the first block, 3 and 4 in the second, and none in the third, which covers
  // deletions at the end of a block and a block deleted entirely.
  const DocId deleted[] = {1, 2, 5, 6, 7, 8};
  RawDocStream docs =
      reader->iter_raw(fastfield::AliveBitSet::for_test_from_deleted_docs(deleted, 9));
  std::vector<std::pair<DocId, Bytes>> got;
  while (docs.advance()) got.emplace_back(docs.doc(), as_vector(docs.bytes()));
  // The loop also stops on an error, so the status has to be checked before a short result can be
  // taken as complete.
  EXPECT_THAT(docs.status(), IsOk());
  const std::vector<std::pair<DocId, Bytes>> expected = {
      {0, {0, 0, 0, 0}}, {3, {3, 3, 3, 3}}, {4, {4, 4, 4, 4}}};
  EXPECT_EQ(got, expected);
  // The last block, all deleted, is never read.
  EXPECT_EQ(reader->cache_stats().misses, 2u);
}

// Searchers share one reader: lookups from several threads through a small
// cache see the right bytes (run under the thread sanitizer too).
TEST(StoreReaderTest, LookupsFromSeveralThreadsShareTheCache) {
  const Bytes bytes = write_store(2000, {Compressor::Lz4, false}, 1000);
  auto reader = open_store(bytes, 4);
  ASSERT_THAT(reader, IsOk());
  // Worker threads count failures here, and the main thread checks the total once they are done.
  std::atomic<int> wrong = 0;
  {
    // The jthreads join when this scope closes. That has to happen before the counters are read
    // and before `reader`, which the threads hold by reference, goes away.
    std::vector<std::jthread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
      // `t` is captured by value because the loop changes it while the threads run.
      threads.push_back(kx::spawn_named("store-reader-test", [&, t] {
        std::mt19937 rng(t);
        for (int i = 0; i < 500; ++i) {
          const DocId doc = rng() % 2000;
          auto got = reader->document_bytes(doc);
          if (got.is_err() || as_vector(*got) != doc_bytes(doc)) wrong.fetch_add(1);
        }
      }));
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  const BlockCacheStats stats = reader->cache_stats();
  // 4 threads with 500 lookups each: every lookup counts as one hit or one miss, even when threads
  // want the same block at once.
  EXPECT_EQ(stats.hits + stats.misses, 2000u);
}

// A one-document lz4 store whose block is `compressed` behind a length
// prefix of our choosing.
Bytes store_with_lz4_stored_block(const Bytes& compressed, uint32_t prefix) {
  Bytes out(4);
  put_u32(out, 0, prefix);
  out.insert(out.end(), compressed.begin(), compressed.end());
  // Taken before the skip index is appended, because it serves twice: as the end of the block in
  // its checkpoint and as the skip index offset in the footer.
  const uint64_t data_len = out.size();
  SkipIndexBuilder skip_index;
  skip_index.insert({0, 1, 0, data_len});
  kestrix_common::VecWriter sink(out);
  EXPECT_THAT(std::move(skip_index).write(sink), IsOk());
  Bytes footer(28, 0);
  // Version 2, then the skip index offset, then compressor id 1 for lz4. The remaining footer
  // bytes stay zero.
  footer[0] = 2;
  kestrix_common::store_le(data_len, footer.data() + 4);
  footer[12] = 1;
  out.insert(out.end(), footer.begin(), footer.end());
  return out;
}

// An lz4 block stored behind a length prefix of our choosing.
Bytes store_with_lz4_block(const Bytes& block, uint32_t prefix) {
  // LZ4_compressBound gives the worst-case size, so compression cannot run out of room; the buffer
  // is then cut to the length actually written.
  Bytes compressed(LZ4_compressBound(static_cast<int>(block.size())));
  const int n = LZ4_compress_default(
      reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(compressed.data()),
      static_cast<int>(block.size()), static_cast<int>(compressed.size()));
  compressed.resize(static_cast<size_t>(n));
  return store_with_lz4_stored_block(compressed, prefix);
}

TEST(StoreReaderTest, LengthPrefixMustMatchTheDecodedBlock) {
  // "hello", one offset of 0 and the count 1: 5 + 4 + 4 = 13 bytes, the one prefix that is right.
  const Bytes block = {'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0, 1, 0, 0, 0};
  const std::string not_complete =
      "An IO error occurred: 'doc store block not completely "
      "decompressed, data corruption'";
  struct Case {
    const char* name;
    uint32_t prefix;
    std::string text;
  };
  const Case cases[] = {
      {"exact", 13, ""},
      {"larger than the data", 14, not_complete},
      // 4 GiB would be allocated before decoding: refused first.
      {"huge", 0xFFFFFFFF, not_complete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = open_store(store_with_lz4_block(block, c.prefix));
    // Opening succeeds for each prefix, because the block is not decoded until a document is read.
    ASSERT_THAT(reader, IsOk());
    auto doc = reader->document_bytes(0);
    if (c.text.empty()) {
      ASSERT_THAT(doc, IsOk());
      EXPECT_EQ(as_vector(*doc), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    } else {
      EXPECT_THAT(doc, IsErrWithText(c.text));
    }
  }
  // A prefix beyond what any block can decode to, behind enough data to pass
  // the expansion bound: refused before its 2 GiB are allocated.
  {
    // LZ4 expands data at most about 255 times. 9 MiB could therefore stand for 2,406,481,920
    // bytes, more than the 2,147,483,648 announced, so the ratio alone does not refuse this
    // prefix.
    Bytes junk(9u << 20);
    std::mt19937 rng(7);
    for (uint8_t& b : junk) b = static_cast<uint8_t>(rng());
    auto reader = open_store(store_with_lz4_stored_block(junk, 0x80000000u));
    ASSERT_THAT(reader, IsOk());
    EXPECT_THAT(reader->document_bytes(0), IsErrWithText(not_complete));
  }
  // Shorter than the data: the decoder stops with its own error.
  auto reader = open_store(store_with_lz4_block(block, 12));
  ASSERT_THAT(reader, IsOk());
  auto doc = reader->document_bytes(0);
  ASSERT_TRUE(doc.is_err());
  EXPECT_THAT(doc.error().to_string(), ::testing::HasSubstr("lz4 block malformed"));
}

// Every single-byte damage of a small store gives errors or documents,
// never a crash or a read outside the bytes (the sanitizers watch).
TEST(StoreReaderTest, EverySingleByteFlipIsHandled) {
  for (Compressor compressor : {Compressor::None, Compressor::Lz4}) {
    const Bytes good = write_store(30, {compressor, false}, 200);
    for (const Bytes& damaged : kx::testkit::all_single_byte_flips(good)) {
      auto reader = open_store(damaged, 2);
      // A refusal at open is a valid outcome. Stores that still open go on to lookups and a full
      // walk, whose results are ignored because damage may change the documents.
      if (reader.is_err()) continue;
      // Two ids beyond the 30 written, so lookups past the end run on damaged data too.
      for (DocId doc = 0; doc < 32; ++doc) (void)reader->document_bytes(doc);
      RawDocStream docs = reader->iter_raw();
      // Limits the walk, since a damaged count could announce far more than the 30 documents.
      size_t n = 0;
      while (docs.advance() && n < 100) ++n;
    }
  }
}

}  // namespace
}  // namespace kestrix::store
