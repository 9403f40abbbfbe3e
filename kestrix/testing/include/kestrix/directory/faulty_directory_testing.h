// FaultyDirectory: a Directory over a real folder (a test's temporary folder)
// for durability tests. It counts the writes, syncs, renames and deletions that
// reach the folder, fails the nth one of a kind (or every one from the nth on,
// as a full disk does), and crash() leaves the folder as a power loss would:
// a file keeps only the data it had at its last data sync, and the folder only
// the names (created, replaced or removed) of its last folder sync. Handles and
// writers from before a crash fail from then on; reopen() gives the handle of
// the next process. kill() ends the process the same way but, as the machine
// keeps running, leaves the folder as it is. Clones share everything; thread-safe. The model covers
// the plain file names of the root changed through the directory; files changed behind its back or
// in subfolders are left as they are.
//
//   FaultyDirectory dir(tmp.path());
//   dir.inject({.op = FaultOp::Rename, .path = "meta.json", .crash = true});
//   ...  // the commit fails with "simulated crash"
//   FaultyDirectory next = dir.reopen();  // open the index again, check what survived
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrix/directory/directory.h"
#include "kx/io_error.h"

namespace kestrix::directory::testutil {

// The operations a fault can hit; each one is counted on the path it is for.
enum class FaultOp {
  // A write call that reaches a file: one of a writer from open_write (behind
  // WritePtr's buffer: one per 8192 bytes or flush), or atomic_write's content.
  Write,
  // A sync done for one file: a writer's termination, and both syncs of
  // atomic_write (its temporary file's data, then the folder after the rename).
  Sync,
  // The rename inside atomic_write of its temporary file over the target.
  Rename,
  // A call of sync_directory(), counted on the empty path.
  SyncDirectory,
  // A call of delete_file().
  Delete,
};

// What to fail. Counting starts when the fault is injected.
struct Fault {
  FaultOp op = FaultOp::Write;
  // The nth matching operation fails (1: the next one).
  uint64_t nth = 1;
  // Every matching operation after the nth fails too, as on a full disk.
  bool and_later = false;
  // Only operations on this path match; empty: any path.
  std::filesystem::path path{};
  // Returned as given; by default what the system gives: "No space left on
  // device" for a write, an input/output error for the other operations.
  std::optional<kx::IoError> error{};
  // Instead of failing, the directory crashes just before the operation (see
  // crash()), which then fails as every later one does.
  bool crash = false;
};

struct FaultyDirectoryState;

class FaultyDirectory final : public Directory {
 public:
  // Over the existing folder `root`; what the folder holds now counts as
  // durable. Asserts that the folder opens.
  explicit FaultyDirectory(const std::filesystem::path& root);

  void inject(Fault fault);
  void clear_faults();
  // The operations of the kind attempted so far (failed ones included), on
  // any path or on `path` only.
  uint64_t count(FaultOp op) const;
  uint64_t count(FaultOp op, const std::filesystem::path& path) const;
  // Runs before every counted operation is decided, on the thread that does
  // it, with no lock held: a place for a test to wait, to act or to crash().
  void on_operation(std::function<void(FaultOp, const std::filesystem::path&)> hook);

  // A power loss now: every file written or replaced through the directory
  // loses what was written after its last data sync, and every name created,
  // replaced or removed since the last folder sync goes back to what that sync
  // made durable. Locks taken through the directory are released; every
  // operation of this handle, its clones and its writers fails from now on
  // with "simulated crash". Faults are cleared; counters stay. Safe from any
  // thread and from the hook: operations under way finish first.
  void crash();
  // The process is killed now, the machine keeps running: as crash(), but
  // the folder keeps everything that reached it, synced or not (what a writer
  // still buffered in memory never reached it). What the syncs made durable
  // stays as it was, so a later crash() still loses the unsynced rest.
  void kill();
  // Whether this handle's process has ended, by crash() or kill().
  bool has_crashed() const;
  // A handle for the next process: sees the folder as the disk holds it, fresh
  // memory mappings, faults and model shared with this handle's family.
  FaultyDirectory reopen() const;

  const std::filesystem::path& root_path() const;

  std::unique_ptr<Directory> box_clone() const override;
  // FaultyDirectory(MmapDirectory("<root>"))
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

 private:
  FaultyDirectory(std::shared_ptr<FaultyDirectoryState> state, uint64_t epoch)
      : state_(std::move(state)), epoch_(epoch) {}

  std::shared_ptr<FaultyDirectoryState> state_;
  uint64_t epoch_;  // the incarnation this handle belongs to
};

}  // namespace kestrix::directory::testutil
