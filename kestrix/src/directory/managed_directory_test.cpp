// labels: threaded
#include "kestrix/directory/managed_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "kestrix/directory/composite_file.h"
#include "kestrix/directory/faulty_directory_testing.h"
#include "kestrix/directory/flock_testing.h"
#include "kestrix/directory/footer.h"
#include "kestrix/directory/mmap_directory.h"
#include "kx/log.h"
#include "kx/testkit/damage.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::directory {
namespace {

namespace fs = std::filesystem;
using kestrix_common::FileSlice;
using kestrix_common::SharedBytes;
using kx::testkit::IsErrWithDebug;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using kx::testkit::TempDir;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testutil::FaultOp;
using testutil::FaultyDirectory;

using Bytes = std::vector<uint8_t>;
using Paths = std::set<fs::path>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Runs a ManagedDirectory over a real temporary folder through faulty_, which counts operations
// and injects faults. The managed directory holds a clone of faulty_, and the tests rely on faults
// and counts being shared between the two.
class ManagedDirectoryTest : public ::testing::Test {
 protected:
  // A second, plain directory on the same folder: it shows files as stored, footer included, and
  // its operations bypass faulty_.
  std::unique_ptr<MmapDirectory> mmap() {
    auto opened = MmapDirectory::open(tmp_.path());
    EXPECT_THAT(opened, IsOk());
    return std::make_unique<MmapDirectory>(std::move(opened).value());
  }

  KestrixResult<ManagedDirectory> wrap() { return ManagedDirectory::wrap(faulty_.box_clone()); }

  // Each call reads ".managed.json" again and builds its own list in memory, unlike box_clone(),
  // which shares one. That makes it a check of what really reached the disk.
  ManagedDirectory wrapped() {
    auto managed = wrap();
    EXPECT_THAT(managed, IsOk());
    return std::move(managed).value();
  }

  std::string managed_json() const {
    return text_of(kx::testkit::read_file(tmp_ / ".managed.json"));
  }

  void write_file(const fs::path& path, std::string_view content) {
    kx::testkit::write_file(path, bytes_of(content));
  }

  // A failed ASSERT here leaves this helper, not the calling test, which goes on to its own
  // checks.
  static void write_footed(const ManagedDirectory& dir, const fs::path& path,
                           std::string_view body) {
    auto w = dir.open_write(path);
    ASSERT_THAT(w, IsOk());
    ASSERT_THAT(w->write_all(body), IsOk());
    ASSERT_THAT(w->terminate(), IsOk());
  }

  // Folder syncs asked for, and writes of the list.
  int folder_syncs() const { return static_cast<int>(faulty_.count(FaultOp::SyncDirectory)); }
  // Counts writes of the list alone, so writing "meta.json" or a segment file does not disturb the
  // number.
  int managed_writes() const {
    return static_cast<int>(faulty_.count(FaultOp::Write, MANAGED_FILEPATH));
  }

  // Must stay declared before faulty_, which is built from its path and has to be destroyed first.
  TempDir tmp_;
  FaultyDirectory faulty_{tmp_.path()};
};

TEST_F(ManagedDirectoryTest, ListGrowsWithEveryNewPath) {
  ManagedDirectory dir = wrapped();
  EXPECT_TRUE(dir.managed_paths().empty());
  EXPECT_TRUE(fs::is_empty(tmp_.path()));  // wrapping writes nothing

  write_footed(dir, "a.idx", "x");
  EXPECT_EQ(managed_json(), "[\"a.idx\"]\n");
  EXPECT_EQ(folder_syncs(), 1);  // the first path makes the new list durable

  ASSERT_THAT(dir.atomic_write("meta.json", std::string_view("{}")), IsOk());
  // The list is saved from an ordered set, so its text is sorted by path whatever the order of
  // registration.
  EXPECT_EQ(managed_json(), "[\"a.idx\",\"meta.json\"]\n");
  // The list now has two entries; registration syncs the folder just when the list holds no more
  // than one after the insertion.
  EXPECT_EQ(folder_syncs(), 1);
  EXPECT_EQ(managed_writes(), 2);

  ASSERT_THAT(dir.atomic_write("meta.json", std::string_view("{\"v\":2}")), IsOk());
  EXPECT_EQ(managed_writes(), 2);  // known already: nothing written

  // Paths that begin with a point are never managed.
  ASSERT_THAT(dir.atomic_write(".hidden", std::string_view("h")), IsOk());
  write_footed(dir, ".other", "o");
  EXPECT_EQ(managed_writes(), 2);
  EXPECT_EQ(dir.managed_paths(), (Paths{"a.idx", "meta.json"}));

  // A clone shares the list.
  auto clone = dir.box_clone();
  // The cast holds because box_clone() builds a ManagedDirectory behind the Directory pointer.
  write_footed(static_cast<const ManagedDirectory&>(*clone), "b.pos", "y");
  EXPECT_EQ(dir.managed_paths(), (Paths{"a.idx", "b.pos", "meta.json"}));

  // Reopening reads the same list back.
  ManagedDirectory reopened = wrapped();
  EXPECT_EQ(reopened.managed_paths(), (Paths{"a.idx", "b.pos", "meta.json"}));
  EXPECT_THAT(dir.debug(), ::testing::StartsWith(
                               "ManagedDirectory { directory: FaultyDirectory(MmapDirectory("));
  EXPECT_THAT(dir.debug(),
              ::testing::EndsWith("meta_informations: MetaInformation { managed_paths: {\"a.idx\", "
                                  "\"b.pos\", \"meta.json\"} } }"));
}

TEST_F(ManagedDirectoryTest, ReadsTheStoredList) {
  struct Case {
    std::string content;
    Paths expected;
  };
  const Case cases[] = {
      {"[]\n", {}},
      {" [ \"a\" ,\n \"a\", \"b\\u0041\" ] \n\t", {"a", "bA"}},
      {"[\"caf\xC3\xA9\", \"bad\xFF\"]", {"caf\xC3\xA9", "bad\xEF\xBF\xBD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(tmp_ / ".managed.json", c.content);
    auto dir = wrap();
    ASSERT_THAT(dir, IsOk());
    EXPECT_EQ(dir->managed_paths(), c.expected);
  }
}

TEST_F(ManagedDirectoryTest, RefusesAListThatIsNotAnArrayOfStrings) {
  struct Case {
    std::string content;
    std::string json_error;
  };
  // Columns count from 1 and include the last byte read. The 1 on the second line is reported at
  // column 2, because the parser reads the following bracket to find the number's end; the lone 5
  // has nothing after it and stays at column 1. A nested array is refused at its opening bracket.
  const Case cases[] = {
      {"{}", "Error(\"invalid type: map, expected a sequence\", line: 1, column: 1)"},
      {"5", "Error(\"invalid type: integer `5`, expected a sequence\", line: 1, column: 1)"},
      {"[\"a\",\n1]",
       "Error(\"invalid type: integer `1`, expected a string\", line: 2, column: 2)"},
      {"[[\"a\"]]", "Error(\"invalid type: sequence, expected a string\", line: 1, column: 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(tmp_ / ".managed.json", c.content);
    // The odd ". .'" at the end is expected: read_managed_paths() appends ". " to the parser's
    // message, and the outer error text adds its own point and quote.
    EXPECT_THAT(wrap(), IsErrWithText("Data corrupted: 'Data corruption (in file "
                                      "`\".managed.json\"`): Managed file cannot be "
                                      "deserialized: " +
                                      c.json_error + ". .'"));
  }
  // An existing but empty file counts as corruption, whereas a missing one means that nothing is
  // managed yet. For these inputs just the kind of error is pinned, not its wording.
  for (const char* content : {"", "[", "[\"a\"] x", "[\"a\",]", "null"}) {
    SCOPED_TRACE(content);
    write_file(tmp_ / ".managed.json", content);
    auto r = wrap();
    ASSERT_TRUE(r.is_err());
    EXPECT_TRUE(r.error().is<KestrixError::DataCorruption>());
  }
}

TEST_F(ManagedDirectoryTest, ReadsCheckAndCutTheFooter) {
  ManagedDirectory dir = wrapped();
  write_footed(dir, "seg.term", "dictionary");
  auto raw = mmap()->open_read("seg.term");
  ASSERT_THAT(raw, IsOk());
  // Read without the managed layer, the file is longer than the 10 bytes of "dictionary" because
  // the footer is still attached.
  EXPECT_GT(raw->len(), 10u + 77u);

  auto body = dir.open_read("seg.term");
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ(text_of(body->read_bytes()->as_span()), "dictionary");
  auto handle = dir.get_file_handle("seg.term");
  ASSERT_THAT(handle, IsOk());
  // get_file_handle() goes through open_read(), so the length it reports is that of the body
  // alone.
  EXPECT_EQ(handle.value()->len(), 10u);

  // The inner directory's error passes through unchanged and names the full path. The error for
  // "short" below is made in the managed layer from a failed footer extraction, so it carries the
  // path just as the caller gave it.
  EXPECT_THAT(dir.open_read("missing"),
              IsErrWithDebug("FileDoesNotExist(" +
                             kx::quote_path(fs::canonical(tmp_.path()) / "missing") + ")"));
  write_file(tmp_ / "short", "abc");
  EXPECT_THAT(dir.open_read("short"),
              IsErrWithDebug("IoError { io_error: Custom { kind: UnexpectedEof, error: \"File "
                             "corrupted. The file is smaller than 4 bytes (len=3).\" }, filepath: "
                             "\"short\" }"));

  // A footer with no body before it is enough here: open_read() checks the version but does not
  // compare the checksum, which is left to verify_checksum(). The last version field, 8, is the
  // one reported against the library's 7.
  const Bytes future_footer = Footer{Version{0, 40, 0, 8}, 0}.to_bytes();
  kx::testkit::write_file(tmp_ / "future", future_footer);
  auto future = dir.open_read("future");
  ASSERT_TRUE(future.is_err());
  EXPECT_THAT(future.error().debug(), ::testing::StartsWith("IncompatibleIndex(Library version: 7, "
                                                            "index version: 8."));
}

TEST_F(ManagedDirectoryTest, CompositeFilesRoundTripThroughTheFooter) {
  // The composite layout sits inside the body, so its reader must get the slice with the footer
  // already cut off; otherwise it would look for its own data at the wrong end.
  ManagedDirectory dir = wrapped();
  {
    auto w = dir.open_write("seg.idx");
    ASSERT_THAT(w, IsOk());
    CompositeWrite<> composite(std::move(w).value());
    ASSERT_THAT(composite.start_section(0).write_all(std::string_view("field zero")), IsOk());
    // Section 1 is skipped on purpose: opening it later must give no value, not an empty section.
    ASSERT_THAT(composite.start_section(2).write_all(std::string_view("field two")), IsOk());
    ASSERT_THAT(std::move(composite).close(), IsOk());
  }
  auto body = dir.open_read("seg.idx");
  ASSERT_THAT(body, IsOk());
  auto file = CompositeFile::open(body.value());
  ASSERT_THAT(file, IsOk());
  EXPECT_EQ(text_of(file->open_read(0)->read_bytes()->as_span()), "field zero");
  EXPECT_EQ(text_of(file->open_read(2)->read_bytes()->as_span()), "field two");
  EXPECT_FALSE(file->open_read(1).has_value());
}

TEST_F(ManagedDirectoryTest, FailedRegistrationFailsTheWrite) {
  ManagedDirectory dir = wrapped();
  // The fault has to persist, since two separate writes below each try to save the list.
  faulty_.inject({.op = FaultOp::Write,
                  .and_later = true,
                  .path = MANAGED_FILEPATH,
                  .error = kx::IoError(kx::IoErrorKind::StorageFull, "no space left")});
  // Registration comes before the inner open, so a list that cannot be saved leaves no file behind
  // that nobody tracks. The error names the file asked for, not ".managed.json".
  EXPECT_THAT(dir.open_write("seg.store"),
              IsErrWithDebug("IoError { io_error: Custom { kind: StorageFull, error: \"no space "
                             "left\" }, filepath: \"seg.store\" }"));
  EXPECT_FALSE(fs::exists(tmp_ / "seg.store"));
  EXPECT_THAT(dir.atomic_write("meta.json", std::string_view("{}")),
              IsErrWithText("no space left"));
  EXPECT_FALSE(fs::exists(tmp_ / "meta.json"));

  faulty_.clear_faults();
  // Both failed paths were taken out of memory again, which keeps the list equal to the one on
  // disk.
  EXPECT_TRUE(dir.managed_paths().empty());
  // With the faults cleared, this refusal comes from write_managed_paths(), which checks every
  // path for valid UTF-8 before any text is written.
  EXPECT_THAT(dir.open_write("bad\xFF"),
              IsErrWithDebug("IoError { io_error: Custom { kind: InvalidData, error: \"path "
                             "contains invalid UTF-8 characters\" }, filepath: \"bad\\x{ff}\" }"));
  EXPECT_FALSE(fs::exists(tmp_ / "bad\xFF"));
  // The refused path is not kept: later registrations still save the list.
  write_footed(dir, "good", "g");
  EXPECT_EQ(managed_json(), "[\"good\"]\n");
}

// Four threads register 25 names each through their own clones, which share one list and its
// mutex. Insertion and saving happen under the same writer lock; if the save were outside it, an
// older list could overwrite a newer one and lose names.
TEST_F(ManagedDirectoryTest, ConcurrentRegistrationsAllReachTheList) {
  ManagedDirectory dir = wrapped();
  Paths expected;
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 25; ++i) expected.insert("t" + std::to_string(t) + "-" + std::to_string(i));
  }
  {
    // The threads join when this block ends, so the checks after it see the finished list.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // The thread number is captured by value because the loop variable changes while the thread
      // runs.
      threads.emplace_back([&, t] {
        auto clone = dir.box_clone();
        for (int i = 0; i < 25; ++i) {
          auto w = clone->open_write("t" + std::to_string(t) + "-" + std::to_string(i));
          EXPECT_THAT(w, IsOk());
          if (w.is_ok()) {
            EXPECT_THAT(w->terminate(), IsOk());
          }
        }
      });
    }
  }
  EXPECT_EQ(dir.managed_paths(), expected);
  // Wrapping again compares the list on disk, where a lost save would show even if memory were
  // right.
  EXPECT_EQ(wrapped().managed_paths(), expected);
  // Of the 100 registrations, just the one that brought the list to a single entry syncs the
  // folder.
  EXPECT_EQ(folder_syncs(), 1);
}

TEST_F(ManagedDirectoryTest, ExistingFileStaysListedAndIsCollectedLater) {
  write_file(tmp_ / "seg.fast", "stale");
  ManagedDirectory dir = wrapped();
  // The path is registered before the inner open finds the file in the way, and that failure does
  // not undo the registration. The leftover therefore becomes collectable, although wrapping alone
  // had not listed it.
  EXPECT_THAT(dir.open_write("seg.fast"), IsErrWithDebug("FileAlreadyExists(\"seg.fast\")"));
  EXPECT_EQ(dir.managed_paths(), Paths{"seg.fast"});
  auto gc = dir.garbage_collect([] { return Paths{}; });
  ASSERT_THAT(gc, IsOk());
  EXPECT_THAT(gc->deleted_files, ElementsAre("seg.fast"));
  EXPECT_FALSE(fs::exists(tmp_ / "seg.fast"));
}

TEST_F(ManagedDirectoryTest, GarbageCollectionDeletesExactlyTheDeadManagedFiles) {
  ManagedDirectory dir = wrapped();
  for (const char* name : {"s1.idx", "s1.term", "s2.idx", "s2.store.temp", "s3.del"}) {
    write_footed(dir, name, name);
  }
  ASSERT_THAT(dir.atomic_write("meta.json", std::string_view("{}")), IsOk());
  write_file(tmp_ / "unmanaged.txt", "mine");
  // Held throughout the collection to show that garbage_collect() does not need this lock itself:
  // a writer can collect while it owns the index. It also leaves a lock file that must survive.
  auto writer_lock = dir.acquire_lock(INDEX_WRITER_LOCK);
  ASSERT_THAT(writer_lock, IsOk());
  // Deleting directly does not touch the list, so the entry stays until a collection finds the
  // file missing and drops it.
  ASSERT_THAT(dir.delete_file("s3.del"), IsOk());  // already gone: counts as deleted
  EXPECT_TRUE(dir.managed_paths().count("s3.del") > 0);

  bool called = false;
  auto gc = dir.garbage_collect([&] {
    called = true;
    return Paths{"s1.idx", "s1.term", "s2.store.temp", "meta.json"};
  });
  ASSERT_THAT(gc, IsOk());
  EXPECT_TRUE(called);
  EXPECT_THAT(gc->deleted_files, UnorderedElementsAre("s2.idx", "s3.del"));
  EXPECT_TRUE(gc->failed_to_delete_files.empty());
  EXPECT_EQ(dir.managed_paths(), (Paths{"meta.json", "s1.idx", "s1.term", "s2.store.temp"}));
  EXPECT_EQ(managed_json(), "[\"meta.json\",\"s1.idx\",\"s1.term\",\"s2.store.temp\"]\n");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp_.path())) left.insert(e.path().filename());
  // Both lock files remain, and so does "unmanaged.txt": a collection looks at the list, not at
  // the folder, so a file that was never registered is out of its reach.
  EXPECT_EQ(left, (std::set<std::string>{".kestrix-meta.lock", ".kestrix-writer.lock",
                                         ".managed.json", "meta.json", "s1.idx", "s1.term",
                                         "s2.store.temp", "unmanaged.txt"}));

  // Once the temporary store is no longer living, the next collection takes it.
  gc = dir.garbage_collect([] { return Paths{"s1.idx", "s1.term", "meta.json"}; });
  ASSERT_THAT(gc, IsOk());
  EXPECT_THAT(gc->deleted_files, ElementsAre("s2.store.temp"));
}

TEST_F(ManagedDirectoryTest, CollectionWithNothingToDeleteWritesNothing) {
  ManagedDirectory dir = wrapped();
  write_footed(dir, "a", "a");
  // Taken after the setup write, which itself saved the list and synced the folder; the collection
  // must add nothing to either count.
  const int writes = managed_writes();
  const int syncs = folder_syncs();
  auto gc = dir.garbage_collect([] { return Paths{"a"}; });
  ASSERT_THAT(gc, IsOk());
  EXPECT_TRUE(gc->deleted_files.empty());
  EXPECT_EQ(managed_writes(), writes);
  EXPECT_EQ(folder_syncs(), syncs);
}

TEST_F(ManagedDirectoryTest, MetaFileSurvivesEvenWhenNotListedAsLiving) {
  ManagedDirectory dir = wrapped();
  ASSERT_THAT(dir.atomic_write("meta.json", std::string_view("{}")), IsOk());
  // The empty living set would condemn "meta.json", which is managed and has a plain name; the
  // explicit comparison with META_FILEPATH is what spares it.
  auto gc = dir.garbage_collect([] { return Paths{}; });
  ASSERT_THAT(gc, IsOk());
  EXPECT_TRUE(gc->deleted_files.empty());
  EXPECT_TRUE(fs::exists(tmp_ / "meta.json"));
}

TEST_F(ManagedDirectoryTest, FailedDeletionsAreListedAndTriedAgain) {
  ManagedDirectory dir = wrapped();
  write_footed(dir, "keep-trying", "x");
  write_footed(dir, "goes", "y");
  // Bound to one path, so the other deletion goes through and both outcomes meet in one
  // collection.
  faulty_.inject({.op = FaultOp::Delete,
                  .and_later = true,
                  .path = "keep-trying",
                  .error = kx::IoError(kx::IoErrorKind::PermissionDenied, "denied")});
  auto gc = dir.garbage_collect([] { return Paths{}; });
  // A file that cannot be deleted does not fail the collection. It is reported, and its entry
  // stays in the list so that a later run can try again.
  ASSERT_THAT(gc, IsOk());
  EXPECT_THAT(gc->deleted_files, ElementsAre("goes"));
  EXPECT_THAT(gc->failed_to_delete_files, ElementsAre("keep-trying"));
  EXPECT_EQ(dir.managed_paths(), Paths{"keep-trying"});
  faulty_.clear_faults();
  gc = dir.garbage_collect([] { return Paths{}; });
  ASSERT_THAT(gc, IsOk());
  EXPECT_THAT(gc->deleted_files, ElementsAre("keep-trying"));
  // An emptied list is saved as an empty array; the file itself is not removed.
  EXPECT_EQ(managed_json(), "[]\n");
}

TEST_F(ManagedDirectoryTest, NeverDeletesWhatIsNotAPlainFileName) {
  TempDir outside;
  write_file(outside / "precious", "keep me");
  fs::create_directory(tmp_ / "sub");
  write_file(tmp_ / "sub" / "x", "nested");
  write_file(tmp_ / "dead", "dead");
  // Eight entries, seven of them not plain: an absolute path, two with a slash, the two dot names,
  // the empty name and one with a NUL byte, which JSON can carry as an escape. "dead" is the
  // control that shows the collection did run.
  const std::string edited = "[\"" + (outside / "precious").string() +
                             "\",\"../precious\",\"sub/x\",\".\",\"..\",\"\",\"a\\u0000b\","
                             "\"dead\"]";
  write_file(tmp_ / ".managed.json", edited);

  std::mutex mutex;
  std::vector<std::string> warnings;
  kx::log::set_filter(
      [](kx::log::Level level, std::string_view) { return level <= kx::log::Level::Warn; });
  // The sink must be in place before wrapping, since wrap() gives the warnings. It refers to local
  // variables, so it is put back before they go out of scope.
  auto previous = kx::log::set_sink([&](kx::log::Level, std::string_view, std::string_view m) {
    std::lock_guard lock(mutex);
    warnings.emplace_back(m);
  });
  ManagedDirectory dir = wrapped();
  kx::log::set_sink(previous);
  kx::log::set_filter(nullptr);
  // One warning for each entry that is not a plain name; "dead" gives none.
  EXPECT_EQ(warnings.size(), 7u);
  EXPECT_THAT(warnings,
              ::testing::Contains("\"../precious\" in \".managed.json\" is not a plain file name; "
                                  "garbage collection will never delete it"));

  auto gc = dir.garbage_collect([] { return Paths{}; });
  ASSERT_THAT(gc, IsOk());
  EXPECT_THAT(gc->deleted_files, ElementsAre("dead"));
  EXPECT_TRUE(fs::exists(outside / "precious"));
  EXPECT_TRUE(fs::exists(tmp_ / "sub" / "x"));
  EXPECT_TRUE(fs::exists(tmp_.path()));
  // The other entries stay as they were.
  EXPECT_EQ(dir.managed_paths().size(), 7u);
}

TEST_F(ManagedDirectoryTest, NeverDeletesPathsThatBeginWithAPoint) {
  // Such paths are never managed; a damaged or edited list that names them
  // must not make a collection delete a held lock file or the list itself.
  write_file(tmp_ / ".managed.json",
             "[\".kestrix-writer.lock\",\".kestrix-meta.lock\",\".managed.json\",\".tmpAbCdEf\","
             "\"dead\"]");
  write_file(tmp_ / ".tmpAbCdEf", "someone's temporary file");
  write_file(tmp_ / "dead", "dead");
  // These names hold no slash and count as plain, so is_plain_file_name() would let them through;
  // the separate test for a leading point protects them.
  ManagedDirectory dir = wrapped();
  auto writer_lock = dir.acquire_lock(INDEX_WRITER_LOCK);
  ASSERT_THAT(writer_lock, IsOk());

  auto gc = dir.garbage_collect([] { return Paths{}; });
  ASSERT_THAT(gc, IsOk());
  EXPECT_THAT(gc->deleted_files, ElementsAre("dead"));
  EXPECT_TRUE(gc->failed_to_delete_files.empty());
  EXPECT_TRUE(fs::exists(tmp_ / ".kestrix-writer.lock"));
  EXPECT_TRUE(fs::exists(tmp_ / ".kestrix-meta.lock"));
  EXPECT_TRUE(fs::exists(tmp_ / ".tmpAbCdEf"));
  // The existing lock file is not proof enough. Had the collection removed it, a second holder
  // could lock a fresh file of the same name, so the lock is tried again and must still be busy.
  EXPECT_THAT(dir.box_clone()->acquire_lock(INDEX_WRITER_LOCK), IsErrWithDebug("LockBusy"));
}

TEST(PlainFileNameTest, AcceptsOnlyNamesOfTheRoot) {
  // "..." is an ordinary name, as just "." and ".." are special. ".managed.json" is plain too;
  // what keeps it from being collected is its leading point.
  for (const char* name : {"a", "seg.idx", ".managed.json", "...", "a b", "caf\xC3\xA9"}) {
    EXPECT_TRUE(is_plain_file_name(name)) << name;
  }
  // Built as std::string with a length of 3 for the last name, because a C string would end at the
  // NUL and test "a" instead.
  for (const std::string& name :
       {std::string(""), std::string("."), std::string(".."), std::string("/etc/passwd"),
        std::string("a/b"), std::string("a/"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_plain_file_name(name)) << name;
  }
}

TEST_F(ManagedDirectoryTest, CollectionDecidesUnderMetaLockAndDeletesAfterIt) {
  ManagedDirectory dir = wrapped();
  write_footed(dir, "dead", "x");
  auto held = dir.acquire_lock(META_LOCK);
  ASSERT_THAT(held, IsOk());
  // Kept in an optional so that reset() can release the lock at a chosen moment, while the
  // collector is waiting for it.
  std::optional<DirectoryLock> guard = std::move(held).value();

  // While the collection deletes, META_LOCK is free again.
  std::atomic<bool> lock_free_while_deleting{false};
  auto other = mmap();
  // Runs on the collector's thread during each deletion and tries the lock from a separate
  // directory object; the lock it gets is dropped at once. The results are atomic because this
  // thread reads them.
  faulty_.on_operation([&](FaultOp op, const fs::path&) {
    if (op == FaultOp::Delete) {
      lock_free_while_deleting = other->acquire_lock(Lock{".kestrix-meta.lock", false}).is_ok();
    }
  });
  std::atomic<bool> asked{false};
  std::jthread collector([&] {
    auto gc = dir.garbage_collect([&] {
      asked = true;
      return Paths{};
    });
    EXPECT_THAT(gc, IsOk());
  });
  // Waits until the collector is really blocked on the lock. Without this, the next check could
  // pass merely because the thread had not started yet.
  ASSERT_TRUE(testutil::await_blocked_flock_waiter(tmp_ / ".kestrix-meta.lock"));
  EXPECT_FALSE(asked);
  guard.reset();
  // Joining first means the deletions are over before the results are read and the hook is
  // removed.
  collector.join();
  EXPECT_TRUE(asked);
  // faulty_ outlives this test body, so a hook that refers to its local variables must not stay
  // installed.
  faulty_.on_operation(nullptr);
  EXPECT_TRUE(lock_free_while_deleting);
  EXPECT_FALSE(fs::exists(tmp_ / "dead"));
}

TEST_F(ManagedDirectoryTest, CollectionFailsWithoutItsLock) {
  ManagedDirectory dir = wrapped();
  write_footed(dir, "a", "x");
  // With the folder gone the lock file cannot be created, so the collection fails before it asks
  // for the living files or deletes anything. The "None" that ends the message stands for the text
  // a lock failure does not have here.
  fs::remove_all(tmp_.path());
  auto gc = dir.garbage_collect([] { return Paths{}; });
  ASSERT_TRUE(gc.is_err());
  EXPECT_THAT(gc.error().to_string(),
              ::testing::MatchesRegex("Failed to acquire Lockfile: IoError\\(Os \\{ code: 2, "
                                      "kind: NotFound, .*\\}\\)\\. None"));
}

TEST_F(ManagedDirectoryTest, ForwardsWatchAndLocks) {
  ManagedDirectory dir = wrapped();
  auto first = dir.acquire_lock(INDEX_WRITER_LOCK);
  ASSERT_THAT(first, IsOk());
  // The clone is refused because both forward to the same folder's lock, so cloning a directory
  // does not get round a held lock.
  EXPECT_THAT(dir.box_clone()->acquire_lock(INDEX_WRITER_LOCK), IsErrWithDebug("LockBusy"));
  EXPECT_THAT(dir.exists(".kestrix-writer.lock"), IsOkAndEq(true));
  // Taking a lock creates a file in the folder, but acquire_lock() goes straight to the inner
  // directory and registers nothing.
  EXPECT_TRUE(dir.managed_paths().empty());
}

}  // namespace
}  // namespace kestrix::directory
