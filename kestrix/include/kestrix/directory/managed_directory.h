// ManagedDirectory: the directory every index works through, stacked on
// another one. It keeps the list of the files the engine created in
// ".managed.json" (docs/formats/managed_json.md), adds the footer to every file
// it writes and checks and cuts it from every file it reads, and deletes on
// request the managed files that are no longer living (garbage collection).
// Clones share the list; thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kestrix/directory/directory.h"
#include "kestrix/error.h"
#include "kx/mutex.h"

namespace kestrix::directory {

struct GarbageCollectionResult {
  // Deleted, or found already missing.
  std::vector<std::filesystem::path> deleted_files;
  std::vector<std::filesystem::path> failed_to_delete_files;
};

// The set of managed paths, relative to the directory root.
struct MetaInformation {
  std::set<std::filesystem::path> managed_paths;
};

// Whether a stored path is a plain file name of the root: no separator, not
// absolute, not "." or "..", no NUL byte. Garbage collection deletes nothing
// else, whatever ".managed.json" says.
bool is_plain_file_name(const std::filesystem::path& path);

// Reads the content of ".managed.json": a JSON array of strings (invalid UTF-8
// replaced by U+FFFD; duplicates collapse). DataCorruption naming the file
// when it is anything else.
[[nodiscard]] KestrixResult<MetaInformation> read_managed_paths(std::span<const uint8_t> bytes);

// The content of ".managed.json" for the set: the JSON array without
// whitespace and a line feed. InvalidData for a path that is not UTF-8.
[[nodiscard]] kx::IoResult<std::string> write_managed_paths(const MetaInformation& meta);

class ManagedDirectory final : public Directory {
 public:
  using LivingFiles = std::set<std::filesystem::path>;

  // Loads the list from ".managed.json" (a missing file is an empty list).
  [[nodiscard]] static KestrixResult<ManagedDirectory> wrap(std::unique_ptr<Directory> directory);

  // Adds the path to the list and saves the list when it is new. Paths that
  // begin with "." are never managed.
  [[nodiscard]] kx::IoResult<void> register_file_as_managed(
      const std::filesystem::path& path) const;

  // Deletes every managed file that is not in the set `living_files` returns:
  // plain file names only, never one that begins with a point, never
  // "meta.json". The set is taken under META_LOCK; the deletions run after it
  // has been released. A failed deletion is listed, not an error.
  [[nodiscard]] KestrixResult<GarbageCollectionResult> garbage_collect(
      const std::function<LivingFiles()>& living_files) const;

  // Compares the checksum in the file's footer with its body, reading the
  // whole file: DataCorruption naming the file when they differ, the errors
  // of open_read when it cannot be read.
  [[nodiscard]] KestrixResult<void> verify_checksum(const std::filesystem::path& path) const;

  // A copy of the list (for tests and diagnostics).
  std::set<std::filesystem::path> managed_paths() const;

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug() const override;
  kx::Result<FileHandlePtr, OpenReadError> get_file_handle(
      const std::filesystem::path& path) const override;
  // The file's body: its footer checked and cut off.
  kx::Result<kestrix_common::FileSlice, OpenReadError> open_read(
      const std::filesystem::path& path) const override;
  // Passed on; the path stays in the list until garbage collection.
  kx::Result<void, DeleteError> delete_file(const std::filesystem::path& path) const override;
  kx::Result<bool, OpenReadError> exists(const std::filesystem::path& path) const override;
  // Registers the path, then a writer that appends the footer on termination.
  kx::Result<WritePtr, OpenWriteError> open_write(const std::filesystem::path& path) const override;
  kx::Result<std::vector<uint8_t>, OpenReadError> atomic_read(
      const std::filesystem::path& path) const override;
  // Registers the path, then writes it whole; no footer.
  using Directory::atomic_write;
  kx::IoResult<void> atomic_write(const std::filesystem::path& path,
                                  std::span<const uint8_t> data) const override;
  kx::IoResult<void> sync_directory() const override;
  kx::Result<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override;
  KestrixResult<WatchHandle> watch(WatchCallback callback) const override;

 private:
  struct SharedMeta {
    kx::SharedMutex mutex;  // guards meta; held across a save of the list
    MetaInformation meta KX_GUARDED_BY(mutex);
  };

  ManagedDirectory(std::unique_ptr<Directory> directory, std::shared_ptr<SharedMeta> meta)
      : directory_(std::move(directory)), meta_informations_(std::move(meta)) {}

  std::unique_ptr<Directory> directory_;
  std::shared_ptr<SharedMeta> meta_informations_;
};

}  // namespace kestrix::directory
