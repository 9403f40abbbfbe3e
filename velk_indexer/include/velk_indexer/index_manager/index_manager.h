// The index manager: the one owner of the databases, each an engine index in
// the folder of its name directly under the base directory. It creates,
// opens, lists, closes and deletes them and caches one shared IndexHandle per
// open database (index, reader, the single writer). Every call that touches
// the folders or waits for the engine does so on the pool for blocking work,
// never on the caller's thread (docs/threads.md). Thread-safe. Lock order:
// the selection lock, a name's turn, the handle cache, a database's writer
// lock; the cache lock is never held across file operations, blocking work
// or another lock's wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrix/core/searcher.h"
#include "kestrix/doc_id.h"
#include "kestrix/index/index.h"
#include "kestrix/indexer/index_writer.h"
#include "kestrix/reader/index_reader.h"
#include "kestrix/schema/document/compact_doc.h"
#include "kestrix/schema/schema.h"
#include "kestrix/schema/term.h"
#include "kx/io_error.h"
#include "kx/mutex.h"
#include "kx/result.h"
#include "openrpc/asio.h"
#include "openrpc/runtime/async_rw_lock.h"
#include "openrpc/runtime/blocking_pool.h"
#include "velk_indexer/error/error.h"
#include "velk_indexer/rpc/json.h"
#include "velk_indexer/schema/schema_definition.h"

namespace velk_indexer {

// The memory budget of every index writer of the service: 1 to 3 indexing
// threads, depending on the processors.
inline constexpr uint64_t WRITER_MEMORY_BUDGET = 50'000'000;

// One row of db.list.
struct IndexInfo {
  std::string name;
  uint64_t doc_count = 0;  // live documents in the current searcher
  uint64_t size_bytes = 0;
  bool operator==(const IndexInfo&) const = default;
};

// {"doc_count": n, "name": s, "size_bytes": n}.
Json index_info_to_json(const IndexInfo& info);

// The blocking task's own failure (it threw, or was dropped at the stop)
// as AppError::Io; the task's result otherwise.
template <class T>
AppResult<T> flatten(kx::Result<AppResult<T>, kx::IoError> ran) {
  if (ran.is_err()) return kx::Err(AppError(std::move(ran).error()));
  return std::move(ran).value();
}

// Runs `fn()`, which gives an AppResult, on the pool and resumes the caller
// on its own executor with that result (flatten).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(openrpc::BlockingPool& pool,
                                                                  F fn) {
  co_return flatten(co_await openrpc::run_blocking(pool, std::move(fn)));
}

// One open database. Shared: the manager's cache holds one reference and
// every request using the database another. Destroying the last reference
// stops the writer (threads joined, lock file freed, uncommitted work
// discarded) and the reader's watch, on the thread that lets go. Its writer
// calls (commit, add_documents, delete_term, retire) run on the handle's
// writer strand, a strand of the pool for blocking work where every one of
// them waits for the writer lock: the lock goes from one to the next as a
// step of the same strand, without waking a thread, and an engine call that
// blocks holds a thread of the pool, never the caller's. Must be destroyed
// before the pool.
class IndexHandle : public std::enable_shared_from_this<IndexHandle> {
 public:
  // The writer slot is empty once the database was deleted (retired).
  using WriterLock = openrpc::AsyncRwLock<std::optional<kestrix::indexer::IndexWriter>>;

  // The exclusive hold of the handle's writer.
  class WriterGuard {
   public:
    explicit WriterGuard(WriterLock::WriteGuard guard) : guard_(std::move(guard)) {}
    kestrix::indexer::IndexWriter& operator*() const { return **guard_; }
    kestrix::indexer::IndexWriter* operator->() const { return &**guard_; }
    // Gives the lock up early.
    void unlock() { guard_.unlock(); }

   private:
    WriterLock::WriteGuard guard_;
  };

  // A copy of the reader's current searcher, held for one request. When it
  // goes as the last copy of a searcher that the reader has replaced, the
  // searcher is let go on the pool: its segments' files may have been
  // deleted since, and the last unmapping of a deleted file frees it on the
  // thread that lets go, which can take milliseconds.
  class HeldSearcher {
   public:
    HeldSearcher(kestrix::core::Searcher searcher, openrpc::BlockingPool& blocking)
        : searcher_(std::move(searcher)), blocking_(&blocking) {}
    HeldSearcher(const HeldSearcher&) = delete;
    HeldSearcher& operator=(const HeldSearcher&) = delete;
    ~HeldSearcher();

    const kestrix::core::Searcher& operator*() const { return searcher_; }
    const kestrix::core::Searcher* operator->() const { return &searcher_; }

   private:
    kestrix::core::Searcher searcher_;
    openrpc::BlockingPool* blocking_;
  };

  // Made shared (make_shared): the writer calls keep the handle alive for as
  // long as they run on the strand.
  IndexHandle(std::string name, std::filesystem::path path, kestrix::index::Index index,
              kestrix::reader::IndexReader reader, kestrix::indexer::IndexWriter writer,
              openrpc::BlockingPool& blocking);
  IndexHandle(const IndexHandle&) = delete;
  // Stops the writer here, on the thread letting go of the handle.
  ~IndexHandle();
  IndexHandle& operator=(const IndexHandle&) = delete;

  const std::string& name() const { return name_; }
  const std::filesystem::path& path() const { return path_; }
  const kestrix::index::Index& index() const { return index_; }
  const kestrix::schema::Schema& schema() const { return schema_; }
  const kestrix::reader::IndexReader& reader() const { return reader_; }

  // The writer, held exclusively until the guard goes (waiting in request
  // order behind earlier holders), on the caller's executor; taken at once
  // when nobody holds or waits for it. DatabaseNotFound once the database
  // was deleted. Hold it for one engine call; engine calls that block belong
  // on the writer strand (the calls below).
  boost::asio::awaitable<AppResult<WriterGuard>> writer();
  // The reader's current searcher; takes no lock and never waits.
  kestrix::core::Searcher searcher() const { return reader_.current_searcher(); }
  HeldSearcher hold_searcher() const { return HeldSearcher(searcher(), blocking_); }
  // A new searcher over the last commit, made current now; on an engine error
  // the previous one stays. DatabaseNotFound once the database was deleted.
  // Blocks (it reads the folder and waits for a reload under way): for the
  // pool, or the start-up thread.
  [[nodiscard]] AppResult<void> reload() const;

  // The writer calls, each on the writer strand under the writer lock; the
  // caller is resumed on its own executor.
  //
  // Commits under one hold, which lasts until the engine is done, and returns
  // the opstamp; does not reload the reader.
  boost::asio::awaitable<AppResult<kestrix::Opstamp>> commit();
  // Adds the documents in order, each under a hold of its own, so that other
  // requests' writer calls may come between two: the last opstamp (0 for
  // none). The first failure ends it; the documents before it stay queued.
  boost::asio::awaitable<AppResult<kestrix::Opstamp>> add_documents(
      std::vector<kestrix::schema::document::CompactDoc> documents);
  // Queues the deletion of the term's documents under one hold.
  boost::asio::awaitable<AppResult<kestrix::Opstamp>> delete_term(kestrix::schema::Term term);
  // Drops the writer under its lock and leaves the slot empty, then ends the
  // reader's reloads, waiting for one in progress: later writer operations and
  // reloads answer DatabaseNotFound, and nothing of the handle touches the
  // folder any more. Searches go on over the current searcher.
  boost::asio::awaitable<void> retire();

  // Requests waiting for the writer (for tests and diagnostics).
  std::size_t writer_waiters() const { return writer_.queued(); }

 private:
  const std::string name_;
  const std::filesystem::path path_;
  const kestrix::index::Index index_;
  const kestrix::schema::Schema schema_;
  const kestrix::reader::IndexReader reader_;
  WriterLock writer_;
  openrpc::BlockingPool& blocking_;
  const boost::asio::strand<openrpc::BlockingPool::Executor> writer_strand_;
  mutable kx::Mutex reload_mutex_;  // held for a whole reload, and to retire
  bool is_retired_ KX_GUARDED_BY(reload_mutex_) = false;
};

using SharedIndexHandle = std::shared_ptr<IndexHandle>;

class IndexManager {
 public:
  // How a database's folder is opened as an index: Index::open_existing,
  // unless a test reads it through a directory of its own.
  using IndexOpener =
      std::function<kestrix::KestrixResult<kestrix::index::Index>(const std::filesystem::path&)>;

  // No I/O; the base directory is made by start-up. `blocking` runs every
  // call's file and engine work and must outlive the manager and every
  // handle it made.
  IndexManager(std::filesystem::path base_dir, openrpc::BlockingPool& blocking,
               IndexOpener open_index = {});
  IndexManager(const IndexManager&) = delete;
  IndexManager& operator=(const IndexManager&) = delete;
  // The cached handles go here, on the thread letting go of the manager.
  ~IndexManager();

  const std::filesystem::path& base_dir() const { return base_dir_; }
  openrpc::BlockingPool& blocking() const { return blocking_; }

  // The calls that look at or change a name's folder (create, delete, close
  // and the opening of an uncached database, list's included) take the
  // name's turn: they run one at a time per name, in the order they asked,
  // so each answers as if it had run alone.
  //
  // The cached handle, or the database opened from disk and cached; callers
  // asking for one name while it is being opened get the handle it cached.
  // DatabaseNotFound when nothing exists at its path; Index when the engine
  // cannot open it (a file or an empty folder named so included).
  boost::asio::awaitable<AppResult<SharedIndexHandle>> open(std::string name);
  // The cached handle, looked up without waiting: null when the database is
  // not cached, or when the cache is held or waited for by a change (open()
  // then waits its turn).
  SharedIndexHandle find_cached(const std::string& name);
  // Every database under the base directory that opens and measures, in the
  // order the system lists them; all stay open. An empty list without a base
  // directory.
  boost::asio::awaitable<AppResult<std::vector<IndexInfo>>> list();
  // A new, empty index with the definitions' schema, opened and cached.
  // InvalidSchema, before anything is looked at, for a definition that the
  // engine refuses (build_schema); DatabaseAlreadyExists when anything is at
  // its path. A creation that fails later removes the folder it made.
  boost::asio::awaitable<AppResult<SharedIndexHandle>> create(std::string name,
                                                              SchemaDefinition definition);
  // Drops the database from the cache and retires its writer (waiting for
  // the writer's current holder): whether it was open. Requests still
  // holding the handle search on; their writer operations answer
  // DatabaseNotFound. DatabaseNotFound (cache untouched) when nothing exists
  // at its path.
  boost::asio::awaitable<AppResult<bool>> close(std::string name);
  // Drops the database from the cache, retires its writer as close does and
  // removes its folder (a symbolic link: the link only).
  boost::asio::awaitable<AppResult<void>> delete_database(std::string name);

 private:
  struct NameLock;
  class NameTurn;
  using Cache = std::unordered_map<std::string, SharedIndexHandle>;

  // base_dir joined with the name, when the name is one plain component.
  std::optional<std::filesystem::path> database_path(const std::string& name) const;
  // Inserts under the write lock; a handle stored before is released there.
  boost::asio::awaitable<void> cache(const std::string& name, SharedIndexHandle handle);
  // Waits for the name's turn, held until the result is destroyed.
  boost::asio::awaitable<NameTurn> take_turn(std::string name);
  // The name's turn at once when no call holds or waits for it, else none.
  std::optional<NameTurn> try_take_turn(const std::string& name);
  struct FoundTurn;
  // For close and delete: the name's turn, taken once the name is a valid
  // one, with its folder then checked on the pool to be a database; else
  // DatabaseNotFound.
  boost::asio::awaitable<AppResult<FoundTurn>> take_found_turn(std::string name);
  // With the name's turn held: takes the name's handle out of the cache and
  // retires it (IndexHandle::retire). Whether one was cached.
  boost::asio::awaitable<bool> retire_cached(const std::string& name);
  // With the name's turn held, on the pool: renames the folder (or link) at
  // the path out of the way under a fresh name, then removes it.
  [[nodiscard]] AppResult<void> remove_folder(const std::filesystem::path& path);

  const std::filesystem::path base_dir_;
  openrpc::BlockingPool& blocking_;
  const IndexOpener open_index_;
  openrpc::AsyncRwLock<Cache> indexes_;
  std::atomic<uint64_t> deletions_{0};  // names the folders being removed
  kx::Mutex names_mutex_;               // guards turns_; never held across a wait
  // The turns of the names that calls hold or wait for.
  std::unordered_map<std::string, std::shared_ptr<NameLock>> turns_ KX_GUARDED_BY(names_mutex_);
};

// The bytes of the files under the path, following links to folders and
// counting each folder once; 0 when the path is not a folder. A file removed
// while the folder is measured counts nothing.
[[nodiscard]] kx::Result<uint64_t, kx::IoError> dir_size(const std::filesystem::path& path);

}  // namespace velk_indexer
