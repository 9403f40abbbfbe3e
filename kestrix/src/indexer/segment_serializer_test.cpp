// labels: threaded
#include "kestrix/indexer/segment_serializer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "kestrix/directory/faulty_directory_testing.h"
#include "kestrix/directory/managed_directory.h"
#include "kestrix/index/index.h"
#include "kestrix/index/segment.h"
#include "kestrix/schema/document/owned_value.h"
#include "kestrix/store/reader.h"
#include "kx/testkit/damage.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"
#include "kx/thread.h"

namespace kestrix::indexer {
namespace {

namespace fs = std::filesystem;
using directory::ManagedDirectory;
using directory::testutil::FaultOp;
using directory::testutil::FaultyDirectory;
using index::SegmentComponent;
using kx::testkit::IsOk;
using kx::testkit::TempDir;

// The component files in the order the serializer creates them.
constexpr std::array<SegmentComponent, 6> CREATION_ORDER = {
    SegmentComponent::Store, SegmentComponent::FastFields, SegmentComponent::FieldNorms,
    SegmentComponent::Terms, SegmentComponent::Postings,   SegmentComponent::Positions};
// ... and the order close() finishes them.
constexpr std::array<SegmentComponent, 6> CLOSE_ORDER = {
    SegmentComponent::FieldNorms, SegmentComponent::FastFields, SegmentComponent::Terms,
    SegmentComponent::Postings,   SegmentComponent::Positions,  SegmentComponent::Store};

// The one field is both indexed and stored. As the first field added it has number 0, which the
// tests use when they build documents.
schema::Schema stored_text_schema() {
  schema::SchemaBuilder builder;
  schema::TextOptions body;
  body.indexing = schema::TextFieldIndexing();
  body.stored = true;
  EXPECT_THAT(builder.add_text_field("body", body), IsOk());
  return std::move(builder).build();
}

// An index in a temporary folder, opened over a faulty directory.
struct TestIndex {
  // The index is created straight in the folder and then opened again through the faulty
  // directory, so the files of its creation bypass the hooks and counters.
  explicit TestIndex(index::IndexSettings settings = {}) {
    auto created = index::IndexBuilder()
                       .with_schema(stored_text_schema())
                       .with_settings(settings)
                       .create_index(tmp.path());
    EXPECT_THAT(created, IsOk());
    // Wraps a clone while the tests set hooks and faults on faulty itself, so both must act on the
    // same state.
    auto managed = ManagedDirectory::wrap(faulty.box_clone());
    EXPECT_THAT(managed, IsOk());
    auto metas = index::load_metas(*managed, inventory);
    EXPECT_THAT(metas, IsOk());
    index.emplace(index::Index::open_from_metas(std::move(managed).value(), *metas, inventory));
  }

  // A random id gives each call its own file names, which lets one index serve many segments in a
  // loop. The meta starts with 0 documents.
  index::Segment new_segment() const {
    return index->segment(index->create_segment_meta(index::SegmentId::generate_random(), 0));
  }

  // Asks the file system directly, so the answer does not depend on what the directory classes
  // have recorded.
  bool exists(const index::Segment& segment, SegmentComponent component) const {
    return fs::exists(tmp / segment.relative_path(component).string());
  }

  // Declared first because faulty is built from its path, and destroyed last, once the index that
  // uses the folder is gone.
  TempDir tmp;
  FaultyDirectory faulty{tmp.path()};
  index::SegmentMetaInventory inventory;
  std::optional<index::Index> index;
};

// Whether the file is complete: its footer is there and right.
bool is_finished(const index::Segment& segment, SegmentComponent component) {
  return segment.open_read(component).is_ok();
}

// The OS names of the process's threads that are compressor threads.
size_t compressor_threads() {
  // Linux keeps at most 15 characters of a thread name, so the full name could not be compared
  // with what /proc reports.
  const std::string name = kx::os_thread_name("docstore-compressor-thread");
  size_t count = 0;
  // Holds one folder for each thread of this process.
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // A thread may end between the listing and this read; the line then stays empty and does not
    // match.
    std::getline(comm, line);
    if (line == name) ++count;
  }
  return count;
}

TEST(SegmentSerializerTest, CreatesTheSixManagedFilesAndFinishesTheStoreLast) {
  TestIndex test;
  const index::Segment segment = test.new_segment();
  std::mutex mutex;
  std::vector<fs::path> synced;  // guarded by mutex
  test.faulty.on_operation([&](FaultOp op, const fs::path& path) {
    // Segment files are named after the segment id, so comparing the stem ignores syncs of the
    // index's other files.
    if (op != FaultOp::Sync || path.stem() != segment.id().uuid_string()) return;
    // A file may be synced on another thread than the test's, such as the store's compressor
    // thread.
    std::lock_guard lock(mutex);
    synced.push_back(path);
  });
  auto serializer = SegmentSerializer::for_segment(segment);
  ASSERT_THAT(serializer, IsOk());
  // Each file must be known to the managed directory as soon as it is created, not just after
  // close().
  const std::set<fs::path> managed = test.index->directory().managed_paths();
  for (SegmentComponent component : CREATION_ORDER) {
    EXPECT_TRUE(test.exists(segment, component));
    EXPECT_TRUE(managed.contains(segment.relative_path(component)));
  }
  EXPECT_FALSE(test.exists(segment, SegmentComponent::TempStore));

  ASSERT_THAT(std::move(serializer).value().close(), IsOk());
  std::vector<fs::path> expected;
  for (SegmentComponent component : CLOSE_ORDER) {
    expected.push_back(segment.relative_path(component));
  }
  {
    std::lock_guard lock(mutex);
    // Equality covers both the order and the count: one sync for each file, and the store after
    // the other five.
    EXPECT_EQ(synced, expected);
  }
  // The hook refers to locals that are destroyed before the directory is, so it is removed while
  // they still exist.
  test.faulty.on_operation(nullptr);
  for (SegmentComponent component : CLOSE_ORDER) EXPECT_TRUE(is_finished(segment, component));
  // A store without documents still has its skip index and footer.
  auto store_file = segment.open_read(SegmentComponent::Store);
  ASSERT_THAT(store_file, IsOk());
  auto store = store::StoreReader::open(*store_file, 1);
  ASSERT_THAT(store, IsOk());
  // Opening succeeded, so the file is well formed; asking for the first document fails because
  // there is none.
  EXPECT_THAT(store->document_bytes(0),
              kx::testkit::IsErrWithText("An invalid argument was passed: 'Failed to lookup "
                                         "Doc #0.'"));
}

TEST(SegmentSerializerTest, LeavesTheFieldNormsFileToTheOwnerWhoTookIt) {
  TestIndex test;
  const index::Segment segment = test.new_segment();
  auto serializer = SegmentSerializer::for_segment(segment);
  ASSERT_THAT(serializer, IsOk());
  std::optional<fieldnorm::FieldNormsSerializer> fieldnorms =
      serializer->extract_fieldnorms_serializer();
  ASSERT_TRUE(fieldnorms.has_value());
  // The first call left the serializer without a writer, so ownership can be taken once.
  EXPECT_FALSE(serializer->extract_fieldnorms_serializer().has_value());
  ASSERT_THAT(std::move(*fieldnorms).close(), IsOk());
  const fs::path path = segment.relative_path(SegmentComponent::FieldNorms);
  // Counted after the new owner closed the file, so any later increase could come from the
  // serializer alone.
  const uint64_t writes = test.faulty.count(FaultOp::Write, path);
  const uint64_t syncs = test.faulty.count(FaultOp::Sync, path);
  ASSERT_THAT(std::move(serializer).value().close(), IsOk());
  EXPECT_EQ(test.faulty.count(FaultOp::Write, path), writes);
  EXPECT_EQ(test.faulty.count(FaultOp::Sync, path), syncs);
  EXPECT_TRUE(is_finished(segment, SegmentComponent::FieldNorms));
}

TEST(SegmentSerializerTest, WithoutTheDedicatedThreadNoThreadRunsAndTheStoreIsTheSame) {
  // The writer without the dedicated thread runs first: no compressor thread
  // has existed in this process yet, so any one seen is its own. (A joined
  // thread leaves /proc only some time later, so nothing is counted after
  // close.)
  std::vector<kx::testkit::Bytes> stores;
  for (bool dedicated : {false, true}) {
    SCOPED_TRACE(dedicated);
    // Blocks of 1024 bytes are small enough for 300 short documents to fill many of them.
    TestIndex test({store::Compressor::Lz4, dedicated, 1024});
    const index::Segment segment = test.new_segment();
    auto serializer = SegmentSerializer::for_segment(segment);
    ASSERT_THAT(serializer, IsOk());
    for (int i = 0; i < 300; ++i) {
      schema::document::CompactDoc doc;
      const std::string text = "document number " + std::to_string(i) + " of the store test";
      ASSERT_THAT(
          doc.push_field_leaf(schema::Field(0), schema::document::ReferenceValueLeaf::str(text)),
          IsOk());
      ASSERT_THAT(serializer->store_writer().add_document(doc, test.index->schema()), IsOk());
      // Checked after each document in this mode. The dedicated thread may start late, so for it
      // the count is taken once, after the loop.
      if (!dedicated) {
        EXPECT_EQ(compressor_threads(), 0u);
      }
    }
    // A thread names itself once it runs. With more than 3 blocks closed it
    // has taken blocks from its channel of 3, so it runs by now.
    EXPECT_EQ(compressor_threads(), dedicated ? 1u : 0u);
    ASSERT_THAT(std::move(serializer).value().close(), IsOk());
    stores.push_back(
        kx::testkit::read_file(test.tmp.path() / segment.relative_path(SegmentComponent::Store)));
  }
  // Guards the thread count above: with too few documents the channel might not have filled, and
  // the thread might not have named itself yet.
  EXPECT_GT(stores[0].size(), 1024u * 3);
  // Byte equality shows that handing blocks to another thread changes neither their order nor
  // their content.
  EXPECT_EQ(stores[0], stores[1]);
}

// The store gets the index's compressor and block size: a block closes at
// the first document that takes its length plus 8 bytes per document past
// the block size.
TEST(SegmentSerializerTest, TheStoreTakesTheIndexStoreSettings) {
  // The cases vary compressor, threading and block size together, so a setting that was ignored or
  // mixed up with another shows in the file.
  const index::IndexSettings cases[] = {{store::Compressor::None, false, 512},
                                        {store::Compressor::Lz4, true, 2048},
                                        {store::Compressor::Lz4, false, 16384}};
  for (const index::IndexSettings& settings : cases) {
    SCOPED_TRACE(testing::Message() << store::compressor_name(settings.docstore_compression) << " "
                                    << settings.docstore_blocksize);
    TestIndex test(settings);
    const index::Segment segment = test.new_segment();
    auto serializer = SegmentSerializer::for_segment(segment);
    ASSERT_THAT(serializer, IsOk());
    constexpr uint32_t NUM_DOCS = 1000;
    for (uint32_t i = 0; i < NUM_DOCS; ++i) {
      schema::document::CompactDoc doc;
      // Every document serializes to the same number of bytes.
      const std::string text = fmt::format("stored text number {:05}", i);
      ASSERT_THAT(
          doc.push_field_leaf(schema::Field(0), schema::document::ReferenceValueLeaf::str(text)),
          IsOk());
      ASSERT_THAT(serializer->store_writer().add_document(doc, test.index->schema()), IsOk());
    }
    ASSERT_THAT(std::move(serializer).value().close(), IsOk());
    auto file = segment.open_read(SegmentComponent::Store);
    ASSERT_THAT(file, IsOk());
    auto store = store::StoreReader::open(*file, 1);
    ASSERT_THAT(store, IsOk());
    EXPECT_TRUE(store->decompressor() == settings.docstore_compression);
    store::CheckpointStream checkpoints = store->skip_index().checkpoints();
    std::vector<store::Checkpoint> all;
    while (checkpoints.advance()) all.push_back(checkpoints.checkpoint());
    ASSERT_THAT(checkpoints.status(), IsOk());
    // At least two blocks are needed, since the last one is not checked for size.
    ASSERT_GT(all.size(), 1u);
    // doc_end is exclusive, so the final checkpoint ending at 1000 means that no document is
    // missing at the end.
    EXPECT_EQ(all.back().doc_end, NUM_DOCS);
    // The last block is left out because close() ends it at whatever length it has.
    for (size_t i = 0; i + 1 < all.size(); ++i) {
      SCOPED_TRACE(i);
      auto block = store->read_block(all[i]);
      ASSERT_THAT(block, IsOk());
      const size_t docs = all[i].doc_end - all[i].doc_start;
      // The block holds the documents, then a start offset per document and
      // the count.
      const size_t docs_len = block->len() - 4 * docs - 4;
      // The block had to be past the limit when it closed: in that example 420 + 8 * 14 = 532,
      // which exceeds 512.
      EXPECT_GT(docs_len + 8 * docs, settings.docstore_blocksize);
      // One document fewer must still fit, or the block closed too late. Here 420 - 30 + 8 * 13 =
      // 494, within 512.
      EXPECT_LE(docs_len - docs_len / docs + 8 * (docs - 1), settings.docstore_blocksize);
    }
  }
}

TEST(SegmentSerializerTest, AFileThatCannotBeCreatedLeavesTheFilesBeforeIt) {
  TestIndex test;
  for (size_t failing = 0; failing < CREATION_ORDER.size(); ++failing) {
    SCOPED_TRACE(failing);
    // A new segment for each round, so files left by the previous failure are not in the way.
    const index::Segment segment = test.new_segment();
    // A file already there cannot be created again.
    kx::testkit::write_file(test.tmp / segment.relative_path(CREATION_ORDER[failing]).string(), {});
    auto serializer = SegmentSerializer::for_segment(segment);
    ASSERT_FALSE(serializer.is_ok());
    EXPECT_TRUE(serializer.error().is<KestrixError::OpenWriteError>())
        << serializer.error().debug();
    for (size_t i = 0; i < CREATION_ORDER.size(); ++i) {
      // For failing = 2, the store and fast field files were created by the serializer, the field
      // norms file was put there by the test, and the last three must be absent. The files before
      // the failure are not cleaned up.
      EXPECT_EQ(test.exists(segment, CREATION_ORDER[i]), i <= failing) << i;
    }
  }
}

TEST(SegmentSerializerTest, AFailureInCloseEndsItThereAndLeavesTheLaterFilesUnfinished) {
  // Both ways of running the store must report the error from close(), including when the store's
  // own file is the one that fails.
  for (bool dedicated : {true, false}) {
    TestIndex test({store::Compressor::Lz4, dedicated, 16384});
    for (size_t failing = 0; failing < CLOSE_ORDER.size(); ++failing) {
      SCOPED_TRACE(testing::Message() << "dedicated " << dedicated << ", file " << failing);
      const index::Segment segment = test.new_segment();
      auto serializer = SegmentSerializer::for_segment(segment);
      ASSERT_THAT(serializer, IsOk());
      // Set after for_segment so that creation succeeds. The fault is limited to one path and
      // lasts for later writes too, so a repeated attempt cannot complete the file.
      test.faulty.inject({.op = FaultOp::Write,
                          .and_later = true,
                          .path = segment.relative_path(CLOSE_ORDER[failing])});
      auto closed = std::move(serializer).value().close();
      ASSERT_FALSE(closed.is_ok());
      EXPECT_TRUE(closed.error().is<KestrixError::IoError>()) << closed.error().debug();
      // The fault is lifted before the files are inspected and before the next round uses the same
      // index.
      test.faulty.clear_faults();
      for (size_t i = 0; i < CLOSE_ORDER.size(); ++i) {
        // For failing = 3, the postings file, the field norms, fast fields and terms are complete,
        // while postings, positions and store are not. A later file found finished would mean that
        // close() went on after the error.
        EXPECT_EQ(is_finished(segment, CLOSE_ORDER[i]), i < failing) << i;
      }
    }
  }
}

}  // namespace
}  // namespace kestrix::indexer
