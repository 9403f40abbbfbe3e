// The index manager. The cache is an AsyncRwLock over a hash map, taken for
// one lookup or one insert or removal at a time. Every call that looks at or
// changes a name's folder first takes the name's turn, an AsyncMutex made
// for the name while calls hold or wait for it: creating, opening, closing
// and deleting one name never overlap, so no call sees a folder half made
// or half removed, and two writers of one folder never race for its lock
// file. What touches a folder (the checks of what stands at a path,
// opening, creating, renaming, removing, listing and measuring) runs on the
// blocking pool with the turn held and no lock of the cache; a handle's
// writer calls run on its writer strand. A cached database is found without
// a turn.
#include "velk_indexer/index_manager/index_manager.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include "kestrix/index/index.h"
#include "kx/assert.h"
#include "kx/utf8.h"
#include "openrpc/runtime/async_mutex.h"
#include "openrpc/runtime/run_on.h"

namespace velk_indexer {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using kestrix::index::Index;
using kestrix::indexer::IndexWriter;
using kestrix::reader::IndexReader;

namespace {

constexpr auto index_error = [](auto error) {
  return AppError(kestrix::KestrixError(std::move(error)));
};

kx::IoError io_error(const std::error_code& code) { return kx::IoError::from_errno(code.value()); }

// Whether the status of the path, following links, can be read.
bool status_readable(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

bool is_directory_followed(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The writer and the reader of a freshly opened or created index. A reader
// that fails destroys the writer built before it (its lock file freed).
AppResult<SharedIndexHandle> finish_handle(std::string name, fs::path path, Index index,
                                           openrpc::BlockingPool& blocking) {
  KX_TRY(IndexWriter writer, IndexWriter::create(index, WRITER_MEMORY_BUDGET), index_error);
  KX_TRY(IndexReader reader, index.reader(), index_error);
  return std::make_shared<IndexHandle>(std::move(name), std::move(path), std::move(index),
                                       std::move(reader), std::move(writer), blocking);
}

// DatabaseNotFound when nothing is at the path.
AppResult<SharedIndexHandle> open_from_disk(std::string name, fs::path path,
                                            const IndexManager::IndexOpener& open_index,
                                            openrpc::BlockingPool& blocking) {
  if (!status_readable(path)) return kx::Err(AppError(AppError::DatabaseNotFound{name}));
  KX_TRY(Index index, open_index ? open_index(path) : Index::open_existing(path), index_error);
  return finish_handle(std::move(name), std::move(path), std::move(index), blocking);
}

AppResult<SharedIndexHandle> create_index_in(std::string name, fs::path path,
                                             kestrix::schema::Schema schema,
                                             openrpc::BlockingPool& blocking) {
  kestrix::index::IndexBuilder builder;
  builder.with_schema(std::move(schema));
  // Refuses a folder already holding "meta.json", and gives the index fresh
  // default tokenizer registries.
  KX_TRY(Index index, builder.create_index(path), index_error);
  return finish_handle(std::move(name), std::move(path), std::move(index), blocking);
}

// The folder (and its missing parents), then the index in it. A failure
// after the folder was made removes it, once everything built in it is gone,
// so that the name is free again.
AppResult<SharedIndexHandle> create_on_disk(std::string name, const fs::path& path,
                                            kestrix::schema::Schema schema,
                                            openrpc::BlockingPool& blocking) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return kx::Err(AppError(io_error(ec)));
  const bool made = fs::create_directory(path, ec);
  if (ec) return kx::Err(AppError(io_error(ec)));
  AppResult<SharedIndexHandle> created =
      create_index_in(std::move(name), path, std::move(schema), blocking);
  if (created.is_err() && made) fs::remove_all(path, ec);  // the creation's error is the answer
  return created;
}

// DatabaseNotFound when nothing is at the path (a pool task).
AppResult<void> check_found(const std::string& name, const fs::path& path) {
  if (!status_readable(path)) return kx::Err(AppError(AppError::DatabaseNotFound{name}));
  return {};
}

// The names under the base directory that may be databases, in the order
// the system lists them (a pool task).
AppResult<std::vector<std::string>> list_candidates(const fs::path& base_dir) {
  std::vector<std::string> names;
  if (!status_readable(base_dir)) return names;
  std::error_code ec;
  fs::directory_iterator it(base_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (!is_directory_followed(base_dir / name)) continue;
    if (!kx::is_valid_utf8(name)) continue;
    names.push_back(std::move(name));
  }
  if (ec) return kx::Err(AppError(io_error(ec)));
  return names;
}

}  // namespace

Json index_info_to_json(const IndexInfo& info) {
  Json row = Json::object();
  row["doc_count"] = info.doc_count;
  row["name"] = info.name;
  row["size_bytes"] = info.size_bytes;
  return row;
}

// ---- IndexHandle ----

IndexHandle::HeldSearcher::~HeldSearcher() {
  // The reader holds its current searcher: a count of one means it was
  // replaced and this is the last copy. No new copy can be made of it.
  if (searcher_.inner().use_count() == 1) {
    asio::post(blocking_->executor(), [let_go = std::move(searcher_)] {});
  }
}

IndexHandle::IndexHandle(std::string name, fs::path path, Index index, IndexReader reader,
                         IndexWriter writer, openrpc::BlockingPool& blocking)
    : name_(std::move(name)),
      path_(std::move(path)),
      index_(std::move(index)),
      schema_(index_.schema()),
      reader_(std::move(reader)),
      writer_(std::optional<IndexWriter>(std::move(writer))),
      blocking_(blocking),
      writer_strand_(asio::make_strand(blocking.executor())) {}

IndexHandle::~IndexHandle() {
  // The lock's state is shared with its guards and with the thread that
  // handed the last guard over, which may let go of it a moment after the
  // guard's holder finished; the writer, its threads and its lock file must
  // not wait for that. Nobody holds the lock once the handle is unused.
  if (auto guard = writer_.try_write()) (*guard)->reset();
}

asio::awaitable<AppResult<IndexHandle::WriterGuard>> IndexHandle::writer() {
  // Without the post of a grant through the line when nobody holds or waits.
  std::optional<WriterLock::WriteGuard> guard = writer_.try_write();
  if (!guard) guard = co_await writer_.write();
  if (!(*guard)->has_value()) co_return kx::Err(AppError(AppError::DatabaseNotFound{name_}));
  co_return WriterGuard(std::move(*guard));
}

AppResult<void> IndexHandle::reload() const {
  kx::MutexLock lock(reload_mutex_);
  if (is_retired_) return kx::Err(AppError(AppError::DatabaseNotFound{name_}));
  KX_TRY(, reader_.reload_searcher(), AppError);
  return {};
}

namespace {

// The bodies of the writer calls, run on the writer strand; each holds the
// handle for as long as it runs.

asio::awaitable<AppResult<kestrix::Opstamp>> commit_held(SharedIndexHandle handle) {
  KX_CO_TRY(const IndexHandle::WriterGuard writer, co_await handle->writer());
  KX_CO_TRY(const kestrix::Opstamp committed, writer->commit(), AppError);
  co_return committed;
}

asio::awaitable<AppResult<kestrix::Opstamp>> add_held(
    SharedIndexHandle handle, std::vector<kestrix::schema::document::CompactDoc> documents) {
  kestrix::Opstamp last = 0;
  for (kestrix::schema::document::CompactDoc& document : documents) {
    KX_CO_TRY(const IndexHandle::WriterGuard writer, co_await handle->writer());
    KX_CO_TRY(last, writer->add_document(std::move(document)), AppError);
  }
  co_return last;
}

asio::awaitable<AppResult<kestrix::Opstamp>> delete_held(SharedIndexHandle handle,
                                                         kestrix::schema::Term term) {
  KX_CO_TRY(const IndexHandle::WriterGuard writer, co_await handle->writer());
  KX_CO_TRY(const kestrix::Opstamp deleted, writer->delete_term(term), AppError);
  co_return deleted;
}

}  // namespace

asio::awaitable<AppResult<kestrix::Opstamp>> IndexHandle::commit() {
  co_return co_await openrpc::run_on(writer_strand_, commit_held(shared_from_this()));
}

asio::awaitable<AppResult<kestrix::Opstamp>> IndexHandle::add_documents(
    std::vector<kestrix::schema::document::CompactDoc> documents) {
  co_return co_await openrpc::run_on(writer_strand_,
                                     add_held(shared_from_this(), std::move(documents)));
}

asio::awaitable<AppResult<kestrix::Opstamp>> IndexHandle::delete_term(kestrix::schema::Term term) {
  co_return co_await openrpc::run_on(writer_strand_,
                                     delete_held(shared_from_this(), std::move(term)));
}

asio::awaitable<void> IndexHandle::retire() {
  auto retire_held = [](SharedIndexHandle handle) -> asio::awaitable<void> {
    {
      WriterLock::WriteGuard guard = co_await handle->writer_.write();
      guard->reset();  // joins the writer's threads and frees its lock file
    }
    {
      kx::MutexLock lock(handle->reload_mutex_);
      handle->is_retired_ = true;
    }
    // A reload reads "meta.json" and takes the meta lock file by the
    // folder's path, where a database of the same name may be created next.
    handle->reader_.stop_watching();
  };
  co_await openrpc::run_on(writer_strand_, retire_held(shared_from_this()));
}

// ---- IndexManager ----

// The turn of one name. `users` (guarded by the manager's names_mutex_)
// counts the calls holding or waiting for it; the last one to leave removes
// the entry.
struct IndexManager::NameLock {
  using Mutex = openrpc::AsyncMutex<std::monostate>;
  Mutex mutex;
  size_t users = 0;
};

// A held turn of one name; passes it to the next in line when destroyed.
class IndexManager::NameTurn {
 public:
  NameTurn(IndexManager& manager, std::string name, std::shared_ptr<NameLock> lock,
           NameLock::Mutex::Guard guard)
      : manager_(&manager),
        name_(std::move(name)),
        lock_(std::move(lock)),
        guard_(std::move(guard)) {}
  NameTurn(NameTurn&& other) noexcept
      : manager_(std::exchange(other.manager_, nullptr)),
        name_(std::move(other.name_)),
        lock_(std::move(other.lock_)),
        guard_(std::move(other.guard_)) {}
  NameTurn(const NameTurn&) = delete;
  NameTurn& operator=(const NameTurn&) = delete;
  NameTurn& operator=(NameTurn&&) = delete;
  ~NameTurn() {
    if (manager_ == nullptr) return;
    guard_.unlock();  // the next in line, still counted as a user, goes on
    kx::MutexLock lock(manager_->names_mutex_);
    if (--lock_->users == 0) manager_->turns_.erase(name_);
  }

 private:
  IndexManager* manager_;
  std::string name_;
  std::shared_ptr<NameLock> lock_;
  NameLock::Mutex::Guard guard_;
};

IndexManager::IndexManager(fs::path base_dir, openrpc::BlockingPool& blocking,
                           IndexOpener open_index)
    : base_dir_(std::move(base_dir)), blocking_(blocking), open_index_(std::move(open_index)) {}

IndexManager::~IndexManager() {
  // As for a handle's writer: the lock's state, and the cache inside it, may
  // be shared a moment longer by the thread that granted the last hold.
  if (auto guard = indexes_.try_write()) (*guard)->clear();
}

std::optional<fs::path> IndexManager::database_path(const std::string& name) const {
  // The dispatcher checks names first; a path is still only ever built from
  // one plain component.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return base_dir_ / name;
}

asio::awaitable<IndexManager::NameTurn> IndexManager::take_turn(std::string name) {
  std::shared_ptr<NameLock> lock;
  std::optional<NameLock::Mutex::Ticket> ticket;
  {
    kx::MutexLock guard(names_mutex_);
    std::shared_ptr<NameLock>& slot = turns_[name];
    if (slot == nullptr) slot = std::make_shared<NameLock>();
    ++slot->users;
    lock = slot;
    ticket.emplace(slot->mutex.request());
  }
  NameLock::Mutex::Guard held = co_await std::move(*ticket).async_wait();
  co_return NameTurn(*this, std::move(name), std::move(lock), std::move(held));
}

std::optional<IndexManager::NameTurn> IndexManager::try_take_turn(const std::string& name) {
  kx::MutexLock guard(names_mutex_);
  auto [it, inserted] = turns_.try_emplace(name);
  if (!inserted) return std::nullopt;
  it->second = std::make_shared<NameLock>();
  it->second->users = 1;
  std::optional<NameLock::Mutex::Guard> held = it->second->mutex.try_lock();
  KX_ASSERT(held.has_value());  // nobody else knows the new lock yet
  return NameTurn(*this, name, it->second, std::move(*held));
}

asio::awaitable<bool> IndexManager::retire_cached(const std::string& name) {
  SharedIndexHandle removed;
  {
    auto guard = co_await indexes_.write();
    if (auto node = guard->extract(name); !node.empty()) removed = std::move(node.mapped());
  }
  if (removed == nullptr) co_return false;
  // Requests still holding the handle may search on; its writer and its
  // reader's reloads stop here, before the folder is touched again, so
  // neither takes the folder's lock from a new handle nor puts files back
  // into a folder being removed or made anew.
  co_await removed->retire();
  // The last reference unmaps the index's files: on the pool.
  asio::post(blocking_.executor(), [let_go = std::move(removed)] {});
  co_return true;
}

asio::awaitable<void> IndexManager::cache(const std::string& name, SharedIndexHandle handle) {
  auto guard = co_await indexes_.write();
  std::swap((*guard)[name], handle);
  handle.reset();  // a replaced handle dies under the lock
}

SharedIndexHandle IndexManager::find_cached(const std::string& name) {
  auto guard = indexes_.try_read();
  if (!guard) return nullptr;
  const auto it = (*guard)->find(name);
  return it == (*guard)->end() ? nullptr : it->second;
}

asio::awaitable<AppResult<SharedIndexHandle>> IndexManager::open(std::string name) {
  // Taken at once when cached and no writer holds or waits, without the
  // post (and possibly the wake-up of the caller's loop) of a grant through
  // the line; otherwise looked up again in the line's turn.
  if (SharedIndexHandle cached = find_cached(name)) co_return cached;
  {
    auto guard = co_await indexes_.read();
    if (auto it = guard->find(name); it != guard->end()) co_return it->second;
  }
  const std::optional<fs::path> path = database_path(name);
  if (!path) co_return kx::Err(AppError(AppError::DatabaseNotFound{name}));

  const NameTurn turn = co_await take_turn(name);
  // An opening or a creation that held the turn before this one has cached
  // its handle: share it rather than open the folder twice.
  {
    auto guard = co_await indexes_.read();
    if (auto it = guard->find(name); it != guard->end()) co_return it->second;
  }
  // Named before the co_await: g++ 12 mis-copies a capturing temporary there.
  auto task = [this, name, path = *path] {
    return open_from_disk(name, path, open_index_, blocking_);
  };
  KX_CO_TRY(SharedIndexHandle opened, co_await on_blocking_pool(blocking_, std::move(task)));
  co_await cache(name, opened);
  co_return opened;
}

asio::awaitable<AppResult<SharedIndexHandle>> IndexManager::create(std::string name,
                                                                   SchemaDefinition definition) {
  const std::optional<fs::path> path = database_path(name);
  if (!path) {
    co_return kx::Err(
        AppError(kx::IoError(kx::IoErrorKind::InvalidInput, "not a database name: " + name)));
  }
  // A definition the engine would refuse, later or now, is refused before
  // anything is looked at or written. Built on the pool: a request may
  // define tens of thousands of fields.
  auto build = [fields = std::move(definition.fields)] { return build_schema(fields); };
  KX_CO_TRY(kestrix::schema::Schema schema, co_await on_blocking_pool(blocking_, std::move(build)));
  const NameTurn turn = co_await take_turn(name);
  auto look = [path = *path] { return AppResult<bool>(status_readable(path)); };
  KX_CO_TRY(const bool taken, co_await on_blocking_pool(blocking_, std::move(look)));
  if (taken) co_return kx::Err(AppError(AppError::DatabaseAlreadyExists{name}));
  // A handle still cached for a folder removed from outside.
  co_await retire_cached(name);
  auto task = [this, name, path = *path, schema = std::move(schema)] {
    return create_on_disk(name, path, schema, blocking_);
  };
  KX_CO_TRY(SharedIndexHandle created, co_await on_blocking_pool(blocking_, std::move(task)));
  co_await cache(name, created);
  co_return created;
}

asio::awaitable<AppResult<std::vector<IndexInfo>>> IndexManager::list() {
  auto candidates = [base = base_dir_] { return list_candidates(base); };
  KX_CO_TRY(std::vector<std::string> names,
            co_await on_blocking_pool(blocking_, std::move(candidates)));
  std::vector<IndexInfo> rows;
  for (std::string& name : names) {
    AppResult<SharedIndexHandle> opened = co_await open(name);
    if (opened.is_err()) continue;
    uint64_t doc_count = 0;
    {
      // Held while its segments are walked: a reload may replace it meanwhile.
      const IndexHandle::HeldSearcher searcher = opened.value()->hold_searcher();
      for (const auto& segment : searcher->segment_readers()) doc_count += segment.num_docs();
    }
    rows.push_back(IndexInfo{std::move(name), doc_count, 0});
  }
  // Measured on the pool; a database that cannot be measured is left out.
  auto measure = [base = base_dir_, rows = std::move(rows)]() mutable {
    std::vector<IndexInfo> measured;
    for (IndexInfo& row : rows) {
      auto size = dir_size(base / row.name);
      if (size.is_err()) continue;
      row.size_bytes = size.value();
      measured.push_back(std::move(row));
    }
    return AppResult<std::vector<IndexInfo>>(std::move(measured));
  };
  co_return co_await on_blocking_pool(blocking_, std::move(measure));
}

struct IndexManager::FoundTurn {
  NameTurn turn;
  fs::path path;
};

asio::awaitable<AppResult<IndexManager::FoundTurn>> IndexManager::take_found_turn(
    std::string name) {
  std::optional<fs::path> path = database_path(name);
  if (!path) co_return kx::Err(AppError(AppError::DatabaseNotFound{name}));
  NameTurn turn = co_await take_turn(name);
  auto look = [name, path = *path] { return check_found(name, path); };
  KX_CO_TRY(co_await on_blocking_pool(blocking_, std::move(look)));
  co_return FoundTurn{std::move(turn), std::move(*path)};
}

asio::awaitable<AppResult<bool>> IndexManager::close(std::string name) {
  KX_CO_TRY(const FoundTurn found, co_await take_found_turn(name));
  co_return co_await retire_cached(name);
}

AppResult<void> IndexManager::remove_folder(const fs::path& path) {
  // The entry is first renamed out of the way, so that a half-removed
  // database is never found under its name, even after a crash. The new name
  // is one that nothing is at and no call uses, and its turn is held: a
  // listing that meets the folder meanwhile waits, then finds it gone. It is
  // taken without waiting, so that no two deletions can wait for each other.
  std::error_code ec;
  std::optional<NameTurn> doomed_turn;
  fs::path doomed;
  while (!doomed_turn) {
    const std::string doomed_name = fmt::format(".velk-deleted-{}-{}", ::getpid(), deletions_++);
    std::optional<NameTurn> candidate = try_take_turn(doomed_name);
    doomed = base_dir_ / doomed_name;
    if (candidate && !fs::exists(fs::symlink_status(doomed, ec))) {
      doomed_turn.emplace(std::move(*candidate));
    }
  }
  fs::rename(path, doomed, ec);
  if (ec) doomed = path;
  fs::remove_all(doomed, ec);  // a symbolic link: the link, never its target
  if (ec) return kx::Err(AppError(io_error(ec)));
  return {};
}

asio::awaitable<AppResult<void>> IndexManager::delete_database(std::string name) {
  KX_CO_TRY(const FoundTurn found, co_await take_found_turn(name));
  co_await retire_cached(name);
  auto remove = [this, path = found.path] { return remove_folder(path); };
  co_return co_await on_blocking_pool(blocking_, std::move(remove));
}

// ---- dir_size ----

kx::Result<uint64_t, kx::IoError> dir_size(const fs::path& path) {
  struct stat root {};
  if (::stat(path.c_str(), &root) != 0 || !S_ISDIR(root.st_mode)) return uint64_t{0};
  // Folders reached through links are measured once each, so a link back up
  // the tree ends the walk instead of looping.
  std::set<std::pair<dev_t, ino_t>> seen{{root.st_dev, root.st_ino}};
  std::vector<fs::path> folders{path};
  uint64_t total = 0;
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path entry = it->path();
      struct stat target {};
      if (::stat(entry.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
        if (seen.insert({target.st_dev, target.st_ino}).second) folders.push_back(entry);
        continue;
      }
      struct stat own {};
      if (::lstat(entry.c_str(), &own) != 0) {
        // An open database's writer removes files of its own at any time: a
        // file gone since it was listed counts nothing rather than failing.
        if (errno == ENOENT) continue;
        return kx::Err(kx::IoError::from_errno(errno));
      }
      total += static_cast<uint64_t>(own.st_size);
    }
    if (ec) return kx::Err(io_error(ec));
  }
  return total;
}

}  // namespace velk_indexer
