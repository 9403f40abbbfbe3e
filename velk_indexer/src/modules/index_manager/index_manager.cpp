// The index manager. The cache is an AsyncRwLock over a hash map, taken for
// one lookup or one insert or removal at a time; opening and creating run on
// the blocking pool with no lock of the manager held. Openings of one name
// are joined: the first caller opens, later ones wait on its PendingOpen (a
// lock whose write side the opener holds until the result is in) and share
// what it got, so two writers of one folder never race for its lock file.
#include "velk_indexer/index_manager/index_manager.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "kestrix/index/index.h"
#include "kx/utf8.h"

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
AppResult<SharedIndexHandle> finish_handle(std::string name, fs::path path, Index index) {
  KX_TRY(IndexWriter writer, IndexWriter::create(index, WRITER_MEMORY_BUDGET), index_error);
  KX_TRY(IndexReader reader, index.reader(), index_error);
  return std::make_shared<IndexHandle>(std::move(name), std::move(path), std::move(index),
                                       std::move(reader), std::move(writer));
}

AppResult<SharedIndexHandle> open_from_disk(std::string name, fs::path path) {
  KX_TRY(Index index, Index::open_existing(path), index_error);
  return finish_handle(std::move(name), std::move(path), std::move(index));
}

AppResult<SharedIndexHandle> create_on_disk(std::string name, fs::path path,
                                            const std::vector<FieldDefinition>& fields) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return kx::Err(AppError(io_error(ec)));
  KX_TRY(kestrix::schema::Schema schema, build_schema(fields));
  kestrix::index::IndexBuilder builder;
  builder.with_schema(std::move(schema));
  // Refuses a folder already holding "meta.json", and gives the index fresh
  // default tokenizer registries.
  KX_TRY(Index index, builder.create_index(path), index_error);
  return finish_handle(std::move(name), std::move(path), std::move(index));
}

// The blocking task's own failure (it threw, or was dropped at shutdown)
// becomes AppError::Io; the task's result otherwise.
AppResult<SharedIndexHandle> flatten(kx::Result<AppResult<SharedIndexHandle>, kx::IoError> ran) {
  if (ran.is_err()) return kx::Err(AppError(std::move(ran).error()));
  return std::move(ran).value();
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

IndexHandle::IndexHandle(std::string name, fs::path path, Index index, IndexReader reader,
                         IndexWriter writer)
    : name_(std::move(name)),
      path_(std::move(path)),
      index_(std::move(index)),
      schema_(index_.schema()),
      reader_(std::move(reader)),
      writer_(std::optional<IndexWriter>(std::move(writer))) {}

IndexHandle::~IndexHandle() {
  // The lock's state is shared with its guards and with the thread that
  // handed the last guard over, which may let go of it a moment after the
  // guard's holder finished; the writer, its threads and its lock file must
  // not wait for that. Nobody holds the lock once the handle is unused.
  if (auto guard = writer_.try_write()) (*guard)->reset();
}

asio::awaitable<AppResult<IndexHandle::WriterGuard>> IndexHandle::writer() {
  WriterLock::WriteGuard guard = co_await writer_.write();
  if (!guard->has_value()) co_return kx::Err(AppError(AppError::DatabaseNotFound{name_}));
  co_return WriterGuard(std::move(guard));
}

AppResult<void> IndexHandle::reload() const {
  kx::MutexLock lock(reload_mutex_);
  if (is_retired_) return kx::Err(AppError(AppError::DatabaseNotFound{name_}));
  KX_TRY(, reader_.reload_searcher(), AppError);
  return {};
}

asio::awaitable<AppResult<kestrix::Opstamp>> IndexHandle::commit() {
  AppResult<WriterGuard> guard = co_await writer();
  if (guard.is_err()) co_return kx::Err(std::move(guard).error());
  auto committed = (*guard.value()).commit();
  if (committed.is_err()) co_return kx::Err(AppError(std::move(committed).error()));
  co_return committed.value();
}

asio::awaitable<void> IndexHandle::retire() {
  {
    WriterLock::WriteGuard guard = co_await writer_.write();
    guard->reset();  // joins the writer's threads and frees its lock file
  }
  {
    kx::MutexLock lock(reload_mutex_);
    is_retired_ = true;
  }
  // A reload reads "meta.json" and takes the meta lock file by the folder's
  // path, where a database of the same name may be created next.
  reader_.stop_watching();
}

// ---- IndexManager ----

// The result of one opening in progress, published to the callers that asked
// for the same name meanwhile. Empty if the opener was dropped unfinished.
// It holds no reference on the handle (the cache does): the lock's state may
// outlive the opening for a moment on another thread.
struct IndexManager::PendingOpen {
  using Lock =
      openrpc::AsyncRwLock<std::optional<kx::Result<std::weak_ptr<IndexHandle>, AppError>>>;
  Lock result;
};

IndexManager::IndexManager(fs::path base_dir, openrpc::BlockingPool& blocking)
    : base_dir_(std::move(base_dir)), blocking_(blocking) {}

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
  // post (and possibly the hand-off to another worker) of a grant through
  // the line; otherwise looked up again in the line's turn.
  if (SharedIndexHandle cached = find_cached(name)) co_return cached;
  {
    auto guard = co_await indexes_.read();
    if (auto it = guard->find(name); it != guard->end()) co_return it->second;
  }
  const std::optional<fs::path> path = database_path(name);
  if (!path || !status_readable(*path)) {
    co_return kx::Err(AppError(AppError::DatabaseNotFound{name}));
  }

  std::shared_ptr<PendingOpen> pending;
  std::optional<PendingOpen::Lock::ReadTicket> waiting;
  std::optional<PendingOpen::Lock::WriteTicket> opening;
  {
    kx::MutexLock lock(pending_mutex_);
    auto [it, inserted] = pending_.try_emplace(name);
    if (inserted) {
      it->second = std::make_shared<PendingOpen>();
      opening.emplace(it->second->result.request_write());
    } else {
      waiting.emplace(it->second->result.request_read());
    }
    pending = it->second;
  }
  if (waiting) {
    auto shared = co_await std::move(*waiting).async_wait();
    if (!shared->has_value()) {
      co_return kx::Err(AppError::task_failed("the opening of the database was abandoned"));
    }
    if ((*shared)->is_err()) co_return kx::Err((*shared)->error());
    SharedIndexHandle handle = (*shared)->value().lock();
    shared.unlock();
    // Closed again before this caller woke: open it anew.
    if (handle == nullptr) co_return co_await open(std::move(name));
    co_return handle;
  }

  auto slot = co_await std::move(*opening).async_wait();
  // However this frame ends, the name stops being pending before the slot is
  // released (declared after it, so destroyed first): a later caller then
  // finds the handle in the cache or opens anew.
  struct Unpend {
    IndexManager& manager;
    const std::string& name;
    ~Unpend() {
      kx::MutexLock lock(manager.pending_mutex_);
      manager.pending_.erase(name);
    }
  } unpend{*this, name};
  // An opening that ended between this caller's lookup and its turn here
  // has cached its handle: share it rather than open the folder twice.
  SharedIndexHandle cached;
  {
    auto guard = co_await indexes_.read();
    if (auto it = guard->find(name); it != guard->end()) cached = it->second;
  }
  if (cached) {
    *slot = std::weak_ptr<IndexHandle>(cached);
    co_return cached;
  }
  // Named before the co_await: g++ 12 mis-copies a capturing temporary there.
  auto task = [name, path = *path] { return open_from_disk(name, path); };
  AppResult<SharedIndexHandle> opened =
      flatten(co_await openrpc::run_blocking(blocking_, std::move(task)));
  if (opened.is_ok()) {
    co_await cache(name, opened.value());
    *slot = std::weak_ptr<IndexHandle>(opened.value());
  } else {
    *slot = kx::Err(opened.error());
  }
  co_return opened;
}

asio::awaitable<AppResult<SharedIndexHandle>> IndexManager::create(std::string name,
                                                                   SchemaDefinition definition) {
  const std::optional<fs::path> path = database_path(name);
  if (!path) {
    co_return kx::Err(
        AppError(kx::IoError(kx::IoErrorKind::InvalidInput, "not a database name: " + name)));
  }
  if (status_readable(*path)) co_return kx::Err(AppError(AppError::DatabaseAlreadyExists{name}));
  auto task = [name, path = *path, fields = std::move(definition.fields)] {
    return create_on_disk(name, path, fields);
  };
  AppResult<SharedIndexHandle> created =
      flatten(co_await openrpc::run_blocking(blocking_, std::move(task)));
  if (created.is_ok()) co_await cache(name, created.value());
  co_return created;
}

asio::awaitable<AppResult<std::vector<IndexInfo>>> IndexManager::list() {
  std::vector<IndexInfo> rows;
  if (!status_readable(base_dir_)) co_return rows;
  std::error_code ec;
  fs::directory_iterator it(base_dir_, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (!is_directory_followed(base_dir_ / name)) continue;
    if (!kx::is_valid_utf8(name)) continue;
    AppResult<SharedIndexHandle> opened = co_await open(name);
    if (opened.is_err()) continue;
    uint64_t doc_count = 0;
    // Held while its segments are walked: a reload may replace it meanwhile.
    const kestrix::core::Searcher searcher = opened.value()->searcher();
    for (const auto& segment : searcher.segment_readers()) {
      doc_count += segment.num_docs();
    }
    auto size = dir_size(base_dir_ / name);
    if (size.is_err()) continue;
    rows.push_back(IndexInfo{std::move(name), doc_count, size.value()});
  }
  if (ec) co_return kx::Err(AppError(io_error(ec)));
  co_return rows;
}

asio::awaitable<AppResult<bool>> IndexManager::close(std::string name) {
  const std::optional<fs::path> path = database_path(name);
  if (!path || !status_readable(*path)) {
    co_return kx::Err(AppError(AppError::DatabaseNotFound{name}));
  }
  auto guard = co_await indexes_.write();
  // The removed handle dies here, under the lock, if this was its last user.
  const bool was_open = guard->erase(name) > 0;
  co_return was_open;
}

asio::awaitable<AppResult<void>> IndexManager::delete_database(std::string name) {
  const std::optional<fs::path> path = database_path(name);
  if (!path || !status_readable(*path)) {
    co_return kx::Err(AppError(AppError::DatabaseNotFound{name}));
  }
  SharedIndexHandle removed;
  {
    auto guard = co_await indexes_.write();
    if (auto node = guard->extract(name); !node.empty()) removed = std::move(node.mapped());
  }
  // Requests still holding the handle may search on; its writer and its
  // reader's reloads stop here, before the folder goes, so neither can put
  // files back while it is removed, nor read or write a database created
  // again under this name.
  if (removed) {
    co_await removed->retire();
    removed.reset();
  }
  // The entry is first renamed out of the way, so that an opening of the
  // name asked for meanwhile finds nothing there rather than racing the
  // removal, and a creation makes a folder of its own.
  std::error_code ec;
  fs::path doomed = base_dir_ / fmt::format(".velk-deleted-{}-{}", ::getpid(), deletions_++);
  fs::rename(*path, doomed, ec);
  if (ec) doomed = *path;
  fs::remove_all(doomed, ec);  // a symbolic link: the link, never its target
  if (ec) co_return kx::Err(AppError(io_error(ec)));
  co_return AppResult<void>();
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
