// labels: threaded
#include "kestrix/directory/mmap_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kestrix/directory/flock_testing.h"
#include "kx/testkit/damage.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::directory {
namespace mmap_directory_test {
namespace {

namespace fs = std::filesystem;
using kestrix_common::SharedBytes;
using kx::testkit::IsErrWithDebug;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using kx::testkit::TempDir;
using ::testing::MatchesRegex;

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string text_of(const SharedBytes& b) {
  return std::string(b.as_span().begin(), b.as_span().end());
}

// Returns the names directly inside the folder, sorted because directory iteration has no fixed
// order.
std::vector<std::string> list_folder(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class MmapDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = MmapDirectory::open(tmp_.path());
    ASSERT_THAT(opened, IsOk());
    dir_ = std::make_unique<MmapDirectory>(std::move(opened).value());
  }

  // Writes straight into the folder, without going through the directory under test.
  void write_file(std::string_view name, std::string_view content) {
    kx::testkit::write_file(tmp_ / name, bytes_of(content));
  }

  // Copies the text out and drops the handle on return, so a call leaves no live mapping of its
  // own behind. Tests that count mappings or replace files depend on this.
  std::string read_handle(const fs::path& path) {
    auto handle = dir_->get_file_handle(path);
    EXPECT_THAT(handle, IsOk());
    auto bytes = handle.value()->read_bytes(0, handle.value()->len());
    return text_of(bytes.value());
  }

  // Declared before dir_, so the folder outlives the directory opened on it.
  TempDir tmp_;
  std::unique_ptr<MmapDirectory> dir_;
};

TEST_F(MmapDirectoryTest, OpenChecksThePath) {
  EXPECT_THAT(MmapDirectory::open(tmp_ / "missing"),
              IsErrWithDebug("DoesNotExist(" + kx::quote_path(tmp_ / "missing") + ")"));
  write_file("plain", "x");
  EXPECT_THAT(MmapDirectory::open(tmp_ / "plain"),
              IsErrWithDebug("NotADirectory(" + kx::quote_path(tmp_ / "plain") + ")"));

  // Links are resolved: the root is the canonical path.
  fs::create_directory(tmp_ / "real");
  // The link is given to open, but root_path and debug must show the folder it points to.
  fs::create_directory_symlink(tmp_ / "real", tmp_ / "link");
  auto linked = MmapDirectory::open(tmp_ / "link");
  ASSERT_THAT(linked, IsOk());
  EXPECT_EQ(linked->root_path(), fs::canonical(tmp_ / "real"));
  EXPECT_EQ(linked->debug(), "MmapDirectory(" + kx::quote_path(fs::canonical(tmp_ / "real")) + ")");
  // Opening created nothing.
  EXPECT_TRUE(fs::is_empty(tmp_ / "real"));
}

TEST_F(MmapDirectoryTest, MissingAndEmptyFiles) {
  const fs::path full = dir_->root_path() / "nope";
  // Read errors from get_file_handle carry the full path, unlike those of delete_file, open_write
  // and atomic_read, which repeat the caller's path.
  EXPECT_THAT(dir_->get_file_handle("nope"),
              IsErrWithDebug("FileDoesNotExist(" + kx::quote_path(full) + ")"));
  EXPECT_THAT(dir_->open_read("nope"),
              IsErrWithDebug("FileDoesNotExist(" + kx::quote_path(full) + ")"));

  write_file("empty", "");
  auto handle = dir_->get_file_handle("empty");
  ASSERT_THAT(handle, IsOk());
  EXPECT_EQ(handle.value()->len(), 0u);
  auto slice = dir_->open_read("empty");
  ASSERT_THAT(slice, IsOk());
  EXPECT_TRUE(slice->is_empty());
  EXPECT_EQ(slice->read_bytes()->len(), 0u);
  // The handle and the slice are both still alive here, so zero means that the empty file was
  // never mapped, not that its mapping has expired.
  EXPECT_EQ(dir_->num_cached_mappings(), 0u);
}

TEST_F(MmapDirectoryTest, ReadersShareOneMapping) {
  write_file("seg.idx", "postings");
  auto first = dir_->get_file_handle("seg.idx");
  ASSERT_THAT(first, IsOk());
  auto clone = dir_->box_clone();
  auto second = clone->open_read("seg.idx");
  ASSERT_THAT(second, IsOk());
  // Equal addresses, not just equal bytes, show that the clone was given the same mapping through
  // the shared cache.
  EXPECT_EQ(first.value()->read_bytes(0, 8)->data(), second->read_bytes()->data());
  EXPECT_EQ(dir_->num_cached_mappings(), 1u);

  // From many threads at once: still the one mapping.
  std::vector<const uint8_t*> seen(8);
  {
    // Leaving this block joins the threads, so every slot is written before it is read below. Each
    // thread writes only its own slot, and one whose read failed leaves a null pointer, which
    // fails the comparison.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] {
        auto h = dir_->get_file_handle("seg.idx");
        if (h.is_ok()) seen[i] = h.value()->read_bytes(0, 1)->data();
      });
    }
  }
  for (const uint8_t* p : seen) EXPECT_EQ(p, second->read_bytes()->data());

  // No such file exists, so the assigned result is an error and holds no mapping. The slice must
  // go as well before the count can reach zero.
  first = dir_->get_file_handle("other");  // drops the first handle
  second = kestrix_common::FileSlice::empty();
  EXPECT_EQ(dir_->num_cached_mappings(), 0u);
  // The expired cache entry is no obstacle: the file is simply mapped again.
  EXPECT_EQ(read_handle("seg.idx"), "postings");
}

TEST_F(MmapDirectoryTest, DeletedFileStaysReadableThroughHeldHandles) {
  write_file("seg.term", "old bytes");
  auto held = dir_->open_read("seg.term");
  ASSERT_THAT(held, IsOk());
  ASSERT_THAT(dir_->delete_file("seg.term"), IsOk());
  EXPECT_THAT(dir_->exists("seg.term"), IsOkAndEq(false));
  // Deleting took away the name only; the held slice keeps the mapping, and with it the file's
  // data.
  EXPECT_EQ(text_of(held->read_bytes().value()), "old bytes");
  // While it is held, the mapping is what the directory gives out, even for
  // a new file of the same name.
  EXPECT_EQ(read_handle("seg.term"), "old bytes");
  write_file("seg.term", "new bytes!");
  EXPECT_EQ(read_handle("seg.term"), "old bytes");

  // The last owner of the old mapping goes here. The next lookup finds an expired entry and maps
  // the file that now has the name.
  held = kestrix_common::FileSlice::empty();
  EXPECT_EQ(read_handle("seg.term"), "new bytes!");
  ASSERT_THAT(dir_->delete_file("seg.term"), IsOk());
  // The handle inside read_handle is already gone, so the lookup has to open the file and finds it
  // missing. A handle still held would have made this succeed with the old bytes.
  EXPECT_THAT(
      dir_->get_file_handle("seg.term"),
      IsErrWithDebug("FileDoesNotExist(" + kx::quote_path(dir_->root_path() / "seg.term") + ")"));
}

TEST_F(MmapDirectoryTest, OpenWriteIsExclusiveAndCompleteOnceTerminated) {
  auto w = dir_->open_write("seg.pos");
  ASSERT_THAT(w, IsOk());
  ASSERT_THAT(w->write_all(std::string_view("positions")), IsOk());
  ASSERT_THAT(w->terminate(), IsOk());
  EXPECT_EQ(read_handle("seg.pos"), "positions");

  EXPECT_THAT(dir_->open_write("seg.pos"), IsErrWithDebug("FileAlreadyExists(\"seg.pos\")"));
  // The refused second opening must not have truncated the file.
  EXPECT_EQ(kx::testkit::read_file(tmp_ / "seg.pos"), bytes_of("positions"));

  // Dropped without termination: the buffered bytes are still written out.
  {
    auto dropped = dir_->open_write("seg.fast");
    ASSERT_THAT(dropped, IsOk());
    ASSERT_THAT(dropped->write_all(std::string_view("buffered")), IsOk());
  }
  EXPECT_EQ(kx::testkit::read_file(tmp_ / "seg.fast"), bytes_of("buffered"));

  // The missing folder gives ENOENT, which open_write does not single out as it does EEXIST, so it
  // comes back as a plain IoError with the caller's path.
  auto in_missing = dir_->open_write("sub/seg.store");
  ASSERT_TRUE(in_missing.is_err());
  EXPECT_EQ(in_missing.error().debug(),
            "IoError { io_error: Os { code: 2, kind: NotFound, message: \"No such file or "
            "directory\" }, filepath: \"sub/seg.store\" }");
}

TEST_F(MmapDirectoryTest, LargeWritesRoundTrip) {
  // Three full buffers and 17 bytes more, so the final write comes from a partly filled buffer.
  Bytes data(3 * WritePtr::BUFFER_LEN + 17);
  // The values run 3, 10, 17 and so on modulo 256. As 7 is odd, they repeat only after 256 bytes,
  // so bytes that are shifted by less than that show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  auto w = dir_->open_write("big");
  ASSERT_THAT(w, IsOk());
  for (size_t at = 0; at < data.size(); at += 1000) {
    // The last piece is cut to what remains.
    const size_t n = std::min<size_t>(1000, data.size() - at);
    ASSERT_THAT(w->write_all(std::span<const uint8_t>(data).subspan(at, n)), IsOk());
  }
  ASSERT_THAT(w->terminate(), IsOk());
  auto slice = dir_->open_read("big");
  ASSERT_THAT(slice, IsOk());
  EXPECT_EQ(*slice->read_bytes(), SharedBytes(data));
}

TEST_F(MmapDirectoryTest, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  EXPECT_THAT(dir_->atomic_read("meta.json"), IsErrWithDebug("FileDoesNotExist(\"meta.json\")"));
  ASSERT_THAT(dir_->atomic_write("meta.json", std::string_view("a much longer first version")),
              IsOk());
  // Shorter than the first version, 6 bytes against 27, so an overwrite in place would leave a
  // tail of the old text.
  ASSERT_THAT(dir_->atomic_write("meta.json", std::string_view("second")), IsOk());
  EXPECT_THAT(dir_->atomic_read("meta.json"), IsOkAndEq(bytes_of("second")));
  EXPECT_THAT(list_folder(tmp_.path()), ::testing::ElementsAre("meta.json"));

  // The umask can be read only by setting it, so it is put back straight away.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat((tmp_ / "meta.json").c_str(), &st), 0);
  // The rename keeps the temporary file's mode, which is 0600 less the umask: with a umask of 022
  // it stays 0600, not the 0644 that open_write would give.
  EXPECT_EQ(st.st_mode & 0777, 0600 & ~mask);

  // Empty data still creates the file; reading it gives no bytes rather than an error.
  ASSERT_THAT(dir_->atomic_write("empty", std::string_view("")), IsOk());
  EXPECT_THAT(dir_->atomic_read("empty"), IsOkAndEq(Bytes{}));
}

TEST_F(MmapDirectoryTest, AtomicWriteFailuresNameTheirPath) {
  auto in_missing = dir_->atomic_write("sub/meta.json", std::string_view("x"));
  ASSERT_TRUE(in_missing.is_err());
  EXPECT_EQ(in_missing.error().kind(), kx::IoErrorKind::NotFound);
  // The failure comes from creating the temporary file in the missing folder, so the message names
  // that file, with its six random characters, and not meta.json.
  EXPECT_THAT(in_missing.error().message(),
              MatchesRegex("No such file or directory \\(os error 2\\) at path \".*/sub/"
                           "\\.tmp[A-Za-z0-9]{6}\""));

  // An absolute path replaces the root, so the full path is "/" itself and is refused before a
  // temporary file is made.
  auto no_parent = dir_->atomic_write("/", std::string_view("x"));
  ASSERT_TRUE(no_parent.is_err());
  EXPECT_EQ(no_parent.error().kind(), kx::IoErrorKind::InvalidInput);
  EXPECT_EQ(no_parent.error().message(), "Path \"/\" does not have parent directory.");

  // Renaming over a folder fails; the temporary file is removed.
  fs::create_directory(tmp_ / "folder");
  fs::create_directory(tmp_ / "folder" / "inside");
  // Here the data is written and synced and only the rename fails, which tests the scope guard:
  // the listing must not show a temporary file.
  EXPECT_TRUE(dir_->atomic_write("folder", std::string_view("x")).is_err());
  EXPECT_THAT(list_folder(tmp_.path()), ::testing::ElementsAre("folder"));
}

TEST_F(MmapDirectoryTest, DeleteAndExistsReportTheCallersPath) {
  EXPECT_THAT(dir_->delete_file("gone"), IsErrWithDebug("FileDoesNotExist(\"gone\")"));
  write_file("here", "x");
  EXPECT_THAT(dir_->exists("here"), IsOkAndEq(true));
  ASSERT_THAT(dir_->delete_file("here"), IsOk());
  EXPECT_THAT(dir_->exists("here"), IsOkAndEq(false));

  write_file("file", "x");
  // A plain file stands where a folder is needed, so stat fails with ENOTDIR. That is an error,
  // not the answer false.
  auto through_file = dir_->exists("file/inside");
  ASSERT_TRUE(through_file.is_err());
  EXPECT_THAT(through_file.error().debug(), ::testing::EndsWith("filepath: \"file/inside\" }"));
  fs::create_directory(tmp_ / "folder");
  // unlink does not remove folders, and its errno is not ENOENT, so the general IoError is
  // expected.
  auto deleting_folder = dir_->delete_file("folder");
  ASSERT_TRUE(deleting_folder.is_err());
  EXPECT_THAT(deleting_folder.error().debug(), ::testing::StartsWith("IoError { io_error: Os"));
}

TEST_F(MmapDirectoryTest, AbsolutePathReplacesTheRoot) {
  TempDir other;
  kx::testkit::write_file(other / "elsewhere", bytes_of("outside"));
  // Joining with an absolute path drops the root, so the file is read from the other folder.
  EXPECT_EQ(read_handle(other / "elsewhere"), "outside");
}

TEST_F(MmapDirectoryTest, SyncDirectoryFailsOnceTheFolderIsGone) {
  EXPECT_THAT(dir_->sync_directory(), IsOk());
  fs::remove_all(tmp_.path());
  EXPECT_TRUE(dir_->sync_directory().is_err());
}

TEST_F(MmapDirectoryTest, WriterLockExcludesOtherHandlesAndProcesses) {
  auto held = dir_->acquire_lock(INDEX_WRITER_LOCK);
  ASSERT_THAT(held, IsOk());
  // Kept in an optional so that the lock can be released at a chosen point below.
  std::optional<DirectoryLock> guard = std::move(held).value();
  EXPECT_THAT(dir_->acquire_lock(INDEX_WRITER_LOCK), IsErrWithDebug("LockBusy"));
  EXPECT_THAT(dir_->box_clone()->acquire_lock(INDEX_WRITER_LOCK), IsErrWithDebug("LockBusy"));
  // Opened on its own, this directory shares no state with dir_. The conflict comes from the
  // kernel's lock on the file.
  auto separate = MmapDirectory::open(tmp_.path());
  ASSERT_THAT(separate, IsOk());
  EXPECT_THAT(separate->acquire_lock(INDEX_WRITER_LOCK), IsErrWithDebug("LockBusy"));

  // The child inherits the descriptor that holds the lock, but its own acquire_lock opens the file
  // anew and must be refused. It leaves through _exit so that no destructors run, as the inherited
  // TempDir belongs to the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto d = MmapDirectory::open(tmp_.path());
    const bool busy = d.is_ok() && d->acquire_lock(INDEX_WRITER_LOCK).is_err();
    ::_exit(busy ? 0 : 1);
  }
  int status = 0;
  // Waiting for the child also ensures that its inherited copy of the descriptor is closed. While
  // any copy is open, resetting the guard would not free the lock.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  guard.reset();
  {
    auto again = separate->acquire_lock(INDEX_WRITER_LOCK);
    EXPECT_THAT(again, IsOk());
  }
  // The same empty lock file all along, and it stays after release.
  EXPECT_EQ(fs::file_size(tmp_ / ".kestrix-writer.lock"), 0u);
  EXPECT_THAT(list_folder(tmp_.path()), ::testing::ElementsAre(".kestrix-writer.lock"));
}

TEST_F(MmapDirectoryTest, MetaLockWaitsForItsHolder) {
  auto held = dir_->acquire_lock(META_LOCK);
  ASSERT_THAT(held, IsOk());
  std::optional<DirectoryLock> guard = std::move(held).value();
  std::atomic<bool> acquired{false};
  std::jthread waiter([&] {
    auto second = dir_->box_clone()->acquire_lock(META_LOCK);
    // Reached only once the blocking call has returned; the second lock is released as the lambda
    // ends.
    acquired.store(second.is_ok());
  });
  // Wait until the kernel shows the second acquisition blocked on the file.
  ASSERT_TRUE(testutil::await_blocked_flock_waiter(tmp_ / ".kestrix-meta.lock"));
  EXPECT_FALSE(acquired.load());
  guard.reset();
  // Joined first, so that the store has surely happened when the flag is read.
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_TRUE(fs::exists(tmp_ / ".kestrix-meta.lock"));
}

TEST_F(MmapDirectoryTest, LockInRemovedFolderIsAnIoError) {
  fs::remove_all(tmp_.path());
  // Opening with O_CREAT creates the file but not its folder, so this fails with ENOENT before any
  // flock is tried.
  auto r = dir_->acquire_lock(META_LOCK);
  ASSERT_TRUE(r.is_err());
  EXPECT_THAT(r.error().debug(), ::testing::StartsWith("IoError(Os { code: 2, kind: NotFound"));
  // The non-blocking lock must report the same failure as an error of its own, so that a caller
  // does not take a missing folder for a lock held by someone else.
  EXPECT_THAT(dir_->acquire_lock(INDEX_WRITER_LOCK), ::testing::Not(IsErrWithDebug("LockBusy")));
}

}  // namespace
}  // namespace mmap_directory_test
}  // namespace kestrix::directory
