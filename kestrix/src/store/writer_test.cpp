// labels: threaded
#include "kestrix/store/writer.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <vector>

#include "kestrix/directory/faulty_directory_testing.h"
#include "kestrix/directory/managed_directory.h"
#include "kestrix/directory/mmap_directory.h"
#include "kestrix/schema/document/stored_document.h"
#include "kestrix/store/store_testing.h"
#include "kestrix_common/binary.h"
#include "kestrix_common/bytes.h"
#include "kx/testkit/damage.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"
#include "store/compressor_hooks_impl.h"

namespace kestrix::store {
namespace {

using kestrix_common::FileSlice;
using kestrix_common::SharedBytes;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using testutil::all_checkpoints;
using testutil::ALL_MODES;
using testutil::as_vector;
using testutil::Bytes;
using testutil::doc_bytes;
using testutil::memory_writer;
using testutil::Mode;
using testutil::open_store;
using testutil::write_store;

Bytes footer(uint32_t version, uint64_t skip_index_offset, uint8_t compressor) {
  Bytes out;
  kestrix_common::append_le(version, 4, out);
  kestrix_common::append_le(skip_index_offset, 8, out);
  out.push_back(compressor);
  out.resize(28, 0);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(StoreWriterTest, WritesTheDocumentedBytes) {
  for (const Mode& mode : ALL_MODES) {
    SCOPED_TRACE(mode.name());
    // No documents: the layer count 0 and the footer.
    EXPECT_EQ(write_store(0, mode, 16384),
              concat({{0x80}, footer(2, 0, compressor_id(mode.compressor))}));
  }
  // One document of 10 bytes, uncompressed.
  const Bytes doc = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
  const Bytes expected = concat({doc,
                                 {0, 0, 0, 0, 1, 0, 0, 0},
                                 {0x81, 0x85, 0x81, 0x80, 0x80, 0x81, 0x92},
                                 footer(2, 18, 0)});
  for (bool dedicated : {false, true}) {
    Bytes out;
    StoreWriter writer = memory_writer(out, {Compressor::None, dedicated}, 16384);
    ASSERT_THAT(writer.add_document_bytes(doc), IsOk());
    ASSERT_THAT(std::move(writer).close(), IsOk());
    EXPECT_EQ(out, expected);
  }
  // The same with lz4: the block behind its 4-byte length.
  Bytes out;
  StoreWriter writer = memory_writer(out, {Compressor::Lz4, false}, 16384);
  ASSERT_THAT(writer.add_document_bytes(doc), IsOk());
  ASSERT_THAT(std::move(writer).close(), IsOk());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{18, 0, 0, 0}));
  auto reader = open_store(out);
  ASSERT_THAT(reader, IsOk());
  EXPECT_EQ(reader->decompressor(), Decompressor::Lz4);
  auto back = reader->document_bytes(0);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(as_vector(*back), doc);
}

// The block closes once its length plus 8 bytes per document exceeds the
// block size, not when it reaches it.
TEST(StoreWriterTest, ClosesBlocksByTheStrictSizeTest) {
  struct Case {
    const char* name;
    size_t block_size;
    std::vector<size_t> doc_lens;
    std::vector<DocId> block_ends;  // end document of each block
  };
  std::vector<size_t> exact(48, 333);
  exact.back() = 16000 - 47 * 333;  // 48 documents, 16000 bytes: 16000 + 8 * 48 = 16384
  std::vector<size_t> one_more = exact;
  one_more.push_back(1);
  const Case cases[] = {
      {"sum equals the block size", 16384, exact, {48}},
      {"one more byte closes it", 16384, one_more, {49}},
      {"a document over the block size", 100, {5, 200, 5}, {2, 3}},
      {"block size 0", 0, {1, 1, 1}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    StoreWriter writer = memory_writer(out, {Compressor::None, false}, c.block_size);
    for (size_t len : c.doc_lens) ASSERT_THAT(writer.add_document_bytes(Bytes(len, 'x')), IsOk());
    ASSERT_THAT(std::move(writer).close(), IsOk());
    auto reader = open_store(out);
    ASSERT_THAT(reader, IsOk());
    std::vector<DocId> ends;
    for (const Checkpoint& cp : all_checkpoints(*reader)) ends.push_back(cp.doc_end);
    EXPECT_EQ(ends, c.block_ends);
  }
}

TEST(StoreWriterTest, ClosingRightAfterABlockWritesNoEmptyBlock) {
  Bytes out;
  StoreWriter writer = memory_writer(out, {Compressor::None, false}, 16384);
  ASSERT_THAT(writer.add_document_bytes(doc_bytes(0)), IsOk());
  ASSERT_THAT(writer.send_current_block_to_compressor(), IsOk());
  ASSERT_THAT(writer.send_current_block_to_compressor(), IsOk());
  ASSERT_THAT(std::move(writer).close(), IsOk());
  auto reader = open_store(out);
  ASSERT_THAT(reader, IsOk());
  EXPECT_EQ(all_checkpoints(*reader).size(), 1u);
}

TEST(StoreWriterTest, BothThreadModesWriteIdenticalFiles) {
  for (Compressor compressor : {Compressor::None, Compressor::Lz4}) {
    SCOPED_TRACE(compressor_name(compressor));
    const Bytes same = write_store(3000, {compressor, false}, 1000);
    const Bytes thread = write_store(3000, {compressor, true}, 1000);
    EXPECT_EQ(same, thread);
    auto reader = open_store(same);
    ASSERT_THAT(reader, IsOk());
    EXPECT_EQ(reader->skip_index().num_layers(), 3u);
  }
}

// Each lz4 block is a plain LZ4 block that the library's own decoder reads
// without any state from the blocks before it, and on text the stored form
// is smaller than what the fast compressor makes of the same block.
TEST(StoreWriterTest, Lz4BlocksAreIndependentStandardBlocks) {
  const Bytes bytes = write_store(3000, {Compressor::Lz4, false}, 16384);
  auto reader = open_store(bytes);
  ASSERT_THAT(reader, IsOk());
  const std::vector<Checkpoint> checkpoints = all_checkpoints(*reader);
  ASSERT_GT(checkpoints.size(), 5u);
  size_t stored = 0;
  size_t fast = 0;
  for (const Checkpoint& cp : checkpoints) {
    SCOPED_TRACE(cp.doc_start);
    const uint8_t* block = bytes.data() + cp.byte_start;
    const int compressed_len = static_cast<int>(cp.byte_end - cp.byte_start - 4);
    const uint32_t raw_len = kestrix_common::load_le<uint32_t>(block);
    Bytes raw(raw_len);
    ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(block + 4),
                                  reinterpret_cast<char*>(raw.data()), compressed_len,
                                  static_cast<int>(raw_len)),
              static_cast<int>(raw_len));
    // The block ends with its document count; the first document is doc_start.
    EXPECT_EQ(kestrix_common::load_le<uint32_t>(raw.data() + raw_len - 4),
              cp.doc_end - cp.doc_start);
    const Bytes first = doc_bytes(cp.doc_start);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), raw.begin()));
    Bytes again(LZ4_compressBound(static_cast<int>(raw_len)));
    fast += static_cast<size_t>(LZ4_compress_default(
        reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(again.data()),
        static_cast<int>(raw_len), static_cast<int>(again.size())));
    stored += static_cast<size_t>(compressed_len);
  }
  EXPECT_LT(stored, fast);
}

TEST(StoreWriterTest, MemoryUsageCountsBufferCapacities) {
  Bytes out;
  StoreWriter writer = memory_writer(out, {Compressor::Lz4, false}, 16384);
  EXPECT_EQ(writer.memory_usage(), 0u);
  for (uint32_t i = 0; i < 10; ++i) ASSERT_THAT(writer.add_document_bytes(doc_bytes(i)), IsOk());
  const size_t before = writer.memory_usage();
  EXPECT_GE(before, 10u * 4u);
  // A closed block keeps its capacity for the next one.
  ASSERT_THAT(writer.send_current_block_to_compressor(), IsOk());
  EXPECT_GE(writer.memory_usage(), before);
  ASSERT_THAT(std::move(writer).close(), IsOk());
}

// Written through the managed directory to a real file, with the file footer,
// and read back through it: every document, the first and last of each block.
TEST(StoreWriterTest, RoundTripThroughTheDirectory) {
  kx::testkit::TempDir temp;
  auto mmap = directory::MmapDirectory::open(temp.path());
  ASSERT_THAT(mmap, IsOk());
  auto dir = directory::ManagedDirectory::wrap(
      std::make_unique<directory::MmapDirectory>(std::move(mmap).value()));
  ASSERT_THAT(dir, IsOk());
  for (const Mode& mode : ALL_MODES) {
    SCOPED_TRACE(mode.name());
    const std::string name = "seg-" + std::to_string(compressor_id(mode.compressor)) +
                             (mode.dedicated_thread ? "t" : "s") + ".store";
    auto file = dir->open_write(name);
    ASSERT_THAT(file, IsOk());
    auto writer =
        StoreWriter::create(std::move(file).value(), mode.compressor, 2000, mode.dedicated_thread);
    ASSERT_THAT(writer, IsOk());
    const uint32_t n = 500;
    for (uint32_t i = 0; i < n; ++i) ASSERT_THAT(writer->add_document_bytes(doc_bytes(i)), IsOk());
    ASSERT_THAT(std::move(writer).value().close(), IsOk());

    auto slice = dir->open_read(name);
    ASSERT_THAT(slice, IsOk());
    auto reader = StoreReader::open(*slice, 100);
    ASSERT_THAT(reader, IsOk());
    EXPECT_EQ(reader->version(), 2u);
    EXPECT_TRUE(reader->decompressor() == mode.compressor);
    EXPECT_GE(all_checkpoints(*reader).size(), 9u);
    for (uint32_t i = 0; i < n; ++i) {
      auto doc = reader->document_bytes(i);
      ASSERT_THAT(doc, IsOk());
      ASSERT_EQ(as_vector(*doc), doc_bytes(i)) << i;
    }
    EXPECT_THAT(reader->document_bytes(n), IsErrWithText("An invalid argument was passed: "
                                                         "'Failed to lookup Doc #500.'"));
    RawDocStream all = reader->iter_raw();
    uint32_t next = 0;
    while (all.advance()) {
      ASSERT_EQ(all.doc(), next);
      ASSERT_EQ(as_vector(all.bytes()), doc_bytes(next));
      ++next;
    }
    EXPECT_THAT(all.status(), IsOk());
    EXPECT_EQ(next, n);
  }
}

// Stacking appends the blocks unchanged and shifts their checkpoints.
TEST(StoreWriterTest, StackingShiftsCheckpointsByDocumentsAndBytes) {
  for (const Mode& mode : ALL_MODES) {
    SCOPED_TRACE(mode.name());
    // A store of 500 documents in 6 blocks.
    const Bytes stacked_bytes = write_store(500, mode, 14000);
    auto stacked = open_store(stacked_bytes);
    ASSERT_THAT(stacked, IsOk());
    const std::vector<Checkpoint> original = all_checkpoints(*stacked);
    ASSERT_EQ(original.size(), 6u);

    Bytes out;
    StoreWriter writer = memory_writer(out, mode, 14000);
    for (uint32_t i = 0; i < 10; ++i) {
      ASSERT_THAT(writer.add_document_bytes(doc_bytes(1000 + i)), IsOk());
    }
    ASSERT_THAT(writer.stack_store(std::move(stacked).value()), IsOk());
    ASSERT_THAT(writer.add_document_bytes(doc_bytes(2000)), IsOk());
    ASSERT_THAT(std::move(writer).close(), IsOk());

    auto merged = open_store(out, 0);
    ASSERT_THAT(merged, IsOk());
    const std::vector<Checkpoint> checkpoints = all_checkpoints(*merged);
    ASSERT_EQ(checkpoints.size(), 8u);
    const uint64_t shift = checkpoints[0].byte_end;
    for (size_t i = 0; i < original.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(checkpoints[i + 1],
                (Checkpoint{original[i].doc_start + 10, original[i].doc_end + 10,
                            original[i].byte_start + shift, original[i].byte_end + shift}));
    }
    // The stacked blocks are byte for byte those of the stacked store.
    EXPECT_TRUE(std::equal(stacked_bytes.begin(), stacked_bytes.begin() + original.back().byte_end,
                           out.begin() + shift));
    for (uint32_t i = 0; i < 511; ++i) {
      auto doc = merged->document_bytes(i);
      ASSERT_THAT(doc, IsOk());
      const Bytes expected = i < 10    ? doc_bytes(1000 + i)
                             : i < 510 ? doc_bytes(i - 10)
                                       : doc_bytes(2000);
      ASSERT_EQ(as_vector(*doc), expected) << i;
    }
  }
}

TEST(StoreWriterTest, StackRefusesStoresItWouldMisread) {
  Bytes v1 = write_store(20, {Compressor::Lz4, false}, 100);
  v1[v1.size() - 28] = 1;  // footer version 1
  const Bytes none = write_store(20, {Compressor::None, false}, 100);
  struct Case {
    const Bytes* store;
    const char* text;
  };
  const Case cases[] = {
      {&v1, "only doc stores of version 2 can be stacked, this one has version 1"},
      {&none, "cannot stack a doc store compressed with none into one compressed with lz4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes out;
    StoreWriter writer = memory_writer(out, {Compressor::Lz4, false}, 100);
    auto reader = open_store(*c.store);
    ASSERT_THAT(reader, IsOk());
    auto r = writer.stack_store(std::move(reader).value());
    EXPECT_THAT(r, IsErrWithText(c.text));
    if (r.is_err()) {
      EXPECT_EQ(r.error().kind(), kx::IoErrorKind::InvalidInput);
    }
  }
}

// A layer-0 checkpoint block that no longer decodes: stacking and the raw walk
// report it instead of dropping the documents behind it.
TEST(StoreWriterTest, DamagedCheckpointBlockFailsStackingAndCopying) {
  const Bytes good = write_store(300, {Compressor::None, false}, 500);
  auto reader = open_store(good);
  ASSERT_THAT(reader, IsOk());
  ASSERT_GE(all_checkpoints(*reader).size(), 9u);
  // Layer 0 is the last layer; its second checkpoint block follows the first.
  const SharedBytes& layer0 = reader->skip_index().layers().back();
  kestrix_common::ByteReader data = layer0.as_span();
  CheckpointBlock first;
  ASSERT_THAT(first.deserialize(data), IsOk());
  const size_t at = good.size() - 28 - (layer0.len() - (data.data() - layer0.data()));
  const DocId behind = all_checkpoints(*reader)[8].doc_start;
  Bytes damaged = good;
  damaged[at] &= 0x7F;  // the block's count runs on into the next bytes

  auto broken = open_store(damaged);
  ASSERT_THAT(broken, IsOk());
  // Counting blocks stops at 7, before the damage: stacking finds it.
  EXPECT_EQ(store_merge_method(*broken, false, Compressor::None), StoreMergeMethod::Stack);

  Bytes out;
  StoreWriter writer = memory_writer(out, {Compressor::None, false}, 500);
  EXPECT_THAT(writer.stack_store(*broken), IsErrWithText("Corrupted data. Invalid VInt 32"));

  RawDocStream docs = broken->iter_raw();
  uint32_t n = 0;
  while (docs.advance()) ++n;
  EXPECT_LT(n, 300u);
  EXPECT_THAT(docs.status(),
              IsErrWithText("An IO error occurred: 'Corrupted data. Invalid VInt 32'"));

  Bytes out2;
  StoreWriter copy = memory_writer(out2, {Compressor::None, false}, 500);
  EXPECT_THAT(append_store(copy, *broken, std::nullopt),
              IsErrWithText("An IO error occurred: 'Corrupted data. Invalid VInt 32'"));
  // A lookup behind the damage cannot find its block.
  EXPECT_THAT(broken->document_bytes(behind),
              IsErrWithText("An invalid argument was passed: 'Failed to lookup Doc #" +
                            std::to_string(behind) + ".'"));
  EXPECT_THAT(broken->document_bytes(0), IsOk());
}

// A layer table whose layer 0 ends early, at a checkpoint block boundary,
// decodes without error but leaves blocks out: the walk and the copy of a
// merge must not end quietly with fewer documents.
TEST(StoreWriterTest, LayerZeroCutAtABlockBoundaryFailsTheCopy) {
  const Bytes good = write_store(300, {Compressor::None, false}, 500);
  auto reader = open_store(good);
  ASSERT_THAT(reader, IsOk());
  const std::vector<SharedBytes>& layers = reader->skip_index().layers();
  ASSERT_GE(layers.size(), 2u);
  kestrix_common::ByteReader data = layers.back().as_span();
  CheckpointBlock first;
  ASSERT_THAT(first.deserialize(data), IsOk());
  const uint64_t cut = layers.back().len() - data.size();
  // The same store with its table rewritten: layer 0 holds only its first block.
  const uint64_t data_len = reader->block_data().len();
  Bytes damaged(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(data_len));
  kestrix_common::serialize_vint_into_vec(layers.size(), damaged);
  uint64_t end = 0;
  for (size_t i = 0; i < layers.size(); ++i) {
    end += i + 1 == layers.size() ? cut : layers[i].len();
    kestrix_common::serialize_vint_into_vec(end, damaged);
  }
  for (const SharedBytes& layer : layers) {
    damaged.insert(damaged.end(), layer.as_span().begin(), layer.as_span().end());
  }
  damaged.insert(damaged.end(), good.end() - 28, good.end());

  auto broken = open_store(damaged);
  ASSERT_THAT(broken, IsOk());
  const std::string uncovered =
      fmt::format("An IO error occurred: 'doc store checkpoints cover {} of its {} block bytes'",
                  first.checkpoints().back().byte_end, data_len);
  RawDocStream docs = broken->iter_raw();
  uint32_t n = 0;
  while (docs.advance()) ++n;
  EXPECT_EQ(n, first.checkpoints().back().doc_end);
  EXPECT_THAT(docs.status(), IsErrWithText(uncovered));
  Bytes out;
  StoreWriter copy = memory_writer(out, {Compressor::None, false}, 500);
  EXPECT_THAT(append_store(copy, *broken, std::nullopt), IsErrWithText(uncovered));
}

TEST(StoreWriterTest, MergeMethodFollowsDeletesBlocksCompressorAndVersion) {
  const Bytes six = write_store(500, {Compressor::Lz4, false}, 14000);
  const Bytes five = write_store(400, {Compressor::Lz4, false}, 14000);
  Bytes v1 = six;
  v1[v1.size() - 28] = 1;
  auto six_reader = open_store(six);
  auto five_reader = open_store(five);
  auto v1_reader = open_store(v1);
  ASSERT_THAT(six_reader, IsOk());
  ASSERT_THAT(five_reader, IsOk());
  ASSERT_THAT(v1_reader, IsOk());
  ASSERT_EQ(all_checkpoints(*six_reader).size(), 6u);
  ASSERT_EQ(all_checkpoints(*five_reader).size(), 5u);
  struct Case {
    const char* name;
    const StoreReader* reader;
    bool has_deletes;
    Compressor compressor;
    StoreMergeMethod method;
  };
  const Case cases[] = {
      {"6 blocks", &*six_reader, false, Compressor::Lz4, StoreMergeMethod::Stack},
      {"5 blocks", &*five_reader, false, Compressor::Lz4, StoreMergeMethod::CopyRaw},
      {"deletes", &*six_reader, true, Compressor::Lz4, StoreMergeMethod::CopyRaw},
      {"other compressor", &*six_reader, false, Compressor::None, StoreMergeMethod::CopyRaw},
      {"version 1", &*v1_reader, false, Compressor::Lz4, StoreMergeMethod::Reencode},
      {"version 1 with deletes", &*v1_reader, true, Compressor::Lz4, StoreMergeMethod::Reencode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store_merge_method(*c.reader, c.has_deletes, c.compressor), c.method);
  }
}

// A version-1 store keeps dates in microseconds. Merged into a version-2
// store, its documents are decoded with their version and written anew, so
// the date keeps its value.
TEST(StoreWriterTest, VersionOneStoreIsReencodedWhenMerged) {
  // One stored value: field 0, a date of 1 microsecond in version 1.
  const Bytes v1_doc = {0x81, 0, 0, 0, 0, 0x05, 1, 0, 0, 0, 0, 0, 0, 0};
  Bytes v1;
  {
    StoreWriter writer = memory_writer(v1, {Compressor::Lz4, false}, 16);
    for (int i = 0; i < 60; ++i) ASSERT_THAT(writer.add_document_bytes(v1_doc), IsOk());
    ASSERT_THAT(std::move(writer).close(), IsOk());
  }
  v1[v1.size() - 28] = 1;
  auto old_store = open_store(v1);
  ASSERT_THAT(old_store, IsOk());
  ASSERT_GE(all_checkpoints(*old_store).size(), 6u);

  Bytes out;
  StoreWriter writer = memory_writer(out, {Compressor::Lz4, true}, 16384);
  const DocId deleted[] = {3};
  auto alive = fastfield::AliveBitSet::for_test_from_deleted_docs(deleted, 60);
  ASSERT_THAT(append_store(writer, std::move(old_store).value(), alive), IsOk());
  ASSERT_THAT(std::move(writer).close(), IsOk());
  auto merged = open_store(out);
  ASSERT_THAT(merged, IsOk());
  EXPECT_EQ(merged->version(), 2u);
  for (DocId doc : {0u, 58u}) {
    auto bytes = merged->document_bytes(doc);
    ASSERT_THAT(bytes, IsOk());
    auto decoded = schema::document::read_stored_document(bytes->as_span(), merged->version());
    ASSERT_THAT(decoded, IsOk());
    const auto& [field, value] = *decoded->entries().begin();
    EXPECT_EQ(
        schema::document::OwnedValue::from_value(value),
        schema::document::OwnedValue::date(kestrix_common::DateTime::from_timestamp_nanos(1000)));
  }
  EXPECT_THAT(merged->document_bytes(59), IsErrWithText("An invalid argument was passed: "
                                                        "'Failed to lookup Doc #59.'"));
}

// A store written through the faulty directory, whose file fails as asked.
struct FaultyStore {
  explicit FaultyStore(directory::testutil::FaultOp op) : dir(temp.path()) {
    dir.inject({.op = op, .and_later = true, .path = "seg.store"});
  }
  StoreWriter writer(bool dedicated_thread) {
    auto file = dir.open_write("seg.store");
    KX_ASSERT(file.is_ok());
    auto w = StoreWriter::create(std::move(file).value(), Compressor::None, 0, dedicated_thread);
    KX_ASSERT(w.is_ok());
    return std::move(w).value();
  }

  kx::testkit::TempDir temp;
  directory::testutil::FaultyDirectory dir;
};

// The compressor thread stops on the first write error; the next send returns
// that error and a later close reports the thread as joined.
TEST(StoreWriterTest, WriteErrorInTheCompressorThread) {
  const std::string disk_full = kx::IoError::from_errno(ENOSPC).to_string();
  FaultyStore store(directory::testutil::FaultOp::Write);
  StoreWriter writer = store.writer(/*dedicated_thread=*/true);
  // Each 10 KB document is a block, written past the 8 KB buffer at once.
  // The thread takes at most one block and the channel holds three: the
  // fifth send finds the thread gone at the latest.
  const Bytes big(10000, 'x');
  kx::IoResult<void> sent;
  for (int sends = 0; sent.is_ok() && sends < 5; ++sends) sent = writer.add_document_bytes(big);
  EXPECT_THAT(sent, IsErrWithText(disk_full));
  EXPECT_THAT(std::move(writer).close(), IsErrWithText("Thread already joined."));
  EXPECT_EQ(detail::live_compressor_threads(), 0u);
}

TEST(StoreWriterTest, WriteErrorOnTheSameThread) {
  FaultyStore store(directory::testutil::FaultOp::Write);
  StoreWriter writer = store.writer(/*dedicated_thread=*/false);
  EXPECT_THAT(writer.add_document_bytes(Bytes(10000, 'x')),
              IsErrWithText(kx::IoError::from_errno(ENOSPC).to_string()));
}

// The file's sync at its termination fails: close() returns it, from the
// thread as from the writer's own thread.
TEST(StoreWriterTest, SyncErrorAtClose) {
  for (bool dedicated : {false, true}) {
    SCOPED_TRACE(dedicated);
    FaultyStore store(directory::testutil::FaultOp::Sync);
    StoreWriter writer = store.writer(dedicated);
    ASSERT_THAT(writer.add_document_bytes(doc_bytes(0)), IsOk());
    EXPECT_THAT(std::move(writer).close(), IsErrWithText(kx::IoError::from_errno(EIO).to_string()));
  }
}

// The OS refusing a thread (std::system_error from std::thread) is the I/O
// error of create().
TEST(StoreWriterTest, RefusedThreadIsAnIoError) {
  detail::CompressorThreadHooks hooks;
  hooks.before_spawn = [] { throw std::system_error(EAGAIN, std::generic_category(), "thread"); };
  detail::set_compressor_thread_hooks(std::move(hooks));
  Bytes out;
  auto writer =
      StoreWriter::create(directory::WritePtr(std::make_unique<kestrix_common::VecWriter>(out)),
                          Compressor::Lz4, 16384, true);
  detail::set_compressor_thread_hooks({});
  ASSERT_TRUE(writer.is_err());
  EXPECT_EQ(writer.error().kind(), kx::IoErrorKind::WouldBlock);
  EXPECT_EQ(detail::live_compressor_threads(), 0u);
}

// A thread that stops without an outcome of its own is reported as panicked.
TEST(StoreWriterTest, PanickedThreadIsReportedOnClose) {
  detail::CompressorThreadHooks hooks;
  hooks.on_message = [] { throw std::bad_alloc(); };
  detail::set_compressor_thread_hooks(std::move(hooks));
  Bytes out;
  StoreWriter writer = memory_writer(out, {Compressor::Lz4, true}, 0);
  detail::set_compressor_thread_hooks({});
  kx::IoResult<void> sent;
  for (int sends = 0; sent.is_ok() && sends < 5; ++sends)
    sent = writer.add_document_bytes(doc_bytes(1));
  EXPECT_THAT(sent, IsErrWithText("Compressing thread panicked."));
  EXPECT_THAT(std::move(writer).close(), IsErrWithText("Thread already joined."));
}

// A writer destroyed unclosed stops its thread, which drops what is queued and
// leaves the file without skip index and footer; nothing is left running.
TEST(StoreWriterTest, UnclosedWriterJoinsItsThreadWithoutFinishing) {
  kx::testkit::TempDir temp;
  auto dir = directory::MmapDirectory::open(temp.path());
  ASSERT_THAT(dir, IsOk());
  {
    auto file = dir->open_write("seg.store");
    ASSERT_THAT(file, IsOk());
    auto writer = StoreWriter::create(std::move(file).value(), Compressor::None, 100, true);
    ASSERT_THAT(writer, IsOk());
    EXPECT_EQ(detail::live_compressor_threads(), 1u);
    for (uint32_t i = 0; i < 200; ++i) {
      ASSERT_THAT(writer->add_document_bytes(doc_bytes(i)), IsOk());
    }
  }
  EXPECT_EQ(detail::live_compressor_threads(), 0u);
  // Whatever blocks were written, the file does not end with a store footer:
  // uncompressed blocks end with small 32-bit offsets and counts, never with
  // the footer's 15 zero bytes.
  const Bytes file = kx::testkit::read_file(temp / "seg.store");
  if (file.size() >= 15) {
    EXPECT_FALSE(std::all_of(file.end() - 15, file.end(), [](uint8_t b) { return b == 0; }));
  }
}

}  // namespace
}  // namespace kestrix::store
