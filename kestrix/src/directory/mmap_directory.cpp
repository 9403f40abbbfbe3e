/*
 * Gives access to the index files of one local folder. Reads go through shared read-only memory
 * mappings, new files are created exclusively and written through a buffered writer, and small
 * files are replaced whole by renaming a temporary file over them. Clones share one inner object
 * with the root, the watcher and a mutex-guarded cache of weak references to mappings. The handles
 * own the mappings, so a file is unmapped when its last handle goes. A new file's bytes are synced
 * when its writer is terminated, its name in the root folder by sync_directory.
 */
#include "kestrix/directory/mmap_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <unordered_map>

#include "directory/file_io.h"
#include "kx/debug.h"
#include "kx/log.h"
#include "kx/mutex.h"
#include "kx/scope_guard.h"
#include "kx/unique_fd.h"

namespace kestrix::directory {

using file_io::at_path;
using file_io::sync_fd;
using file_io::sync_folder;
using file_io::write_whole;
using kestrix_common::SharedBytes;
using kestrix_common::TerminatingWrite;

namespace {

constexpr const char* LOG_TARGET = "kestrix::directory::mmap_directory";

// One mapping of a whole file, removed with the last reference.
class MmapArc {
 public:
  // Takes over a successful mapping of exactly len bytes. The caller rules out MAP_FAILED and zero
  // length first, since the destructor unmaps without checking.
  MmapArc(void* addr, size_t len) : addr_(addr), len_(len) {}
  ~MmapArc() { ::munmap(addr_, len_); }
  MmapArc(const MmapArc&) = delete;
  MmapArc& operator=(const MmapArc&) = delete;
  std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(addr_), len_}; }

 private:
  void* addr_;
  size_t len_;
};

// The writer behind open_write's WritePtr: plain writes, a data sync when
// terminated, the descriptor closed when destroyed.
class SafeFileWriter final : public TerminatingWrite {
 public:
  explicit SafeFileWriter(kx::UniqueFd fd) : fd_(std::move(fd)) {}

  // May write less than it was given, so the caller has to go on with the rest. The length is
  // capped at SSIZE_MAX because the result must fit in ssize_t, and a call interrupted by a signal
  // before writing anything is tried again.
  kx::IoResult<size_t> write(std::span<const uint8_t> buf) override {
    const size_t len = buf.size() < static_cast<size_t>(SSIZE_MAX) ? buf.size() : SSIZE_MAX;
    while (true) {
      const ssize_t n = ::write(fd_.get(), buf.data(), len);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return kx::Err(kx::IoError::from_errno(errno));
    }
  }
  // Nothing is buffered at this level, so there is nothing to pass on. Only terminate_ref asks for
  // the data to reach the disk.
  kx::IoResult<void> flush() override { return {}; }
  kx::IoResult<void> terminate_ref() override { return sync_fd(fd_.get()); }

 private:
  kx::UniqueFd fd_;
};

// Holding the open lock file holds the lock; closing it releases the lock.
class ReleaseLockFile final : public DirectoryLock::Guard {
 public:
  ReleaseLockFile(std::filesystem::path filepath, kx::UniqueFd fd)
      : filepath_(std::move(filepath)), fd_(std::move(fd)) {}
  ~ReleaseLockFile() override {
    KX_DEBUG(LOG_TARGET, "Releasing lock {}", kx::quote_path(filepath_));
    fd_.reset();
  }
  ReleaseLockFile(const ReleaseLockFile&) = delete;
  ReleaseLockFile& operator=(const ReleaseLockFile&) = delete;

 private:
  std::filesystem::path filepath_;
  // Owns the open file description that carries the flock.
  kx::UniqueFd fd_;
};

// GCC 12 takes the variant's other alternative (a shared pointer) for
// uninitialised when it moves the temporary here: a known false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
LockError lock_busy() { return LockError(LockError::LockBusy{}); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

struct MmapDirectoryInner {
  MmapDirectoryInner(std::filesystem::path root_path, std::shared_ptr<WatchPacer> pacer)
      : root(std::move(root_path)), watcher(root / META_FILEPATH, std::move(pacer)) {}

  // Must stay declared ahead of watcher: members are initialised in declaration order, and the
  // watcher's path is built from this member after root_path has been moved from.
  const std::filesystem::path root;
  kx::Mutex cache_mutex;  // guards mmap_cache; held while a file is opened and mapped
  // Keyed by the full path as text. The references are weak so that the cache never keeps a file
  // mapped by itself; an expired entry stays until its key is next looked up.
  std::unordered_map<std::string, std::weak_ptr<const MmapArc>> mmap_cache
      KX_GUARDED_BY(cache_mutex);
  FileWatcher watcher;
};

kx::Result<MmapDirectory, OpenDirectoryError> MmapDirectory::open(
    const std::filesystem::path& path, std::shared_ptr<WatchPacer> pacer) {
  struct stat st;
  // stat follows links, so a link whose target is gone counts as missing.
  if (::stat(path.c_str(), &st) != 0) {
    return kx::Err(OpenDirectoryError(OpenDirectoryError::DoesNotExist{path}));
  }
  std::error_code ec;
  // The root is absolute and free of links, so a later change of working directory or of a link on
  // the way does not move the directory. Errors still carry the path as the caller gave it.
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) {
    return kx::Err(OpenDirectoryError(
        OpenDirectoryError::IoError{share(kx::IoError::from_errno(ec.value())), path}));
  }
  if (!std::filesystem::is_directory(canonical, ec)) {
    return kx::Err(OpenDirectoryError(OpenDirectoryError::NotADirectory{path}));
  }
  return MmapDirectory(
      std::make_shared<MmapDirectoryInner>(std::move(canonical), std::move(pacer)));
}

const std::filesystem::path& MmapDirectory::root_path() const { return inner_->root; }

// The clone shares the inner object, hence the same cache, mutex and watcher.
std::unique_ptr<Directory> MmapDirectory::box_clone() const {
  return std::unique_ptr<Directory>(new MmapDirectory(inner_));
}

std::string MmapDirectory::debug() const {
  return "MmapDirectory(" + kx::quote_path(inner_->root) + ")";
}

kx::Result<FileHandlePtr, OpenReadError> MmapDirectory::get_file_handle(
    const std::filesystem::path& path) const {
  KX_DEBUG(LOG_TARGET, "Open Read {}", kx::quote_path(path));
  // Joining with an absolute path discards the root. The result is not normalised either: "a" and
  // "./a" give different keys and so separate mappings.
  const std::filesystem::path full_path = inner_->root / path;
  const std::string key = full_path.native();

  // Held from the lookup to the insertion, so that two threads asking for the same file cannot
  // both map it.
  kx::MutexLock lock(inner_->cache_mutex);
  std::shared_ptr<const MmapArc> mapping;
  if (auto it = inner_->mmap_cache.find(key); it != inner_->mmap_cache.end()) {
    // Null when the last handle has gone. The dead entry is then erased at once, so none is left
    // behind if opening the file fails below.
    mapping = it->second.lock();
    if (mapping == nullptr) inner_->mmap_cache.erase(it);
  }
  if (mapping == nullptr) {
    kx::UniqueFd fd(::open(full_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open()) {
      // Saved first, because building the error value could change errno.
      const int code = errno;
      if (code == ENOENT) return kx::Err(OpenReadError(OpenReadError::FileDoesNotExist{full_path}));
      return kx::Err(
          OpenReadError(OpenReadError::IoError{share(kx::IoError::from_errno(code)), full_path}));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      const int code = errno;
      return kx::Err(
          OpenReadError(OpenReadError::IoError{share(kx::IoError::from_errno(code)), full_path}));
    }
    // mmap rejects a length of zero, so an empty file gets empty bytes and no cache entry.
    if (st.st_size == 0) return FileHandlePtr(std::make_shared<const SharedBytes>());
    const size_t len = static_cast<size_t>(st.st_size);
    void* addr = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd.get(), 0);
    // Read before the descriptor is closed, as closing may overwrite errno. It has meaning only if
    // mmap failed.
    const int code = errno;
    fd.reset();  // the mapping stays valid without the descriptor
    if (addr == MAP_FAILED) {
      return kx::Err(
          OpenReadError(OpenReadError::IoError{share(kx::IoError::from_errno(code)), full_path}));
    }
    mapping = std::make_shared<const MmapArc>(addr, len);
    inner_->mmap_cache[key] = mapping;
  }
  const std::span<const uint8_t> bytes = mapping->bytes();
  // The span points into the mapping, so the reference travels with it as its owner and puts off
  // the unmapping until the last handle is dropped.
  return FileHandlePtr(std::make_shared<const SharedBytes>(bytes, std::move(mapping)));
}

// Removes only the name. Existing mappings stay readable, and the cache entry is left alone, so
// get_file_handle gives out the old bytes for as long as a handle to them lives.
kx::Result<void, DeleteError> MmapDirectory::delete_file(const std::filesystem::path& path) const {
  const std::filesystem::path full_path = inner_->root / path;
  if (::unlink(full_path.c_str()) != 0) {
    const int code = errno;
    if (code == ENOENT) return kx::Err(DeleteError(DeleteError::FileDoesNotExist{path}));
    return kx::Err(DeleteError(DeleteError::IoError{share(kx::IoError::from_errno(code)), path}));
  }
  return {};
}

kx::Result<bool, OpenReadError> MmapDirectory::exists(const std::filesystem::path& path) const {
  const std::filesystem::path full_path = inner_->root / path;
  struct stat st;
  if (::stat(full_path.c_str(), &st) == 0) return true;
  const int code = errno;
  // Only ENOENT means absent. A path that runs through a plain file fails with ENOTDIR and is
  // returned as an error.
  if (code == ENOENT) return false;
  return kx::Err(OpenReadError(OpenReadError::IoError{share(kx::IoError::from_errno(code)), path}));
}

kx::Result<WritePtr, OpenWriteError> MmapDirectory::open_write(
    const std::filesystem::path& path) const {
  KX_DEBUG(LOG_TARGET, "Open Write {}", kx::quote_path(path));
  const std::filesystem::path full_path = inner_->root / path;
  // O_EXCL makes creation fail if the name is taken, so an existing file is neither truncated nor
  // written to. The umask narrows the mode.
  kx::UniqueFd fd(::open(full_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.is_open()) {
    const int code = errno;
    if (code == EEXIST) return kx::Err(OpenWriteError(OpenWriteError::FileAlreadyExists{path}));
    return kx::Err(
        OpenWriteError(OpenWriteError::IoError{share(kx::IoError::from_errno(code)), path}));
  }
  return WritePtr(std::make_unique<SafeFileWriter>(std::move(fd)));
}

kx::Result<std::vector<uint8_t>, OpenReadError> MmapDirectory::atomic_read(
    const std::filesystem::path& path) const {
  const std::filesystem::path full_path = inner_->root / path;
  const auto io_error = [&](int code) {
    return OpenReadError(OpenReadError::IoError{share(kx::IoError::from_errno(code)), path});
  };
  // Bypasses the mapping cache to see the file that has the name now. If atomic_write renames a
  // new one into place meanwhile, this descriptor still reads the old one to its end.
  const kx::UniqueFd fd(::open(full_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.is_open()) {
    const int code = errno;
    if (code == ENOENT) return kx::Err(OpenReadError(OpenReadError::FileDoesNotExist{path}));
    return kx::Err(io_error(code));
  }
  kx::IoResult<std::vector<uint8_t>> data = file_io::read_rest(fd.get());
  if (!data) {
    return kx::Err(OpenReadError(OpenReadError::IoError{share(std::move(data).error()), path}));
  }
  return std::move(*data);
}

kx::IoResult<void> MmapDirectory::atomic_write(const std::filesystem::path& path,
                                               std::span<const uint8_t> data) const {
  KX_DEBUG(LOG_TARGET, "Atomic Write {}", kx::quote_path(path));
  const std::filesystem::path full_path = inner_->root / path;
  // Only a bare root such as "/" has no relative part, and it gets here because an absolute path
  // replaces the directory's root.
  if (!full_path.has_relative_path()) {
    return kx::Err(
        kx::IoError(kx::IoErrorKind::InvalidInput,
                    "Path " + kx::quote_path(full_path) + " does not have parent directory."));
  }
  const std::filesystem::path parent = full_path.parent_path();

  // Created in the target's own folder because rename cannot cross file systems.
  KX_TRY(file_io::TempFile temp, file_io::create_temp_file(parent));
  const std::filesystem::path& temp_path = temp.path;
  kx::UniqueFd& fd = temp.fd;
  // From here on, every failure closes and removes the temporary file.
  kx::ScopeGuard remove_temp([&] {
    fd.reset();
    ::unlink(temp_path.c_str());
  });
  if (auto written = write_whole(fd.get(), data); written.is_err()) {
    return kx::Err(at_path(written.error(), temp_path));
  }
  // Synced before the rename; otherwise a crash could leave the final name on a file whose data
  // never reached the disk.
  if (auto synced = sync_fd(fd.get()); synced.is_err()) return kx::Err(std::move(synced).error());
  fd.reset();
  if (::rename(temp_path.c_str(), full_path.c_str()) != 0) {
    return kx::Err(kx::IoError::from_errno(errno));
  }
  // The temporary name no longer exists, so there is nothing to remove. An error from the folder
  // sync below comes after the replacement: the target already has the new content.
  remove_temp.dismiss();
  // The rename itself is made durable too.
  return sync_folder(parent);
}

kx::IoResult<void> MmapDirectory::sync_directory() const { return sync_folder(inner_->root); }

kx::Result<DirectoryLock, LockError> MmapDirectory::acquire_lock(const Lock& lock) const {
  const std::filesystem::path full_path = inner_->root / lock.filepath;
  // Creates the lock file if needed and otherwise opens the existing one. It is not deleted on
  // release, since a waiter could then hold a lock on the removed file while another process locks
  // a new one.
  kx::UniqueFd fd(::open(full_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.is_open()) {
    return kx::Err(LockError(LockError::IoError{share(kx::IoError::from_errno(errno))}));
  }
  // flock locks belong to the open file description, so a second opening in
  // this process conflicts with the first just as another process would.
  if (lock.is_blocking) {
    if (::flock(fd.get(), LOCK_EX) != 0) {
      return kx::Err(LockError(LockError::IoError{share(kx::IoError::from_errno(errno))}));
    }
  } else if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // With a non-blocking lock, only the opening above can give an IoError.
    return kx::Err(lock_busy());
  }
  return DirectoryLock(std::make_unique<ReleaseLockFile>(lock.filepath, std::move(fd)));
}

KestrixResult<WatchHandle> MmapDirectory::watch(WatchCallback callback) const {
  return inner_->watcher.watch(std::move(callback));
}

size_t MmapDirectory::num_cached_mappings() const {
  kx::MutexLock lock(inner_->cache_mutex);
  size_t live = 0;
  for (const auto& [path, mapping] : inner_->mmap_cache) {
    // Expired entries may still be in the map, so its size would count too many.
    if (!mapping.expired()) ++live;
  }
  return live;
}

}  // namespace kestrix::directory
