// MmapDirectory: the Directory over one folder of the file system. Reads go
// through read-only shared memory mappings, one per file, shared by every
// reader while any of them holds it; new files are written with plain writes
// and synced when terminated; small files are replaced atomically. Handles are
// cheap to copy and share one inner state (cache, watcher); thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "kestrix/directory/directory.h"
#include "kestrix/directory/error.h"
#include "kestrix/directory/file_watcher.h"

namespace kestrix::directory {

struct MmapDirectoryInner;

class MmapDirectory final : public Directory {
 public:
  // A directory over the folder at `path` (links resolved). Only inspects the
  // path: creates and opens no file and takes no lock. The watcher paces its
  // passes with `pacer` (every 500 ms by default).
  [[nodiscard]] static kx::Result<MmapDirectory, OpenDirectoryError> open(
      const std::filesystem::path& path, std::shared_ptr<WatchPacer> pacer = nullptr);

  // The canonical absolute path of the folder.
  const std::filesystem::path& root_path() const;

  std::unique_ptr<Directory> box_clone() const override;
  // MmapDirectory("<root>")
  std::string debug() const override;
  kx::Result<FileHandlePtr, OpenReadError> get_file_handle(
      const std::filesystem::path& path) const override;
  kx::Result<void, DeleteError> delete_file(const std::filesystem::path& path) const override;
  kx::Result<bool, OpenReadError> exists(const std::filesystem::path& path) const override;
  kx::Result<WritePtr, OpenWriteError> open_write(const std::filesystem::path& path) const override;
  kx::Result<std::vector<uint8_t>, OpenReadError> atomic_read(
      const std::filesystem::path& path) const override;
  using Directory::atomic_write;
  kx::IoResult<void> atomic_write(const std::filesystem::path& path,
                                  std::span<const uint8_t> data) const override;
  kx::IoResult<void> sync_directory() const override;
  kx::Result<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override;
  KestrixResult<WatchHandle> watch(WatchCallback callback) const override;

  // The number of live mappings in the cache (for tests).
  size_t num_cached_mappings() const;

 private:
  explicit MmapDirectory(std::shared_ptr<MmapDirectoryInner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<MmapDirectoryInner> inner_;
};

}  // namespace kestrix::directory
