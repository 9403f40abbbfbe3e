// labels: threaded
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrix/directory/faulty_directory_testing.h"
#include "kestrix/directory/footer.h"
#include "kestrix/directory/mmap_directory.h"
#include "kx/testkit/damage.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"
#include "kx/thread.h"

namespace kestrix::directory::testutil {
namespace {

namespace fs = std::filesystem;
using kx::testkit::IsErrWithDebug;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using kx::testkit::TempDir;

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

const std::string NO_SPACE = "No space left on device (os error 28)";
const std::string IO_ERROR = "Input/output error (os error 5)";
const std::string CRASHED = "simulated crash";

// The error's text, or "ok".
template <class R>
std::string text_of(const R& r) {
  return r.is_ok() ? "ok" : kx::testkit::error_text(r.error());
}

class FaultyDirectoryTest : public ::testing::Test {
 protected:
  // The names in the folder, as a plain listing sees them.
  std::set<std::string> listing() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp_.path())) {
      names.insert(entry.path().filename());
    }
    return names;
  }

  // The file's bytes through a fresh memory-mapped directory.
  kx::Result<std::vector<uint8_t>, OpenReadError> read(const fs::path& path) const {
    auto opened = MmapDirectory::open(tmp_.path());
    EXPECT_THAT(opened, IsOk());
    return opened->atomic_read(path);
  }

  // A file through the footer proxy, as the managed directory writes them.
  static kx::IoResult<void> write_footed(const Directory& dir, const fs::path& path,
                                         std::string_view body) {
    auto w = dir.open_write(path);
    if (w.is_err()) return kx::Err(kx::IoError(kx::IoErrorKind::Other, w.error().to_string()));
    FooterProxy proxy(std::make_unique<WritePtr>(std::move(w).value()));
    KX_TRY(proxy.write_all(body));
    return proxy.terminate_ref();
  }

  // The body of a file written by write_footed, or the error met on the way.
  static std::string footed_body(const Directory& dir, const fs::path& path) {
    auto file = dir.open_read(path);
    if (file.is_err()) return "open_read: " + kx::testkit::error_text(file.error());
    auto extracted = Footer::extract(file.value());
    if (extracted.is_err()) return "extract: " + kx::testkit::error_text(extracted.error());
    const auto body = extracted->second.read_bytes();
    if (body.is_err()) return "read_bytes: " + kx::testkit::error_text(body.error());
    return std::string(body->as_span().begin(), body->as_span().end());
  }

  TempDir tmp_;
};

TEST_F(FaultyDirectoryTest, FailsTheNthWriteOnceOrFromThenOn) {
  for (const bool and_later : {false, true}) {
    SCOPED_TRACE(and_later);
    TempDir tmp;
    FaultyDirectory dir(tmp.path());
    auto w = dir.open_write("seg");
    ASSERT_THAT(w, IsOk());
    ASSERT_THAT(w->write_all(std::string_view("one")), IsOk());
    ASSERT_THAT(w->flush(), IsOk());
    dir.inject({.op = FaultOp::Write, .nth = 2, .and_later = and_later});
    const std::vector<std::string> parts = {"two", "three", "four", "five"};
    std::vector<bool> failed;
    for (const std::string& part : parts) {
      ASSERT_THAT(w->write_all(part), IsOk());  // buffered
      auto flushed = w->flush();
      failed.push_back(flushed.is_err());
      if (flushed.is_err()) {
        EXPECT_EQ(flushed.error().kind(), kx::IoErrorKind::StorageFull);
        EXPECT_EQ(flushed.error().to_string(), NO_SPACE);
      }
    }
    EXPECT_EQ(failed, (std::vector<bool>{false, true, and_later, and_later}));
    EXPECT_EQ(dir.count(FaultOp::Write), 5u);
    EXPECT_EQ(dir.count(FaultOp::Write, "seg"), 5u);
    EXPECT_EQ(dir.count(FaultOp::Write, "other"), 0u);
    // A failed write keeps its bytes buffered; the next successful one writes them.
    dir.clear_faults();
    ASSERT_THAT(w->terminate(), IsOk());
    EXPECT_THAT(dir.atomic_read("seg"), IsOkAndEq(bytes_of("onetwothreefourfive")));
  }
}

TEST_F(FaultyDirectoryTest, FailsTheStepsOfAnAtomicWrite) {
  struct Case {
    Fault fault;
    std::string error;
    std::string content_after;  // of "meta.json", first written as "v1"
  };
  const Case cases[] = {
      {{.op = FaultOp::Write}, NO_SPACE, "v1"},
      {{.op = FaultOp::Sync}, IO_ERROR, "v1"},
      {{.op = FaultOp::Rename}, IO_ERROR, "v1"},
      // The folder sync after the rename: the new content is in place, not durable.
      {{.op = FaultOp::Sync, .nth = 2}, IO_ERROR, "v2"},
      {{.op = FaultOp::Rename, .error = kx::IoError(kx::IoErrorKind::PermissionDenied, "denied")},
       "denied",
       "v1"},
      // Faults on other paths leave this one alone.
      {{.op = FaultOp::Rename, .path = "other.json"}, "", "v2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir tmp;
    FaultyDirectory dir(tmp.path());
    ASSERT_THAT(dir.atomic_write("meta.json", std::string_view("v1")), IsOk());
    dir.inject(c.fault);
    auto written = dir.atomic_write("meta.json", std::string_view("v2"));
    if (c.error.empty()) {
      EXPECT_THAT(written, IsOk());
    } else {
      EXPECT_THAT(written, IsErrWithText(c.error));
    }
    EXPECT_THAT(dir.atomic_read("meta.json"), IsOkAndEq(bytes_of(c.content_after)));
    // No temporary file is left behind.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
      names.insert(entry.path().filename());
    }
    EXPECT_EQ(names, std::set<std::string>{"meta.json"});
    // The fault fired once: the next write goes through.
    EXPECT_THAT(dir.atomic_write("meta.json", std::string_view("v3")), IsOk());
    EXPECT_EQ(dir.count(FaultOp::Write, "meta.json"), 3u);
  }
}

TEST_F(FaultyDirectoryTest, FailsSyncsAndDeletions) {
  FaultyDirectory dir(tmp_.path());
  auto w = dir.open_write("seg");
  ASSERT_THAT(w, IsOk());
  ASSERT_THAT(w->write_all(std::string_view("data")), IsOk());
  dir.inject({.op = FaultOp::Sync});
  EXPECT_THAT(w->terminate(), IsErrWithText(IO_ERROR));

  dir.inject({.op = FaultOp::SyncDirectory});
  EXPECT_THAT(dir.sync_directory(), IsErrWithText(IO_ERROR));
  EXPECT_THAT(dir.sync_directory(), IsOk());
  EXPECT_EQ(dir.count(FaultOp::SyncDirectory), 2u);
  EXPECT_EQ(dir.count(FaultOp::SyncDirectory, ""), 2u);

  dir.inject({.op = FaultOp::Delete,
              .and_later = true,
              .path = "seg",
              .error = kx::IoError(kx::IoErrorKind::PermissionDenied, "denied")});
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(dir.delete_file("seg"),
                IsErrWithDebug("IoError { io_error: Custom { kind: PermissionDenied, error: "
                               "\"denied\" }, filepath: \"seg\" }"));
  }
  EXPECT_TRUE(fs::exists(tmp_ / "seg"));
  dir.clear_faults();
  EXPECT_THAT(dir.delete_file("seg"), IsOk());
  EXPECT_FALSE(fs::exists(tmp_ / "seg"));
}

TEST_F(FaultyDirectoryTest, HookSeesEveryOperationInOrder) {
  FaultyDirectory dir(tmp_.path());
  std::vector<std::pair<FaultOp, fs::path>> seen;
  dir.on_operation([&](FaultOp op, const fs::path& path) { seen.emplace_back(op, path); });
  ASSERT_THAT(dir.atomic_write("meta.json", std::string_view("{}")), IsOk());
  ASSERT_THAT(write_footed(dir, "seg", "body"), IsOk());
  ASSERT_THAT(dir.sync_directory(), IsOk());
  ASSERT_THAT(dir.delete_file("seg"), IsOk());
  dir.on_operation(nullptr);
  const std::vector<std::pair<FaultOp, fs::path>> expected = {
      {FaultOp::Write, "meta.json"}, {FaultOp::Sync, "meta.json"}, {FaultOp::Rename, "meta.json"},
      {FaultOp::Sync, "meta.json"},  {FaultOp::Write, "seg"},      {FaultOp::Sync, "seg"},
      {FaultOp::SyncDirectory, ""},  {FaultOp::Delete, "seg"}};
  EXPECT_EQ(seen, expected);
}

TEST_F(FaultyDirectoryTest, CrashKeepsOnlySyncedDataUnderDurableNames) {
  kx::testkit::write_file(tmp_ / "before", bytes_of("was there"));
  FaultyDirectory dir(tmp_.path());

  // Synced and named durably (atomic_write syncs the folder): survives.
  ASSERT_THAT(write_footed(dir, "durable.idx", "kept body"), IsOk());
  ASSERT_THAT(dir.atomic_write("meta.json", std::string_view("v1")), IsOk());
  // Named durably but never synced: the name stays, the data does not.
  auto open = dir.open_write("unsynced.idx");
  ASSERT_THAT(open, IsOk());
  ASSERT_THAT(dir.sync_directory(), IsOk());
  ASSERT_THAT(open->write_all(std::string_view("never synced")), IsOk());
  ASSERT_THAT(open->flush(), IsOk());
  ASSERT_THAT(dir.atomic_write("meta.json", std::string_view("v2")), IsOk());
  // From here on no folder sync: a synced file whose name is lost, and a
  // removal that is undone.
  ASSERT_THAT(write_footed(dir, "unnamed.idx", "lost body"), IsOk());
  ASSERT_THAT(dir.delete_file("before"), IsOk());
  // The process dies just before the next write of "meta.json".
  dir.inject({.op = FaultOp::Write, .path = "meta.json", .crash = true});
  EXPECT_THAT(dir.atomic_write("meta.json", std::string_view("v3")), IsErrWithText(CRASHED));
  EXPECT_TRUE(dir.has_crashed());

  // Everything of the crashed process now fails and changes nothing.
  EXPECT_THAT(open->write_all(std::string_view("x")), IsOk());  // buffered
  EXPECT_THAT(open->flush(), IsErrWithText(CRASHED));
  EXPECT_THAT(dir.atomic_write("meta.json", std::string_view("v4")), IsErrWithText(CRASHED));
  EXPECT_THAT(text_of(dir.delete_file("durable.idx")), ::testing::HasSubstr(CRASHED));
  EXPECT_THAT(text_of(dir.box_clone()->open_read("durable.idx")), ::testing::HasSubstr(CRASHED));

  EXPECT_EQ(listing(),
            (std::set<std::string>{"before", "durable.idx", "meta.json", "unsynced.idx"}));
  EXPECT_THAT(read("before"), IsOkAndEq(bytes_of("was there")));
  EXPECT_THAT(read("meta.json"), IsOkAndEq(bytes_of("v2")));
  EXPECT_THAT(read("unsynced.idx"), IsOkAndEq(Bytes{}));

  FaultyDirectory next = dir.reopen();
  EXPECT_FALSE(next.has_crashed());
  EXPECT_EQ(footed_body(next, "durable.idx"), "kept body");
  auto unsynced = next.open_read("unsynced.idx");
  ASSERT_THAT(unsynced, IsOk());
  EXPECT_THAT(Footer::extract(unsynced.value()),
              IsErrWithText("File corrupted. The file is smaller than 4 bytes (len=0)."));
  EXPECT_THAT(next.atomic_write("meta.json", std::string_view("v5")), IsOk());
  EXPECT_THAT(read("meta.json"), IsOkAndEq(bytes_of("v5")));
}

TEST_F(FaultyDirectoryTest, CrashRestoresWhatARemovalOrReplacementHid) {
  FaultyDirectory dir(tmp_.path());
  ASSERT_THAT(write_footed(dir, "a", "first a"), IsOk());
  ASSERT_THAT(dir.atomic_write("meta.json", std::string_view("v1")), IsOk());
  ASSERT_THAT(dir.delete_file("a"), IsOk());
  // Written again under the same name, synced, but the name is not durable.
  ASSERT_THAT(write_footed(dir, "a", "second a"), IsOk());
  // The rename of v2 happens; its folder sync crashes.
  dir.inject({.op = FaultOp::Sync, .nth = 2, .path = "meta.json", .crash = true});
  EXPECT_THAT(dir.atomic_write("meta.json", std::string_view("v2")), IsErrWithText(CRASHED));
  EXPECT_EQ(listing(), (std::set<std::string>{"a", "meta.json"}));
  EXPECT_THAT(read("meta.json"), IsOkAndEq(bytes_of("v1")));
  FaultyDirectory next = dir.reopen();
  EXPECT_EQ(footed_body(next, "a"), "first a");
  // A removal that a folder sync made durable stays through the next crash.
  ASSERT_THAT(next.delete_file("a"), IsOk());
  ASSERT_THAT(next.sync_directory(), IsOk());
  next.crash();
  EXPECT_EQ(listing(), std::set<std::string>{"meta.json"});
}

TEST_F(FaultyDirectoryTest, CrashReleasesLocksAndAHookMayCrash) {
  FaultyDirectory dir(tmp_.path());
  auto lock = dir.acquire_lock(INDEX_WRITER_LOCK);
  ASSERT_THAT(lock, IsOk());
  EXPECT_THAT(dir.box_clone()->acquire_lock(INDEX_WRITER_LOCK), IsErrWithDebug("LockBusy"));
  // A killed process: the hook crashes the directory just before the deletion.
  ASSERT_THAT(dir.atomic_write("meta.json", std::string_view("v1")), IsOk());
  dir.on_operation([&](FaultOp op, const fs::path&) {
    if (op == FaultOp::Delete) dir.crash();
  });
  EXPECT_THAT(text_of(dir.delete_file("meta.json")), ::testing::HasSubstr(CRASHED));
  dir.on_operation(nullptr);
  EXPECT_TRUE(fs::exists(tmp_ / "meta.json"));

  FaultyDirectory next = dir.reopen();
  EXPECT_THAT(next.acquire_lock(INDEX_WRITER_LOCK), IsOk());
  EXPECT_THAT(text_of(dir.acquire_lock(INDEX_WRITER_LOCK)), ::testing::HasSubstr(CRASHED));
  EXPECT_THAT(next.atomic_read("meta.json"), IsOkAndEq(bytes_of("v1")));
  // Counters outlive the crash; the deletion died before it was counted.
  EXPECT_EQ(next.count(FaultOp::Write, "meta.json"), 1u);
  EXPECT_EQ(next.count(FaultOp::Delete), 0u);
}

// A killed process leaves what reached the folder, synced or not; the power
// loss that may follow still takes what was never synced.
TEST_F(FaultyDirectoryTest, KillKeepsWhatReachedTheFolder) {
  FaultyDirectory dir(tmp_.path());
  ASSERT_THAT(dir.atomic_write("meta.json", std::string_view("v1")), IsOk());
  auto lock = dir.acquire_lock(INDEX_WRITER_LOCK);
  ASSERT_THAT(lock, IsOk());
  auto open = dir.open_write("unsynced.idx");
  ASSERT_THAT(open, IsOk());
  ASSERT_THAT(open->write_all(std::string_view("reached")), IsOk());
  ASSERT_THAT(open->flush(), IsOk());
  ASSERT_THAT(open->write_all(std::string_view(" buffered")), IsOk());
  ASSERT_THAT(dir.delete_file("meta.json"), IsOk());
  dir.inject({.op = FaultOp::Write});

  dir.kill();
  EXPECT_TRUE(dir.has_crashed());
  EXPECT_THAT(open->flush(), IsErrWithText(CRASHED));
  EXPECT_THAT(dir.atomic_write("meta.json", std::string_view("v2")), IsErrWithText(CRASHED));
  EXPECT_EQ(listing(), (std::set<std::string>{".kestrix-writer.lock", "unsynced.idx"}));
  EXPECT_THAT(read("unsynced.idx"), IsOkAndEq(bytes_of("reached")));

  FaultyDirectory next = dir.reopen();
  EXPECT_THAT(next.acquire_lock(INDEX_WRITER_LOCK), IsOk());
  // The fault went with the killed process.
  EXPECT_THAT(write_footed(next, "new.idx", "body"), IsOk());
  // No folder sync since "meta.json" was written and no data sync of the
  // killed writer: a power loss now takes both new names and brings
  // "meta.json" back.
  next.crash();
  EXPECT_EQ(listing(), (std::set<std::string>{".kestrix-writer.lock", "meta.json"}));
  EXPECT_THAT(read("meta.json"), IsOkAndEq(bytes_of("v1")));
}

TEST_F(FaultyDirectoryTest, CrashWhileOtherThreadsWrite) {
  FaultyDirectory dir(tmp_.path());
  ASSERT_THAT(write_footed(dir, "kept", "synced and named"), IsOk());
  ASSERT_THAT(dir.sync_directory(), IsOk());
  // The 20th sync, on whichever thread it comes, crashes the directory.
  std::atomic<int> syncs{0};
  dir.on_operation([&](FaultOp op, const fs::path&) {
    if (op == FaultOp::Sync && ++syncs == 20) dir.crash();
  });
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.push_back(kx::spawn_named("writer-" + std::to_string(t), [&, t] {
        auto clone = dir.box_clone();
        for (int i = 0; i < 50; ++i) {
          if (write_footed(*clone, std::to_string(t) + "-" + std::to_string(i), "x").is_err()) {
            return;
          }
        }
      }));
    }
  }
  dir.on_operation(nullptr);
  EXPECT_TRUE(dir.has_crashed());
  // No name written after the last folder sync survives; the synced one does.
  EXPECT_EQ(listing(), std::set<std::string>{"kept"});
  auto kept = dir.reopen().open_read("kept");
  ASSERT_THAT(kept, IsOk());
  EXPECT_THAT(Footer::extract(kept.value()), IsOk());
}

}  // namespace
}  // namespace kestrix::directory::testutil
