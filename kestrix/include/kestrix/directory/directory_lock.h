// Directory locks: what a caller asks to lock (Lock) and the guard that holds
// the lock until it is destroyed (DirectoryLock). The guard may be moved to and
// destroyed on any thread.
#pragma once

#include <filesystem>
#include <memory>

namespace kestrix::directory {

struct Lock {
  // The lock file, relative to the directory root.
  std::filesystem::path filepath;
  // true: acquiring waits for the holder; false: it fails at once with LockBusy.
  bool is_blocking = false;
};

// Held by the index writer for its whole life: one writer per index.
inline const Lock INDEX_WRITER_LOCK{".kestrix-writer.lock", false};
// Held while a searcher opens the segments of a commit and while garbage
// collection decides what to delete.
inline const Lock META_LOCK{".kestrix-meta.lock", true};

// An opaque, owned lock guard: the lock is held until it is destroyed.
class DirectoryLock {
 public:
  // What an implementation keeps to hold the lock; releases it when destroyed.
  class Guard {
   public:
    virtual ~Guard() = default;
  };

  explicit DirectoryLock(std::unique_ptr<Guard> guard) : guard_(std::move(guard)) {}
  DirectoryLock(DirectoryLock&&) noexcept = default;
  DirectoryLock& operator=(DirectoryLock&&) noexcept = default;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  std::unique_ptr<Guard> guard_;
};

}  // namespace kestrix::directory
