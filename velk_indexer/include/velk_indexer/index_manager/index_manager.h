// The index manager: the one owner of the databases, each an engine index in
// the folder of its name directly under the base directory. It creates,
// opens, lists, closes and deletes them and caches one shared IndexHandle per
// open database (index, reader, the single writer). Thread-safe. Lock order:
// the selection lock, a name's turn, the handle cache; the cache lock is
// never held across file operations, blocking work or another lock's wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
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
#include "kestrix/schema/schema.h"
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

// One open database. Shared: the manager's cache holds one reference and
// every request using the database another. Destroying the last reference
// stops the writer (threads joined, lock file freed, uncommitted work
// discarded) and the reader's watch, on the thread that lets go.
class IndexHandle {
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

  IndexHandle(std::string name, std::filesystem::path path, kestrix::index::Index index,
              kestrix::reader::IndexReader reader, kestrix::indexer::IndexWriter writer);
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
  // order behind earlier holders). DatabaseNotFound once the database was
  // deleted. Hold it for one engine call.
  boost::asio::awaitable<AppResult<WriterGuard>> writer();
  // The reader's current searcher; takes no lock and never waits.
  kestrix::core::Searcher searcher() const { return reader_.current_searcher(); }
  // A new searcher over the last commit, made current now; on an engine error
  // the previous one stays. DatabaseNotFound once the database was deleted.
  [[nodiscard]] AppResult<void> reload() const;
  // Commits under the writer's lock (the worker waits until the engine is
  // done) and returns the opstamp; does not reload the reader.
  boost::asio::awaitable<AppResult<kestrix::Opstamp>> commit();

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
  mutable kx::Mutex reload_mutex_;  // held for a whole reload, and to retire
  bool is_retired_ KX_GUARDED_BY(reload_mutex_) = false;
};

using SharedIndexHandle = std::shared_ptr<IndexHandle>;

class IndexManager {
 public:
  // No I/O; the base directory is made by start-up. `blocking` runs the
  // openings and creations and must outlive every operation of the manager.
  IndexManager(std::filesystem::path base_dir, openrpc::BlockingPool& blocking);
  IndexManager(const IndexManager&) = delete;
  IndexManager& operator=(const IndexManager&) = delete;
  // The cached handles go here, on the thread letting go of the manager.
  ~IndexManager();

  const std::filesystem::path& base_dir() const { return base_dir_; }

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
  // With the name's turn held: takes the name's handle out of the cache and
  // retires it (IndexHandle::retire). Whether one was cached.
  boost::asio::awaitable<bool> retire_cached(const std::string& name);

  const std::filesystem::path base_dir_;
  openrpc::BlockingPool& blocking_;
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
