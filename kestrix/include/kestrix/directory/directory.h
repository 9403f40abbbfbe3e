// Directory: the one interface through which the engine reads, writes, locks
// and watches index files. Implementations are thin handles over shared state
// and may be called from any number of threads at once; box_clone() gives a
// handle that shares every cache, lock and watcher with the original.
// Paths are relative to the directory's root (as a rule a bare file name); an
// absolute path replaces the root, as path joining does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/directory/directory_lock.h"
#include "kestrix/directory/error.h"
#include "kestrix/directory/watch_event_router.h"
#include "kestrix/directory/write_ptr.h"
#include "kestrix/error.h"
#include "kestrix_common/file_slice.h"
#include "kx/io_error.h"
#include "kx/result.h"

namespace kestrix::directory {

// The index meta file; the meta-file watcher polls it.
inline constexpr std::string_view META_FILEPATH = "meta.json";
// The managed directory's list of files.
inline constexpr std::string_view MANAGED_FILEPATH = ".managed.json";

using FileHandlePtr = std::shared_ptr<const kestrix_common::FileHandle>;

class Directory {
 public:
  virtual ~Directory() = default;

  // A new handle over the same shared state.
  virtual std::unique_ptr<Directory> box_clone() const = 0;
  virtual std::string debug() const = 0;

  // The bytes of a file as a shared handle.
  [[nodiscard]] virtual kx::Result<FileHandlePtr, OpenReadError> get_file_handle(
      const std::filesystem::path& path) const = 0;
  // A slice over the whole file; by default over get_file_handle().
  [[nodiscard]] virtual kx::Result<kestrix_common::FileSlice, OpenReadError> open_read(
      const std::filesystem::path& path) const;
  // Removes a file; FileDoesNotExist when there is none.
  [[nodiscard]] virtual kx::Result<void, DeleteError> delete_file(
      const std::filesystem::path& path) const = 0;
  [[nodiscard]] virtual kx::Result<bool, OpenReadError> exists(
      const std::filesystem::path& path) const = 0;
  // A writer over a new, empty file; never overwrites (FileAlreadyExists).
  // The file is complete and durable only once the writer is terminated.
  [[nodiscard]] virtual kx::Result<WritePtr, OpenWriteError> open_write(
      const std::filesystem::path& path) const = 0;
  // The whole content of a file; FileDoesNotExist when it is missing.
  [[nodiscard]] virtual kx::Result<std::vector<uint8_t>, OpenReadError> atomic_read(
      const std::filesystem::path& path) const = 0;
  // Replaces the file with exactly these bytes; no reader ever sees a partial file.
  // Durable once it returns: the bytes are synced before the rename and the
  // folder after it.
  [[nodiscard]] virtual kx::IoResult<void> atomic_write(const std::filesystem::path& path,
                                                        std::span<const uint8_t> data) const = 0;
  // Makes the creation, renaming and deletion of files in the root durable.
  [[nodiscard]] virtual kx::IoResult<void> sync_directory() const = 0;
  // LockBusy only for a non-blocking lock that another holder has.
  [[nodiscard]] virtual kx::Result<DirectoryLock, LockError> acquire_lock(
      const Lock& lock) const = 0;
  // Runs the callback on a thread of the directory whenever "meta.json"
  // changes, for as long as the returned handle lives.
  [[nodiscard]] virtual KestrixResult<WatchHandle> watch(WatchCallback callback) const = 0;

  kx::IoResult<void> atomic_write(const std::filesystem::path& path, std::string_view text) const {
    return atomic_write(
        path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

 protected:
  Directory() = default;
  Directory(const Directory&) = default;
  Directory& operator=(const Directory&) = default;
};

}  // namespace kestrix::directory
