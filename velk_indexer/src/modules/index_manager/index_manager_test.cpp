// labels: threaded
#include "velk_indexer/index_manager/index_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrix/directory/file_watcher.h"
#include "kestrix/schema/document/compact_doc.h"
#include "kestrix/schema/document/value.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"
#include "openrpc/runtime/runtime.h"

namespace velk_indexer {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kestrix::schema::document::CompactDoc;
using kestrix::schema::document::ReferenceValueLeaf;

SchemaDefinition test_schema() {
  SchemaDefinition definition;
  FieldDefinition id;
  id.name = "id";
  id.type = FieldType::Str;
  FieldDefinition body;
  body.name = "body";
  definition.fields = {id, body};
  return definition;
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The folders of a segment's files after a commit, besides the index's own.
std::vector<fs::path> segment_files(const fs::path& folder, std::string_view extension) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == extension) found.push_back(entry.path());
  }
  return found;
}

// Every reader's meta-file watch has stopped, its last reload included, once
// the handles are gone: none may still run while the test process exits.
void wait_for_watches_to_stop() {
  EXPECT_TRUE(kestrix::directory::wait_for_running_watcher_threads(0, std::chrono::seconds(20)));
}

class IndexManagerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    manager_.reset();
    wait_for_watches_to_stop();
  }

  // The task's result, handed out through a task without one: co_spawn keeps
  // a copy of a result (and so of any handle in it) until after the caller
  // was woken, which would let a handle outlive what the test releases.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    runtime_.block_on([&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }());
    return std::move(*out);
  }
  void run(asio::awaitable<void> task) { runtime_.block_on(std::move(task)); }

  SharedIndexHandle create(const std::string& name) {
    auto created = run(manager_->create(name, test_schema()));
    EXPECT_TRUE(created.is_ok()) << created.error().to_string();
    return created.is_ok() ? created.value() : nullptr;
  }

  SharedIndexHandle open(const std::string& name) {
    auto opened = run(manager_->open(name));
    EXPECT_TRUE(opened.is_ok()) << opened.error().to_string();
    return opened.is_ok() ? opened.value() : nullptr;
  }

  // Adds one document per id under one hold of the writer.
  void add(IndexHandle& handle, const std::vector<std::string>& ids) {
    run([&]() -> asio::awaitable<void> {
      auto writer = co_await handle.writer();
      EXPECT_TRUE(writer.is_ok());
      if (writer.is_err()) co_return;
      const auto id = handle.schema().get_field("id").value();
      for (const std::string& text : ids) {
        CompactDoc doc = CompactDoc::with_capacity();
        EXPECT_TRUE(doc.push_field_leaf(id, ReferenceValueLeaf::str(text)).is_ok());
        EXPECT_TRUE((*writer.value()).add_document(std::move(doc)).is_ok());
      }
    }());
  }

  static uint64_t live_docs(const IndexHandle& handle) {
    uint64_t count = 0;
    const kestrix::core::Searcher searcher = handle.searcher();
    for (const auto& segment : searcher.segment_readers()) count += segment.num_docs();
    return count;
  }

  std::vector<IndexInfo> list() {
    auto listed = run(manager_->list());
    EXPECT_TRUE(listed.is_ok()) << listed.error().to_string();
    return listed.is_ok() ? listed.value() : std::vector<IndexInfo>{};
  }

  static std::vector<std::string> names(const std::vector<IndexInfo>& rows) {
    std::vector<std::string> out;
    for (const IndexInfo& row : rows) out.push_back(row.name);
    return out;
  }

  kx::testkit::TempDir dir_{"velk-index-manager"};
  fs::path base_ = dir_.path() / "base";
  openrpc::Runtime runtime_{4};
  // Declared after the runtime: destroyed first, so handles and writers go
  // while the runtime still stands.
  std::shared_ptr<IndexManager> manager_ =
      std::make_shared<IndexManager>(base_, runtime_.blocking());
};

TEST_F(IndexManagerTest, CreatesOpensListsClosesAndDeletes) {
  EXPECT_THAT(list(), ::testing::IsEmpty());  // no base directory yet

  SharedIndexHandle created = create("books");
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->name(), "books");
  EXPECT_EQ(created->path(), base_ / "books");
  EXPECT_TRUE(fs::exists(base_ / "books" / "meta.json"));
  EXPECT_TRUE(fs::exists(base_ / "books" / ".kestrix-writer.lock"));

  auto again = run(manager_->create("books", test_schema()));
  ASSERT_TRUE(again.is_err());
  EXPECT_EQ(again.error().code(), -32002);
  EXPECT_EQ(again.error().to_string(), "Database already exists: books");

  EXPECT_EQ(open("books"), created);  // the cached handle
  std::vector<IndexInfo> rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "books");
  EXPECT_EQ(rows[0].doc_count, 0u);
  EXPECT_GT(rows[0].size_bytes, 0u);
  EXPECT_EQ(rows[0].size_bytes, dir_size(base_ / "books").value());
  EXPECT_EQ(index_info_to_json(rows[0]).dump(), R"({"doc_count":0,"name":"books","size_bytes":)" +
                                                    std::to_string(rows[0].size_bytes) + "}");
  EXPECT_EQ(open("books"), created);  // listing again opened nothing new

  EXPECT_THAT(run(manager_->close("books")), kx::testkit::IsOkAndEq(true));
  EXPECT_THAT(run(manager_->close("books")), kx::testkit::IsOkAndEq(false));
  // A request still holding the closed handle writes no more; the folder's
  // lock is free for the next opening.
  SharedIndexHandle reopened = open("books");
  ASSERT_NE(reopened, nullptr);
  EXPECT_NE(reopened, created);
  EXPECT_TRUE(run(created->writer()).error().is<AppError::DatabaseNotFound>());
  EXPECT_TRUE(run(reopened->writer()).is_ok());
  created.reset();
  reopened.reset();

  EXPECT_TRUE(run(manager_->delete_database("books")).is_ok());
  EXPECT_FALSE(fs::exists(base_ / "books"));
  EXPECT_THAT(list(), ::testing::IsEmpty());
  auto missing = run(manager_->open("books"));
  ASSERT_TRUE(missing.is_err());
  EXPECT_EQ(missing.error().code(), -32001);
  EXPECT_EQ(missing.error().to_string(), "Database not found: books");
  EXPECT_TRUE(run(manager_->close("books")).error().is<AppError::DatabaseNotFound>());
  EXPECT_TRUE(run(manager_->delete_database("books")).error().is<AppError::DatabaseNotFound>());
}

// A plain file or a folder that is not an index, named like a database.
TEST_F(IndexManagerTest, EntriesThatAreNoIndexAreNotListedAndBlockTheirName) {
  create("real");
  write_file(base_ / "plain", "not an index");
  fs::create_directory(base_ / "empty");
  fs::create_directory(base_ / "\xff\xfe");  // not UTF-8: skipped before opening

  EXPECT_THAT(names(list()), ::testing::ElementsAre("real"));
  for (const std::string name : {"plain", "empty"}) {
    SCOPED_TRACE(name);
    auto created = run(manager_->create(name, test_schema()));
    ASSERT_TRUE(created.is_err());
    EXPECT_TRUE(created.error().is<AppError::DatabaseAlreadyExists>());
    auto opened = run(manager_->open(name));
    ASSERT_TRUE(opened.is_err());
    EXPECT_TRUE(opened.error().is<AppError::Index>()) << opened.error().to_string();
    EXPECT_THAT(opened.error().to_string(), ::testing::StartsWith("Index error: "));
    EXPECT_EQ(opened.error().code(), -32603);
    EXPECT_THAT(run(manager_->close(name)), kx::testkit::IsOkAndEq(false));
    EXPECT_TRUE(run(manager_->delete_database(name)).is_ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / name)));
  }
}

TEST_F(IndexManagerTest, ListingAFileInPlaceOfTheBaseFails) {
  fs::create_directories(base_.parent_path());
  write_file(base_, "a file");
  auto listed = run(manager_->list());
  ASSERT_TRUE(listed.is_err());
  EXPECT_TRUE(listed.error().is<AppError::Io>());
  // And nothing can be created below it.
  auto created = run(manager_->create("x", test_schema()));
  ASSERT_TRUE(created.is_err());
  EXPECT_TRUE(created.error().is<AppError::Io>()) << created.error().to_string();
}

TEST_F(IndexManagerTest, ASymlinkedDatabaseIsListedOpenedAndDeletedAsTheLink) {
  const fs::path outside = dir_.path() / "outside";
  {
    IndexManager other(outside, runtime_.blocking());
    auto made = run(other.create("target", test_schema()));
    ASSERT_TRUE(made.is_ok());
    add(*made.value(), {"1", "2"});
    ASSERT_TRUE(run(made.value()->commit()).is_ok());
  }  // the other manager's writer is gone with it
  fs::create_directories(base_);
  fs::create_directory_symlink(outside / "target", base_ / "linked");

  std::vector<IndexInfo> rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "linked");
  EXPECT_EQ(rows[0].doc_count, 2u);
  EXPECT_EQ(open("linked")->path(), base_ / "linked");

  EXPECT_TRUE(run(manager_->delete_database("linked")).is_ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "linked")));
  EXPECT_TRUE(fs::exists(outside / "target" / "meta.json"));
}

TEST_F(IndexManagerTest, ConcurrentFirstOpensShareOneOpening) {
  create("shared");
  EXPECT_THAT(run(manager_->close("shared")), kx::testkit::IsOkAndEq(true));

  constexpr int kCallers = 16;
  std::latch done(kCallers);
  std::mutex mutex;
  std::vector<AppResult<SharedIndexHandle>> results;
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(
        runtime_.executor(),
        [&]() -> asio::awaitable<void> {
          auto opened = co_await manager_->open("shared");
          {
            std::lock_guard lock(mutex);
            results.push_back(std::move(opened));
          }
          done.count_down();
        },
        asio::detached);
  }
  done.wait();
  ASSERT_EQ(results.size(), static_cast<size_t>(kCallers));
  for (const auto& result : results) {
    ASSERT_TRUE(result.is_ok()) << result.error().to_string();
    EXPECT_EQ(result.value(), results.front().value());
  }
  EXPECT_EQ(open("shared"), results.front().value());
}

TEST_F(IndexManagerTest, CommitThenReloadShowsTheDocumentsAndCloseDropsTheRest) {
  SharedIndexHandle handle = create("docs");
  add(*handle, {"1", "2", "3"});
  EXPECT_EQ(live_docs(*handle), 0u);
  EXPECT_EQ(list().at(0).doc_count, 0u);

  auto opstamp = run(handle->commit());
  ASSERT_TRUE(opstamp.is_ok()) << opstamp.error().to_string();
  EXPECT_GT(opstamp.value(), 0u);
  ASSERT_TRUE(handle->reload().is_ok());
  EXPECT_EQ(live_docs(*handle), 3u);
  EXPECT_EQ(list().at(0).doc_count, 3u);

  // Additions not committed are discarded with the writer.
  add(*handle, {"4", "5"});
  EXPECT_THAT(run(manager_->close("docs")), kx::testkit::IsOkAndEq(true));
  handle.reset();
  SharedIndexHandle reopened = open("docs");
  EXPECT_EQ(live_docs(*reopened), 3u);
}

// A reader that fails after the writer was made must not leave the writer's
// lock behind: once the damage is repaired the database opens.
TEST_F(IndexManagerTest, AFailedOpenReleasesTheWriterLock) {
  SharedIndexHandle handle = create("damaged");
  add(*handle, {"1"});
  ASSERT_TRUE(run(handle->commit()).is_ok());
  handle.reset();
  EXPECT_THAT(run(manager_->close("damaged")), kx::testkit::IsOkAndEq(true));

  const std::vector<fs::path> stores = segment_files(base_ / "damaged", ".store");
  ASSERT_EQ(stores.size(), 1u);
  const fs::path aside = dir_.path() / "store.aside";
  fs::rename(stores[0], aside);
  auto failed = run(manager_->open("damaged"));
  ASSERT_TRUE(failed.is_err());
  EXPECT_TRUE(failed.error().is<AppError::Index>()) << failed.error().to_string();
  EXPECT_THAT(failed.error().to_string(),
              ::testing::Not(::testing::HasSubstr(DATABASE_LOCKED_TEXT)));

  fs::rename(aside, stores[0]);
  SharedIndexHandle reopened = open("damaged");
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(live_docs(*reopened), 1u);
}

TEST_F(IndexManagerTest, ASecondWriterOnTheFolderIsRefusedWithTheLockError) {
  SharedIndexHandle handle = create("locked");
  IndexManager other(base_, runtime_.blocking());
  auto opened = run(other.open("locked"));
  ASSERT_TRUE(opened.is_err());
  EXPECT_TRUE(opened.error().is<AppError::Index>());
  EXPECT_THAT(opened.error().to_string(), ::testing::EndsWith(DATABASE_LOCKED_TEXT));
}

// Deleting a database stops the writer of handles still held, so a database
// created again under the name is never written by the old one.
TEST_F(IndexManagerTest, DeleteRetiresTheWriterOfHandlesStillHeld) {
  SharedIndexHandle old = create("db");
  add(*old, {"1"});
  ASSERT_TRUE(run(old->commit()).is_ok());
  ASSERT_TRUE(old->reload().is_ok());
  add(*old, {"2"});  // uncommitted when the database goes

  EXPECT_TRUE(run(manager_->delete_database("db")).is_ok());
  EXPECT_FALSE(fs::exists(base_ / "db"));
  auto writer = run(old->writer());
  ASSERT_TRUE(writer.is_err());
  EXPECT_EQ(writer.error().to_string(), "Database not found: db");
  auto reloaded = old->reload();
  ASSERT_TRUE(reloaded.is_err());
  EXPECT_EQ(reloaded.error().to_string(), "Database not found: db");
  EXPECT_EQ(live_docs(*old), 1u);  // its searcher goes on

  SharedIndexHandle fresh = create("db");
  auto commit = run(old->commit());
  ASSERT_TRUE(commit.is_err());
  EXPECT_EQ(commit.error().code(), -32001);
  ASSERT_TRUE(fresh->reload().is_ok());
  EXPECT_EQ(live_docs(*fresh), 0u);
  add(*fresh, {"a", "b"});
  ASSERT_TRUE(run(fresh->commit()).is_ok());
  ASSERT_TRUE(fresh->reload().is_ok());
  EXPECT_EQ(live_docs(*fresh), 2u);
}

// A delete waits for a request holding the writer (here in the middle of
// its commit) and then stops the writer: the commit completes, and the
// folder goes only afterwards.
TEST_F(IndexManagerTest, DeleteDuringAnotherRequestsCommitWaitsForIt) {
  SharedIndexHandle handle = create("busy");
  add(*handle, {"1", "2"});
  std::optional<AppResult<IndexHandle::WriterGuard>> guard(run(handle->writer()));
  ASSERT_TRUE(guard->is_ok());

  std::promise<AppResult<void>> deleted;
  asio::co_spawn(
      runtime_.executor(),
      [&]() -> asio::awaitable<void> {
        deleted.set_value(co_await manager_->delete_database("busy"));
      },
      asio::detached);
  std::future<AppResult<void>> done = deleted.get_future();
  while (handle->writer_waiters() == 0) std::this_thread::yield();

  auto committed = (*guard->value()).commit();
  ASSERT_TRUE(committed.is_ok()) << committed.error().to_string();
  EXPECT_TRUE(fs::exists(base_ / "busy" / "meta.json"));
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  guard.reset();

  AppResult<void> result = done.get();
  EXPECT_TRUE(result.is_ok()) << result.error().to_string();
  EXPECT_FALSE(fs::exists(base_ / "busy"));
  EXPECT_TRUE(run(handle->commit()).error().is<AppError::DatabaseNotFound>());
}

// Rounds of create, add and commit, delete, as fast as they go: a reader's
// watch reloads right after each creation and commit, and a delete may
// meet such a reload. Every delete succeeds and leaves nothing behind, and
// the readers of handles still held across their delete keep what they
// showed, never reading the databases created later under the name.
TEST_F(IndexManagerTest, RoundsOfCreateCommitAndDeleteAmidReloads) {
  constexpr size_t kRounds = 24;
  std::vector<std::pair<SharedIndexHandle, uint64_t>> held;
  for (size_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    SharedIndexHandle handle = create("db");
    ASSERT_NE(handle, nullptr);
    std::vector<std::string> ids;
    for (size_t i = 0; i <= round; ++i) ids.push_back(std::to_string(i));
    add(*handle, ids);
    ASSERT_TRUE(run(handle->commit()).is_ok());
    if (round % 2 == 0) {
      ASSERT_TRUE(handle->reload().is_ok());
      held.emplace_back(handle, ids.size());
    }
    handle.reset();
    auto deleted = run(manager_->delete_database("db"));
    ASSERT_TRUE(deleted.is_ok()) << deleted.error().to_string();
    ASSERT_FALSE(fs::exists(fs::symlink_status(base_ / "db")));
  }
  EXPECT_TRUE(fs::is_empty(base_));
  for (const auto& [handle, count] : held) EXPECT_EQ(live_docs(*handle), count);
}

// The cache is left alone when the folder went from outside.
TEST_F(IndexManagerTest, CloseAndDeleteOfAFolderRemovedFromOutsideKeepTheHandle) {
  SharedIndexHandle handle = create("gone");
  // Moved away in one step, then removed: the reader's watcher may create
  // its lock file in the folder at any moment while the folder is there, so
  // a removal in place could find it not empty.
  fs::rename(base_ / "gone", base_.parent_path() / "gone-removed");
  fs::remove_all(base_.parent_path() / "gone-removed");
  EXPECT_TRUE(run(manager_->close("gone")).error().is<AppError::DatabaseNotFound>());
  EXPECT_TRUE(run(manager_->delete_database("gone")).error().is<AppError::DatabaseNotFound>());
  EXPECT_EQ(open("gone"), handle);
  EXPECT_TRUE(run(handle->writer()).is_ok());
}

// A definition the engine refuses is refused before the folder is made; a
// creation that fails once the folder exists removes it. Either way the
// name is free at once.
TEST_F(IndexManagerTest, AFailedCreationLeavesNothingBehind) {
  fs::create_directories(base_);
  SchemaDefinition twice = test_schema();
  twice.fields.push_back(twice.fields[0]);
  SchemaDefinition unknown = test_schema();
  unknown.fields[1].tokenizer = "nope";
  for (const SchemaDefinition& refused : {twice, unknown}) {
    auto created = run(manager_->create("db", refused));
    ASSERT_TRUE(created.is_err());
    EXPECT_TRUE(created.error().is<AppError::InvalidSchema>()) << created.error().to_string();
    EXPECT_TRUE(fs::is_empty(base_));
  }

  // The folder's path is short enough to be made, and the paths of the
  // files in it too long to be written.
  fs::path deep = dir_.path() / "deep";
  while (deep.native().size() < 3800) deep /= std::string(200, 'd');
  fs::create_directories(deep);
  IndexManager nested(deep, runtime_.blocking());
  const std::string name(4090 - deep.native().size() - 1, 'n');
  auto failed = run(nested.create(name, test_schema()));
  ASSERT_TRUE(failed.is_err());
  EXPECT_EQ(failed.error().code(), -32603) << failed.error().to_string();
  EXPECT_TRUE(fs::is_empty(deep));

  EXPECT_NE(create("db"), nullptr);
  EXPECT_THAT(names(list()), ::testing::ElementsAre("db"));
}

// Closing retires the writer of a handle that a request still holds: the
// folder's lock is free for the next opening at once, and the old handle
// writes nothing more, into this folder or one made anew under the name.
TEST_F(IndexManagerTest, CloseRetiresTheWriterOfHandlesStillHeld) {
  SharedIndexHandle first = create("db");
  add(*first, {"1"});  // never committed: discarded with the writer
  EXPECT_THAT(run(manager_->close("db")), kx::testkit::IsOkAndEq(true));
  EXPECT_TRUE(run(first->writer()).error().is<AppError::DatabaseNotFound>());
  EXPECT_TRUE(first->reload().error().is<AppError::DatabaseNotFound>());

  SharedIndexHandle second = open("db");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(live_docs(*second), 0u);
  add(*second, {"2"});
  ASSERT_TRUE(run(second->commit()).is_ok());
  ASSERT_TRUE(second->reload().is_ok());
  EXPECT_EQ(live_docs(*second), 1u);
  EXPECT_TRUE(run(first->commit()).error().is<AppError::DatabaseNotFound>());
}

TEST_F(IndexManagerTest, NamesThatAreNotOnePlainComponentBuildNoPath) {
  fs::create_directories(base_ / "sub" / "db");
  const std::vector<std::string> bad = {"", ".", "..", "sub/db", std::string("a\0b", 3)};
  for (const std::string& name : bad) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(run(manager_->open(name)).error().is<AppError::DatabaseNotFound>());
    EXPECT_TRUE(run(manager_->close(name)).error().is<AppError::DatabaseNotFound>());
    EXPECT_TRUE(run(manager_->delete_database(name)).error().is<AppError::DatabaseNotFound>());
    EXPECT_TRUE(run(manager_->create(name, test_schema())).is_err());
  }
  EXPECT_TRUE(fs::is_directory(base_ / "sub" / "db"));
  EXPECT_TRUE(fs::is_directory(base_));
}

TEST(DirSizeTest, SumsFilesFollowsFolderLinksOnceAndCountsFileLinksThemselves) {
  kx::testkit::TempDir dir("velk-dir-size");
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "sub" / "deeper");
  write_file(root / "a", "12345");
  write_file(root / "sub" / "b", "123");
  write_file(root / "sub" / "deeper" / "c", "1");
  EXPECT_THAT(dir_size(root), kx::testkit::IsOkAndEq(uint64_t{9}));

  fs::create_symlink("a", root / "file-link");  // counts the link: 1 byte of target text
  EXPECT_THAT(dir_size(root), kx::testkit::IsOkAndEq(uint64_t{10}));
  fs::create_directory_symlink("..", root / "sub" / "up");  // a cycle back to root
  fs::create_directory_symlink("sub", root / "again");      // the same folder twice
  EXPECT_THAT(dir_size(root), kx::testkit::IsOkAndEq(uint64_t{10}));

  const fs::path outside = dir.path() / "outside";
  fs::create_directory(outside);
  write_file(outside / "x", "1234567");
  fs::create_directory_symlink(outside, root / "out");
  EXPECT_THAT(dir_size(root), kx::testkit::IsOkAndEq(uint64_t{17}));

  EXPECT_THAT(dir_size(root / "a"), kx::testkit::IsOkAndEq(uint64_t{0}));
  EXPECT_THAT(dir_size(dir.path() / "missing"), kx::testkit::IsOkAndEq(uint64_t{0}));
}

}  // namespace
}  // namespace velk_indexer
