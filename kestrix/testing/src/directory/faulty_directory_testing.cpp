// How the faulty directory models a power loss. Every file of the root that
// the directory knows (those present when it opened and those it created) is
// an Inode: how many bytes were written to it and how many of them its last
// data sync made durable. Two maps name inodes: `current`, the root's names as
// they are, and `durable`, the names as the last folder sync left them. A crash
// restores every name to its durable inode: a file that kept its name is cut
// back to its synced length; a name created since is removed; a name removed
// or replaced since is written again with the synced bytes of its durable
// inode, which the model read from the file just before its name went away.
// Operations hold `io_mutex` shared from their check to their model update,
// and the end of an incarnation (a crash or a kill) holds it alone, together
// with `mutex`, so it never sees an operation half done and no handle of the
// next incarnation acts before the folder is put back.

#include "kestrix/directory/faulty_directory_testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "directory/file_io.h"
#include "kestrix/directory/mmap_directory.h"
#include "kx/assert.h"
#include "kx/debug.h"
#include "kx/mutex.h"
#include "kx/unique_fd.h"

namespace kestrix::directory::testutil {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using file_io::at_path;
using file_io::sync_fd;
using file_io::sync_folder;
using file_io::write_whole;

namespace {

kx::IoError crash_error() { return kx::IoError(kx::IoErrorKind::Other, "simulated crash"); }

kx::IoError default_error(FaultOp op) {
  return kx::IoError::from_errno(op == FaultOp::Write ? ENOSPC : EIO);
}

// The name of a path in the root, or nothing for a path the model leaves alone
// (in a subfolder, absolute, or not a file name).
std::optional<std::string> root_name(const fs::path& path) {
  if (path.is_absolute() || path.has_parent_path() || !path.has_filename()) return std::nullopt;
  const std::string name = path.filename().string();
  if (name == "." || name == "..") return std::nullopt;
  return name;
}

// The file's bytes, or nothing when it is gone.
std::optional<Bytes> read_whole(const fs::path& path) {
  const kx::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.is_open()) return std::nullopt;
  kx::IoResult<Bytes> data = file_io::read_rest(fd.get());
  KX_ASSERT_MSG(data.is_ok(), "the faulty directory could not keep a copy of a durable file");
  return std::move(*data);
}

struct Inode {
  uint64_t len = 0;         // bytes written
  uint64_t synced_len = 0;  // of which the last data sync made durable
  // The file's bytes, read when its last name went away while a folder sync
  // still names it; later writes through an open writer are added.
  std::optional<Bytes> saved;
};
using InodePtr = std::shared_ptr<Inode>;

struct ArmedFault {
  Fault fault;
  uint64_t seen = 0;  // matching operations since it was injected
};

// A lock taken through the directory; a crash releases it.
struct LockSlot {
  kx::Mutex mutex;  // guards lock
  std::optional<DirectoryLock> lock KX_GUARDED_BY(mutex);
};

class SlotGuard final : public DirectoryLock::Guard {
 public:
  explicit SlotGuard(std::shared_ptr<LockSlot> slot) : slot_(std::move(slot)) {}
  ~SlotGuard() override {
    kx::MutexLock guard(slot_->mutex);
    slot_->lock.reset();
  }

 private:
  std::shared_ptr<LockSlot> slot_;
};

}  // namespace

struct FaultyDirectoryState {
  explicit FaultyDirectoryState(fs::path root_path) : root(std::move(root_path)) {}

  std::shared_ptr<MmapDirectory> open_inner() const {
    auto opened = MmapDirectory::open(root);
    KX_ASSERT_MSG(opened.is_ok(), "the faulty directory's folder does not open");
    return std::make_shared<MmapDirectory>(std::move(opened).value());
  }

  // The inner directory for a handle of `handle_epoch`; null once it crashed.
  std::shared_ptr<MmapDirectory> inner_for(uint64_t handle_epoch) const {
    kx::MutexLock guard(mutex);
    return handle_epoch == epoch ? inner : nullptr;
  }

  // Counts one operation and decides it: nothing to go on, or the error to
  // return. Runs the hook first. A crash fault crashes here; so the caller
  // must not hold io_mutex.
  std::optional<kx::IoError> enter(uint64_t handle_epoch, FaultOp op, const fs::path& path) {
    std::function<void(FaultOp, const fs::path&)> hook_copy;
    {
      kx::MutexLock guard(mutex);
      if (handle_epoch != epoch) return crash_error();
      hook_copy = hook;
    }
    if (hook_copy) hook_copy(op, path);
    std::optional<kx::IoError> error;
    bool crashing = false;
    {
      kx::MutexLock guard(mutex);
      if (handle_epoch != epoch) return crash_error();
      ++totals[op];
      ++counts[{op, path.native()}];
      for (ArmedFault& armed : faults) {
        const Fault& f = armed.fault;
        if (f.op != op || (!f.path.empty() && f.path != path)) continue;
        ++armed.seen;
        const bool fires = armed.seen == f.nth || (f.and_later && armed.seen > f.nth);
        if (!fires || error.has_value() || crashing) continue;
        if (f.crash) {
          crashing = true;
        } else {
          error = f.error.has_value() ? *f.error : default_error(op);
        }
      }
    }
    if (crashing) {
      end(handle_epoch, /*power_loss=*/true);
      return crash_error();
    }
    return error;
  }

  bool is_alive(uint64_t handle_epoch) const {
    kx::MutexLock guard(mutex);
    return handle_epoch == epoch;
  }

  // Ends the incarnation `handle_epoch` (nothing if it has ended already): its
  // handles and writers fail from now on, its locks are released, faults are
  // cleared, and on a power loss the folder goes back to what the syncs made
  // durable.
  void end(uint64_t handle_epoch, bool power_loss) {
    std::unique_lock io(io_mutex);
    kx::MutexLock guard(mutex);
    if (handle_epoch != epoch) return;
    ++epoch;
    if (power_loss) restore();
    faults.clear();
    for (const std::weak_ptr<LockSlot>& weak : locks) {
      if (auto slot = weak.lock()) {
        kx::MutexLock slot_guard(slot->mutex);
        slot->lock.reset();
      }
    }
    locks.clear();
    inner = open_inner();
  }

  bool is_durable(const InodePtr& inode) const KX_REQUIRES(mutex) {
    for (const auto& [name, durable_inode] : durable) {
      if (durable_inode == inode) return true;
    }
    return false;
  }

  // The name is about to stop leading to its inode: keep the bytes a crash
  // may have to put back. Holds mutex.
  void detach(const std::string& name) KX_REQUIRES(mutex) {
    auto it = current.find(name);
    if (it == current.end()) return;
    const InodePtr inode = it->second;
    if (!inode->saved.has_value() && is_durable(inode)) inode->saved = read_whole(root / name);
  }

  // Puts the root back as the last syncs left it; see the top of the file.
  // Holds io_mutex alone and mutex.
  void restore() KX_REQUIRES(mutex) {
    for (const auto& [name, inode] : durable) {
      auto it = current.find(name);
      if ((it != current.end() && it->second == inode) || inode->saved.has_value()) continue;
      for (const auto& [other, current_inode] : current) {
        if (current_inode == inode) {
          inode->saved = read_whole(root / other);
          break;
        }
      }
    }
    std::map<std::string, InodePtr> names = current;
    names.insert(durable.begin(), durable.end());
    for (const auto& [name, unused] : names) {
      const fs::path file = root / name;
      const auto d = durable.find(name);
      const auto c = current.find(name);
      const InodePtr durable_inode = d != durable.end() ? d->second : nullptr;
      if (durable_inode != nullptr && c != current.end() && c->second == durable_inode) {
        if (durable_inode->len > durable_inode->synced_len) {
          KX_ASSERT_MSG(
              ::truncate(file.c_str(), static_cast<off_t>(durable_inode->synced_len)) == 0,
              "the faulty directory could not cut a file back to its synced length");
        }
        continue;
      }
      KX_ASSERT_MSG(::unlink(file.c_str()) == 0 || errno == ENOENT,
                    "the faulty directory could not remove a name that was not durable");
      if (durable_inode == nullptr || !durable_inode->saved.has_value()) continue;
      const Bytes& saved = *durable_inode->saved;
      const size_t keep = std::min<size_t>(saved.size(), durable_inode->synced_len);
      const kx::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      KX_ASSERT_MSG(
          fd.is_open() && write_whole(fd.get(), std::span(saved).subspan(0, keep)).is_ok(),
          "the faulty directory could not put a durable file back");
    }
    for (const auto& [name, inode] : durable) {
      inode->len = inode->synced_len;
      inode->saved.reset();
    }
    current = durable;
  }

  const fs::path root;
  std::shared_mutex io_mutex;               // see the top of the file
  mutable kx::Mutex mutex;                  // guards every field below
  uint64_t epoch KX_GUARDED_BY(mutex) = 0;  // one more for every crash or kill
  std::shared_ptr<MmapDirectory> inner KX_GUARDED_BY(mutex);
  std::map<std::string, InodePtr> current KX_GUARDED_BY(mutex);
  std::map<std::string, InodePtr> durable KX_GUARDED_BY(mutex);
  std::vector<ArmedFault> faults KX_GUARDED_BY(mutex);
  std::map<FaultOp, uint64_t> totals KX_GUARDED_BY(mutex);
  std::map<std::pair<FaultOp, std::string>, uint64_t> counts KX_GUARDED_BY(mutex);
  std::function<void(FaultOp, const fs::path&)> hook KX_GUARDED_BY(mutex);
  std::vector<std::weak_ptr<LockSlot>> locks KX_GUARDED_BY(mutex);
};

namespace {

// A file being written: counts and fails its writes and its sync, and tells
// the model how much of it is written and synced.
class FaultyWriter final : public kestrix_common::TerminatingWrite {
 public:
  FaultyWriter(std::shared_ptr<FaultyDirectoryState> state, uint64_t epoch, fs::path path,
               InodePtr inode, std::unique_ptr<kestrix_common::TerminatingWrite> file)
      : state_(std::move(state)),
        epoch_(epoch),
        path_(std::move(path)),
        inode_(std::move(inode)),
        file_(std::move(file)) {}

  kx::IoResult<size_t> write(std::span<const uint8_t> buf) override {
    if (auto error = state_->enter(epoch_, FaultOp::Write, path_)) return kx::Err(*error);
    std::shared_lock io(state_->io_mutex);
    if (!is_alive()) return kx::Err(crash_error());
    KX_TRY(size_t n, file_->write(buf));
    kx::MutexLock guard(state_->mutex);
    if (inode_ != nullptr) {
      inode_->len += n;
      if (inode_->saved.has_value()) {
        inode_->saved->insert(inode_->saved->end(), buf.begin(), buf.begin() + n);
      }
    }
    return n;
  }
  kx::IoResult<void> flush() override {
    if (!is_alive()) return kx::Err(crash_error());
    return file_->flush();
  }
  kx::IoResult<void> terminate_ref() override {
    if (auto error = state_->enter(epoch_, FaultOp::Sync, path_)) return kx::Err(*error);
    std::shared_lock io(state_->io_mutex);
    if (!is_alive()) return kx::Err(crash_error());
    KX_TRY(file_->terminate_ref());
    kx::MutexLock guard(state_->mutex);
    if (inode_ != nullptr) inode_->synced_len = inode_->len;
    return {};
  }

 private:
  bool is_alive() const { return state_->is_alive(epoch_); }

  std::shared_ptr<FaultyDirectoryState> state_;
  uint64_t epoch_;
  fs::path path_;
  InodePtr inode_;  // null for a file outside the model
  std::unique_ptr<kestrix_common::TerminatingWrite> file_;
};

}  // namespace

FaultyDirectory::FaultyDirectory(const fs::path& root) : epoch_(0) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  KX_ASSERT_MSG(!ec, "the faulty directory's folder does not exist");
  state_ = std::make_shared<FaultyDirectoryState>(canonical);
  kx::MutexLock guard(state_->mutex);
  state_->inner = state_->open_inner();
  for (const auto& entry : fs::directory_iterator(canonical, ec)) {
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec)) continue;
    const uint64_t len = entry.file_size(entry_ec);
    if (entry_ec) continue;
    state_->current[entry.path().filename().string()] =
        std::make_shared<Inode>(Inode{len, len, {}});
  }
  state_->durable = state_->current;
}

void FaultyDirectory::inject(Fault fault) {
  KX_ASSERT(fault.nth >= 1);
  kx::MutexLock guard(state_->mutex);
  state_->faults.push_back(ArmedFault{std::move(fault)});
}

void FaultyDirectory::clear_faults() {
  kx::MutexLock guard(state_->mutex);
  state_->faults.clear();
}

uint64_t FaultyDirectory::count(FaultOp op) const {
  kx::MutexLock guard(state_->mutex);
  const auto it = state_->totals.find(op);
  return it == state_->totals.end() ? 0 : it->second;
}

uint64_t FaultyDirectory::count(FaultOp op, const fs::path& path) const {
  kx::MutexLock guard(state_->mutex);
  const auto it = state_->counts.find({op, path.native()});
  return it == state_->counts.end() ? 0 : it->second;
}

void FaultyDirectory::on_operation(std::function<void(FaultOp, const fs::path&)> hook) {
  kx::MutexLock guard(state_->mutex);
  state_->hook = std::move(hook);
}

void FaultyDirectory::crash() { state_->end(epoch_, /*power_loss=*/true); }

void FaultyDirectory::kill() { state_->end(epoch_, /*power_loss=*/false); }

bool FaultyDirectory::has_crashed() const { return state_->inner_for(epoch_) == nullptr; }

FaultyDirectory FaultyDirectory::reopen() const {
  kx::MutexLock guard(state_->mutex);
  return FaultyDirectory(state_, state_->epoch);
}

const fs::path& FaultyDirectory::root_path() const { return state_->root; }

std::unique_ptr<Directory> FaultyDirectory::box_clone() const {
  return std::unique_ptr<Directory>(new FaultyDirectory(state_, epoch_));
}

std::string FaultyDirectory::debug() const {
  return "FaultyDirectory(MmapDirectory(" + kx::quote_path(state_->root) + "))";
}

kx::Result<FileHandlePtr, OpenReadError> FaultyDirectory::get_file_handle(
    const fs::path& path) const {
  const auto inner = state_->inner_for(epoch_);
  if (inner == nullptr)
    return kx::Err(OpenReadError(OpenReadError::IoError{share(crash_error()), path}));
  return inner->get_file_handle(path);
}

kx::Result<void, DeleteError> FaultyDirectory::delete_file(const fs::path& path) const {
  if (auto error = state_->enter(epoch_, FaultOp::Delete, path)) {
    return kx::Err(DeleteError(DeleteError::IoError{share(std::move(*error)), path}));
  }
  std::shared_lock io(state_->io_mutex);
  const auto inner = state_->inner_for(epoch_);
  if (inner == nullptr)
    return kx::Err(DeleteError(DeleteError::IoError{share(crash_error()), path}));
  const std::optional<std::string> name = root_name(path);
  if (name.has_value()) {
    kx::MutexLock guard(state_->mutex);
    state_->detach(*name);
  }
  KX_TRY(inner->delete_file(path));
  if (name.has_value()) {
    kx::MutexLock guard(state_->mutex);
    state_->current.erase(*name);
  }
  return {};
}

kx::Result<bool, OpenReadError> FaultyDirectory::exists(const fs::path& path) const {
  const auto inner = state_->inner_for(epoch_);
  if (inner == nullptr)
    return kx::Err(OpenReadError(OpenReadError::IoError{share(crash_error()), path}));
  return inner->exists(path);
}

kx::Result<WritePtr, OpenWriteError> FaultyDirectory::open_write(const fs::path& path) const {
  std::shared_lock io(state_->io_mutex);
  const auto inner = state_->inner_for(epoch_);
  if (inner == nullptr) {
    return kx::Err(OpenWriteError(OpenWriteError::IoError{share(crash_error()), path}));
  }
  KX_TRY(WritePtr file, inner->open_write(path));
  InodePtr inode;
  if (const std::optional<std::string> name = root_name(path)) {
    inode = std::make_shared<Inode>();
    kx::MutexLock guard(state_->mutex);
    state_->current[*name] = inode;
  }
  return WritePtr(std::make_unique<FaultyWriter>(state_, epoch_, path, std::move(inode),
                                                 std::move(file).into_inner()));
}

kx::Result<std::vector<uint8_t>, OpenReadError> FaultyDirectory::atomic_read(
    const fs::path& path) const {
  const auto inner = state_->inner_for(epoch_);
  if (inner == nullptr)
    return kx::Err(OpenReadError(OpenReadError::IoError{share(crash_error()), path}));
  return inner->atomic_read(path);
}

// The steps of MmapDirectory::atomic_write, each one a place for a fault.
kx::IoResult<void> FaultyDirectory::atomic_write(const fs::path& path,
                                                 std::span<const uint8_t> data) const {
  const fs::path full_path = state_->root / path;
  if (!full_path.has_relative_path()) {
    return kx::Err(
        kx::IoError(kx::IoErrorKind::InvalidInput,
                    "Path " + kx::quote_path(full_path) + " does not have parent directory."));
  }
  const fs::path parent = full_path.parent_path();
  const bool in_root = parent == state_->root;
  const std::optional<std::string> name = in_root ? root_name(full_path.filename()) : std::nullopt;

  fs::path temp_path;
  std::string temp;
  kx::UniqueFd fd;
  {
    std::shared_lock io(state_->io_mutex);
    // Checked under the lock: a crash between the check and the creation
    // would leave the next process a file the dead one made.
    if (!state_->is_alive(epoch_)) return kx::Err(crash_error());
    KX_TRY(file_io::TempFile created, file_io::create_temp_file(parent));
    temp_path = std::move(created.path);
    temp = temp_path.filename().string();
    fd = std::move(created.fd);
    if (name.has_value()) {
      kx::MutexLock guard(state_->mutex);
      state_->current[temp] = std::make_shared<Inode>();
    }
  }
  const auto forget_temp = [&] {
    ::unlink(temp_path.c_str());
    if (name.has_value()) {
      kx::MutexLock guard(state_->mutex);
      state_->current.erase(temp);
    }
  };
  // Fails the write and removes the temporary file, unless the directory
  // crashed meanwhile: a dead process cleans up nothing.
  const auto fail = [&](kx::IoError error) -> kx::IoResult<void> {
    fd.reset();
    std::shared_lock io(state_->io_mutex);
    if (state_->inner_for(epoch_) != nullptr) forget_temp();
    return kx::Err(std::move(error));
  };
  const auto set_temp = [&](auto update) {
    if (!name.has_value()) return;
    kx::MutexLock guard(state_->mutex);
    if (auto it = state_->current.find(temp); it != state_->current.end()) update(*it->second);
  };

  if (auto error = state_->enter(epoch_, FaultOp::Write, path)) return fail(std::move(*error));
  {
    std::shared_lock io(state_->io_mutex);
    if (!state_->is_alive(epoch_)) {
      io.unlock();
      return fail(crash_error());
    }
    if (auto written = write_whole(fd.get(), data); written.is_err()) {
      io.unlock();
      return fail(at_path(written.error(), temp_path));
    }
    set_temp([&](Inode& inode) { inode.len = data.size(); });
  }
  if (auto error = state_->enter(epoch_, FaultOp::Sync, path)) return fail(std::move(*error));
  {
    std::shared_lock io(state_->io_mutex);
    if (!state_->is_alive(epoch_)) {
      io.unlock();
      return fail(crash_error());
    }
    if (auto synced = sync_fd(fd.get()); synced.is_err()) {
      io.unlock();
      return fail(std::move(synced).error());
    }
    set_temp([&](Inode& inode) { inode.synced_len = inode.len; });
  }
  fd.reset();
  if (auto error = state_->enter(epoch_, FaultOp::Rename, path)) return fail(std::move(*error));
  {
    std::shared_lock io(state_->io_mutex);
    if (state_->inner_for(epoch_) == nullptr) return kx::Err(crash_error());
    kx::MutexLock guard(state_->mutex);
    if (name.has_value()) state_->detach(*name);
    if (::rename(temp_path.c_str(), full_path.c_str()) != 0) {
      const int code = errno;
      ::unlink(temp_path.c_str());
      state_->current.erase(temp);
      return kx::Err(kx::IoError::from_errno(code));
    }
    if (name.has_value()) {
      state_->current[*name] = state_->current[temp];
      state_->current.erase(temp);
    }
  }
  if (auto error = state_->enter(epoch_, FaultOp::Sync, path)) return kx::Err(std::move(*error));
  std::shared_lock io(state_->io_mutex);
  if (state_->inner_for(epoch_) == nullptr) return kx::Err(crash_error());
  KX_TRY(sync_folder(parent));
  if (in_root) {
    kx::MutexLock guard(state_->mutex);
    state_->durable = state_->current;
  }
  return {};
}

kx::IoResult<void> FaultyDirectory::sync_directory() const {
  if (auto error = state_->enter(epoch_, FaultOp::SyncDirectory, fs::path())) {
    return kx::Err(std::move(*error));
  }
  std::shared_lock io(state_->io_mutex);
  const auto inner = state_->inner_for(epoch_);
  if (inner == nullptr) return kx::Err(crash_error());
  KX_TRY(inner->sync_directory());
  kx::MutexLock guard(state_->mutex);
  state_->durable = state_->current;
  return {};
}

kx::Result<DirectoryLock, LockError> FaultyDirectory::acquire_lock(const Lock& lock) const {
  const auto inner = state_->inner_for(epoch_);
  if (inner == nullptr) return kx::Err(LockError(LockError::IoError{share(crash_error())}));
  KX_TRY(DirectoryLock held, inner->acquire_lock(lock));
  auto slot = std::make_shared<LockSlot>();
  {
    kx::MutexLock slot_guard(slot->mutex);
    slot->lock.emplace(std::move(held));
  }
  {
    kx::MutexLock guard(state_->mutex);
    if (state_->epoch != epoch_)
      return kx::Err(LockError(LockError::IoError{share(crash_error())}));
    std::erase_if(state_->locks,
                  [](const std::weak_ptr<LockSlot>& weak) { return weak.expired(); });
    state_->locks.push_back(slot);
  }
  return DirectoryLock(std::make_unique<SlotGuard>(std::move(slot)));
}

KestrixResult<WatchHandle> FaultyDirectory::watch(WatchCallback callback) const {
  const auto inner = state_->inner_for(epoch_);
  if (inner == nullptr) return kx::Err(KestrixError(crash_error()));
  return inner->watch(std::move(callback));
}

}  // namespace kestrix::directory::testutil
