/*
 * Exercises an index on a real folder: creating it, opening it, loading and saving its
 * "meta.json", and reading and writing segment files. IndexTest covers IndexBuilder and Index, and
 * also the separate steps save_new_metas, load_metas and open_from_metas, with damaged files
 * planted directly on disk. SaveMetasTest runs save_metas over a FaultyDirectory, which reports
 * operations, fails a chosen one or simulates a crash, and then looks at which commit the folder
 * holds. Loaded segments are registered in a SegmentMetaInventory, so several tests also check
 * what stays listed there.
 */
#include "kestrix/index/index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kestrix/directory/faulty_directory_testing.h"
#include "kestrix/directory/mmap_directory.h"
#include "kestrix/index/index_testing.h"
#include "kestrix/index/segment.h"
#include "kx/log.h"
#include "kx/testkit/damage.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::index {
namespace {

namespace fs = std::filesystem;
using directory::ManagedDirectory;
using directory::MmapDirectory;
using kx::testkit::Bytes;
using kx::testkit::IsErrWithDebug;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::TempDir;
using kx::testkit::write_file;
using testutil::file_text;
using testutil::fixed_id;
using testutil::golden;
using testutil::small_schema;

// Writes the bytes straight to the path without going through a directory object, so a test can
// plant content that the index code would not write, including invalid UTF-8.
void write_text(const fs::path& path, std::string_view text) {
  write_file(path,
             std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Opens the folder and wraps it as the index does its own, giving a test a second handle on the
// same files. The checks are EXPECT because ASSERT returns without a value and cannot be used in a
// function that has a result.
ManagedDirectory managed(const fs::path& path) {
  auto mmap = MmapDirectory::open(path);
  EXPECT_THAT(mmap, IsOk());
  auto wrapped = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(mmap).value()));
  EXPECT_THAT(wrapped, IsOk());
  return std::move(wrapped).value();
}

class IndexTest : public ::testing::Test {
 protected:
  // Each test gets a fresh folder, but calls within a test share it, so a second call meets the
  // index made by the first.
  KestrixResult<Index> create() const {
    return IndexBuilder().with_schema(small_schema()).create_index(tmp_.path());
  }

  TempDir tmp_;
};

TEST_F(IndexTest, CreatesTheGoldenMetaFileAndReopensIt) {
  auto created = create();
  ASSERT_THAT(created, IsOk());
  // Compared without adding a line break, unlike the text from index_meta_to_json: the saved file
  // already ends with one.
  EXPECT_EQ(file_text(tmp_ / "meta.json"), golden("meta_new_index.json"));
  EXPECT_TRUE(created->schema() == small_schema());
  EXPECT_EQ(created->settings(), IndexSettings());
  EXPECT_THAT(created->searchable_segment_metas(), kx::testkit::IsOkAnd(::testing::IsEmpty()));

  auto opened = Index::open_existing(tmp_.path());
  ASSERT_THAT(opened, IsOk());
  EXPECT_TRUE(opened->schema() == small_schema());
  EXPECT_EQ(opened->settings(), IndexSettings());
  // The test registers no tokenizer, so these names must be present by default in an index that
  // was just opened.
  EXPECT_TRUE(opened->tokenizers().get("en_stem").has_value());
  EXPECT_TRUE(opened->fast_field_tokenizers().get("raw").has_value());
}

// Takes the steps behind creating and opening one at a time, with the directory and the inventory
// held by the caller.
TEST_F(IndexTest, TheServicesRoadSavesLoadsAndOpens) {
  ManagedDirectory directory = managed(tmp_.path());
  ASSERT_THAT(save_new_metas(small_schema(), IndexSettings(), directory), IsOk());
  EXPECT_EQ(file_text(tmp_ / "meta.json"), golden("meta_new_index.json"));
  EXPECT_TRUE(directory.managed_paths().contains("meta.json"));
  SegmentMetaInventory inventory;
  auto metas = load_metas(directory, inventory);
  ASSERT_THAT(metas, IsOk());
  EXPECT_EQ(metas->opstamp, 0U);
  EXPECT_EQ(metas->payload, std::nullopt);
  // The directory is moved into the index and must not be used here afterwards. The inventory is
  // shared, not replaced, so segments loaded earlier by the caller and those of the index are
  // listed together.
  const Index index = Index::open_from_metas(std::move(directory), *metas, inventory);
  EXPECT_TRUE(index.schema() == small_schema());
  EXPECT_EQ(index.settings(), IndexSettings());
  EXPECT_TRUE(index.inventory() == inventory);
}

TEST_F(IndexTest, CreationKeepsTheBuildersSettings) {
  const IndexSettings settings{store::Compressor::None, false, 1024};
  ASSERT_THAT(
      IndexBuilder().with_schema(small_schema()).with_settings(settings).create_index(tmp_.path()),
      IsOk());
  auto opened = Index::open_existing(tmp_.path());
  ASSERT_THAT(opened, IsOk());
  EXPECT_EQ(opened->settings(), settings);
}

TEST_F(IndexTest, RefusesToCreateOverAnIndexAndChangesNothing) {
  ASSERT_THAT(create(), IsOk());
  // The planted text is not valid JSON, so the refusal has to come from the file being there and
  // not from what it says.
  write_text(tmp_ / "meta.json", "not a meta file");
  EXPECT_THAT(create(), IsErrWithText("Index already exists"));
  EXPECT_EQ(file_text(tmp_ / "meta.json"), "not a meta file");
}

// An existing folder without "meta.json" and a folder that does not exist give different errors:
// the first names the file, the second the directory. A missing schema is refused as well, and
// after all these attempts no meta file may have appeared.
TEST_F(IndexTest, OpeningAndCreationReportFoldersTheyCannotUse) {
  EXPECT_THAT(Index::open_existing(tmp_.path()),
              IsErrWithDebug("OpenReadError(FileDoesNotExist(\"meta.json\"))"));
  const fs::path missing = tmp_ / "missing";
  EXPECT_THAT(Index::open_existing(missing),
              IsErrWithDebug("OpenDirectoryError(DoesNotExist(" + kx::quote_path(missing) + "))"));
  EXPECT_THAT(IndexBuilder().with_schema(small_schema()).create_index(missing),
              IsErrWithDebug("OpenDirectoryError(DoesNotExist(" + kx::quote_path(missing) + "))"));
  EXPECT_THAT(IndexBuilder().create_index(tmp_.path()),
              IsErrWithText("Missing required index builder argument when open/create index: "
                            "'schema'"));
  EXPECT_FALSE(fs::exists(tmp_ / "meta.json"));
}

TEST_F(IndexTest, ReadsMetaFilesWrittenBySaveMetas) {
  ASSERT_THAT(create(), IsOk());
  const ManagedDirectory directory = managed(tmp_.path());
  SegmentMetaInventory inventory;
  IndexMeta metas{IndexSettings{store::Compressor::None, false, 32768},
                  {},
                  small_schema(),
                  18446744073709551615ULL,
                  "commit \"7\"\n\xc3\xa9"};
  // The first segment is saved with the temporary store flag set, the second without. The flag is
  // not written, so the file still equals the golden one.
  metas.segments.emplace_back(
      inventory.track(InnerSegmentMeta(fixed_id(0xa1), 10, DeleteMeta{3, 42}, true)));
  metas.segments.emplace_back(
      inventory.track(InnerSegmentMeta(fixed_id(0xb2), 4294967295U, std::nullopt, false)));
  ASSERT_THAT(save_metas(metas, directory), IsOk());
  EXPECT_EQ(file_text(tmp_ / "meta.json"), golden("meta_full.json"));

  auto opened = Index::open_existing(tmp_.path());
  ASSERT_THAT(opened, IsOk());
  auto segments = opened->searchable_segment_metas();
  ASSERT_THAT(segments, IsOk());
  ASSERT_EQ(segments->size(), 2U);
  // Equal although the saved record had the flag set and the loaded one does not, because the
  // comparison leaves the flag out.
  EXPECT_TRUE(segments->at(0).inner() == metas.segments[0].inner());
  EXPECT_TRUE(segments->at(1).inner() == metas.segments[1].inner());
  EXPECT_FALSE(segments->at(0).include_temp_doc_store());
  // Two and not four: the index has an inventory of its own, and the records read while opening
  // are no longer listed. The index keeps no handles to them, so clearing the caller's vector
  // empties the list.
  EXPECT_EQ(opened->inventory().list().size(), 2U);
  segments->clear();
  EXPECT_TRUE(opened->inventory().list().empty());
}

TEST_F(IndexTest, DamagedMetaFilesAreOneDataCorruption) {
  ASSERT_THAT(create(), IsOk());
  const ManagedDirectory directory = managed(tmp_.path());
  std::vector<std::string> logged;
  std::mutex mutex;
  // The sink refers to locals of this test. Until the previous sink is back the checks are EXPECT,
  // because a failed ASSERT would return early and leave the sink pointing at dead objects.
  auto previous_sink =
      kx::log::set_sink([&](kx::log::Level level, std::string_view target, std::string_view m) {
        std::lock_guard lock(mutex);
        logged.push_back(std::string(kx::log::level_name(level)) + " " + std::string(target) + " " +
                         std::string(m));
      });

  SegmentMetaInventory inventory;
  // The first segment reads; the second does not. Nothing stays registered.
  const std::string text =
      "{\"segments\":[{\"segment_id\":\"a1a1a1a1-a1a1-41a1-a1a1-a1a1a1a1a1a1\","
      "\"max_doc\":1},\n{\"max_doc\":2}]}\t";
  write_text(tmp_ / "meta.json", text);
  auto loaded = load_metas(directory, inventory);
  EXPECT_THAT(loaded, IsErrWithText(
                          "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file "
                          "cannot be deserialized. Error(\"missing field `segment_id`\", line: 2, "
                          "column: 13). Content: \"{\\\"segments\\\":[{\\\"segment_id\\\":"
                          "\\\"a1a1a1a1-a1a1-41a1-a1a1-a1a1a1a1a1a1\\\",\\\"max_doc\\\":1},\\n{"
                          "\\\"max_doc\\\":2}]}\\t\".'"));
  EXPECT_TRUE(inventory.list().empty());

  // The byte 0xff does not occur in UTF-8, so this fails before JSON parsing. The caller gets a
  // short error and the log gets a line of its own.
  write_text(tmp_ / "meta.json",
             "{\"segments\":[],\"schema\":[],\"opstamp\":0,\"payload\":\"\xff\"}");
  EXPECT_THAT(load_metas(directory, inventory),
              IsErrWithDebug("DataCorruption(Data corruption (in file `\"meta.json\"`): Meta file "
                             "does not contain valid utf8 file..)"));
  kx::log::set_sink(previous_sink);
  // Contains, not an exact list, because other code may log through the same sink.
  EXPECT_THAT(logged,
              ::testing::Contains("ERROR kestrix::index::index Meta data is not valid utf8."));
}

// However many times a segment is repeated, the first repeat refuses the
// file, naming the segment; nothing is opened or stays registered.
TEST_F(IndexTest, MetaFileListingASegmentTwiceIsRefused) {
  ASSERT_THAT(create(), IsOk());
  const std::string id = "a1a1a1a1-a1a1-41a1-a1a1-a1a1a1a1a1a1";
  const std::string other =
      "{\"segment_id\":\"b2b2b2b2-b2b2-42b2-b2b2-b2b2b2b2b2b2\",\"max_doc\":1}";
  const std::string segment = "{\"segment_id\":\"" + id + "\",\"max_doc\":3}";
  const std::string expected =
      "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Segment " + id +
      " is listed more than once.'";
  // With 2 copies the list is the segment, another one, then the segment again, so comparing
  // neighbours would not find the repeat. With 100,000 copies there are 100,001 entries, and the
  // error must still be the same single sentence.
  for (const size_t copies : {2, 100'000}) {
    SCOPED_TRACE(copies);
    std::string list = segment + "," + other;
    for (size_t i = 1; i < copies; ++i) list += "," + segment;
    write_text(tmp_ / "meta.json", "{\"segments\":[" + list + "],\"schema\":[],\"opstamp\":0}");
    // A new inventory for each round, so that the emptiness check speaks for this load alone.
    SegmentMetaInventory inventory;
    EXPECT_THAT(load_metas(managed(tmp_.path()), inventory), IsErrWithText(expected));
    EXPECT_TRUE(inventory.list().empty());
    EXPECT_THAT(Index::open_existing(tmp_.path()), IsErrWithText(expected));
  }
}

TEST_F(IndexTest, CopiesShareEverythingButTheDirectoryHandle) {
  auto created = create();
  ASSERT_THAT(created, IsOk());
  const Index index = std::move(created).value();
  const Index copy = index;
  EXPECT_NE(&copy.directory(), &index.directory());
  EXPECT_TRUE(copy.inventory() == index.inventory());
  // Created through the copy and then looked up through the original, which works because both use
  // one inventory. `meta` has to stay alive for the record to be counted.
  const SegmentMeta meta = copy.create_segment_meta(fixed_id(5), 0);
  EXPECT_TRUE(meta.include_temp_doc_store());
  ASSERT_EQ(index.inventory().list().size(), 1U);
  EXPECT_TRUE(SegmentMeta(index.inventory().list().front()).same_record(meta));
}

TEST_F(IndexTest, SegmentsWriteAndReadTheirFilesThroughTheManagedDirectory) {
  auto created = create();
  ASSERT_THAT(created, IsOk());
  const Index index = std::move(created).value();
  Segment segment = index.segment(index.create_segment_meta(fixed_id(6), 0));
  {
    // The writer is finished by terminate, which consumes it, before the file is read further
    // down.
    auto writer = segment.open_write(SegmentComponent::Terms);
    ASSERT_THAT(writer, IsOk());
    ASSERT_THAT(
        writer->write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("terms"), 5)),
        IsOk());
    ASSERT_THAT(std::move(writer).value().terminate(), IsOk());
  }
  const fs::path name = segment.relative_path(SegmentComponent::Terms);
  EXPECT_TRUE(index.directory().managed_paths().contains(name));
  // Segment files are written once: a second open_write for a component that exists is an error,
  // not an overwrite.
  EXPECT_THAT(segment.open_write(SegmentComponent::Terms),
              IsErrWithDebug("FileAlreadyExists(" + kx::quote_path(name) + ")"));

  // with_max_doc consumes the segment, and the new one keeps the id. File names come from the id,
  // so the file written under max_doc 0 is found again under max_doc 9.
  Segment written = std::move(segment).with_max_doc(9);
  EXPECT_EQ(written.meta().max_doc(), 9U);
  auto slice = written.open_read(SegmentComponent::Terms);
  ASSERT_THAT(slice, IsOk());
  auto bytes = slice->read_bytes();
  ASSERT_THAT(bytes, IsOk());
  EXPECT_EQ(std::string(bytes->as_span().begin(), bytes->as_span().end()), "terms");
  EXPECT_THAT(
      written.open_read(SegmentComponent::Store),
      IsErrWithDebug("FileDoesNotExist(" +
                     kx::quote_path(tmp_.path() / written.relative_path(SegmentComponent::Store)) +
                     ")"));
  // The record of max_doc 0 went with the segment it belonged to.
  ASSERT_EQ(index.inventory().list().size(), 1U);
  EXPECT_EQ(SegmentMeta(index.inventory().list().front()).max_doc(), 9U);
}

using directory::testutil::Fault;
using directory::testutil::FaultOp;
using directory::testutil::FaultyDirectory;

// An index whose last commit has opstamp 1, and the metas of a next commit
// (opstamp 2, one segment) to save over it.
class SaveMetasTest : public ::testing::Test {
 protected:
  // Creation alone writes opstamp 0. Saving a commit with opstamp 1 on top gives the tests an old
  // state that differs from a new index as well as from the next commit.
  void SetUp() override {
    auto created = IndexBuilder().with_schema(small_schema()).create_index(tmp_.path());
    ASSERT_THAT(created, IsOk());
    ASSERT_THAT(save_metas(commit(1), created->directory()), IsOk());
    old_text_ = file_text(tmp_ / "meta.json");
  }

  // Opstamp 1 gives a commit without segments, a higher one adds one segment, so the two files
  // differ in more than a number. Its record is tracked in the fixture's inventory.
  IndexMeta commit(Opstamp opstamp) {
    IndexMeta metas{IndexSettings(), {}, small_schema(), opstamp, std::nullopt};
    if (opstamp > 1) {
      metas.segments.emplace_back(
          inventory_.track(InnerSegmentMeta(fixed_id(0xc3), 4, std::nullopt, false)));
    }
    return metas;
  }

  // The wrapper gets a clone, yet hooks and faults set later on `faulty` still reach it. Tests set
  // them after this call, so whatever the wrapping itself does to the folder is not counted.
  static ManagedDirectory managed_over(const FaultyDirectory& faulty) {
    auto wrapped = ManagedDirectory::wrap(faulty.box_clone());
    EXPECT_THAT(wrapped, IsOk());
    return std::move(wrapped).value();
  }

  // The opstamp of the commit that "meta.json" holds.
  static Opstamp committed_opstamp(const directory::Directory& directory) {
    SegmentMetaInventory inventory;
    auto loaded = load_metas(directory, inventory);
    EXPECT_THAT(loaded, IsOk());
    // 0 stands for a failed load. It is neither of the opstamps the crash test accepts, so a
    // damaged file fails there too.
    return loaded.is_ok() ? loaded->opstamp : 0;
  }

  TempDir tmp_;
  SegmentMetaInventory inventory_;
  std::string old_text_;
};

// The folder sync after the rename is atomic_write's own (its second sync
// of "meta.json").
TEST_F(SaveMetasTest, SyncsTheFolderBeforeTheWriteAndAfterTheRename) {
  FaultyDirectory faulty(tmp_.path());
  const ManagedDirectory directory = managed_over(faulty);
  std::mutex mutex;
  std::vector<std::string> calls;  // guarded by mutex
  faulty.on_operation([&](FaultOp op, const fs::path& path) {
    // Keeps folder syncs and the operations on "meta.json", and drops those on other files, which
    // are not part of the order checked here.
    if (op != FaultOp::SyncDirectory && path != "meta.json") return;
    std::lock_guard lock(mutex);
    // Indexed by the numeric value of the FaultOp, so the names must stay in the order of its
    // enumerators.
    const char* names[] = {"write", "sync", "rename", "sync_directory", "delete"};
    calls.push_back(names[static_cast<int>(op)] + std::string(path.empty() ? "" : " ") +
                    path.string());
  });
  ASSERT_THAT(save_metas(commit(2), directory), IsOk());
  // The first folder sync makes the names of files created earlier durable before a meta file that
  // may refer to them takes effect. The sync before the rename does the same for the new content,
  // so the name cannot come to point at a half-written file.
  EXPECT_THAT(calls, ::testing::ElementsAre("sync_directory", "write meta.json", "sync meta.json",
                                            "rename meta.json", "sync meta.json"));
}

TEST_F(SaveMetasTest, AFailedSyncFailsTheSave) {
  struct Case {
    Fault fault;
    bool keeps_old;
  };
  const Case cases[] = {
      // The folder sync before the write: the old file stays.
      {{.op = FaultOp::SyncDirectory, .nth = 1}, true},
      // The folder sync after the rename: the new file is in place but the
      // save is not reported as done.
      {{.op = FaultOp::Sync, .nth = 2, .path = "meta.json"}, false},
  };
  // The order of the cases matters: the first leaves the old file in place, and the second
  // replaces it. The other way round, the first case would start from the new file and its
  // comparison with old_text_ would fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keeps_old);
    FaultyDirectory faulty(tmp_.path());
    const ManagedDirectory directory = managed_over(faulty);
    faulty.inject(c.fault);
    EXPECT_THAT(save_metas(commit(2), directory),
                IsErrWithText("An IO error occurred: 'Input/output error (os error 5)'"));
    EXPECT_EQ(file_text(tmp_ / "meta.json") == old_text_, c.keeps_old);
  }
}

// A power loss at every step of a save: the folder then holds the old commit
// or the new one, whole, and the new one whenever the save reported success.
TEST_F(SaveMetasTest, ACrashAtAnyStepKeepsOneWholeCommitAndNeverLosesAReportedOne) {
  bool reached_the_end = false;
  for (uint64_t crash_at = 1; !reached_the_end; ++crash_at) {
    SCOPED_TRACE(crash_at);
    // Stops the loop if no save ever gets through without reaching its crash point.
    ASSERT_LT(crash_at, 100U);
    const Bytes old_bytes(old_text_.begin(), old_text_.end());
    // An earlier round may have put the new commit in place, so the old one is restored before
    // each round.
    write_file(tmp_ / "meta.json", old_bytes);
    FaultyDirectory faulty(tmp_.path());
    const ManagedDirectory directory = managed_over(faulty);
    std::atomic<uint64_t> operations{0};
    faulty.on_operation([&](FaultOp, const fs::path&) {
      if (++operations == crash_at) faulty.crash();
    });
    const bool saved = save_metas(commit(2), directory).is_ok();
    // Has to be read before the next line, which crashes the directory in the round that finished.
    // That last crash checks that a save reported as done survives the loss.
    reached_the_end = !faulty.has_crashed();
    if (!faulty.has_crashed()) faulty.crash();
    const FaultyDirectory next = faulty.reopen();
    const Opstamp opstamp = committed_opstamp(next);
    EXPECT_TRUE(opstamp == 1 || opstamp == 2) << opstamp;
    // A failed save may still leave opstamp 2, when the crash came after the rename but before
    // success was reported. The reverse, success with opstamp 1, is what must not happen.
    if (saved) {
      EXPECT_EQ(opstamp, 2U);
    }
  }
}

}  // namespace
}  // namespace kestrix::index
