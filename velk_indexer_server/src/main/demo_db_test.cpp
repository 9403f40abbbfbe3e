// labels: threaded
#include "velk_indexer_server/demo_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/collector/top_docs.h"
#include "kestrix/directory/file_watcher.h"
#include "kestrix/query/term_query.h"
#include "kestrix/schema/document/compact_doc.h"
#include "kestrix/schema/document/value.h"
#include "kestrix/schema/term.h"
#include "kx/testkit/temp_dir.h"
#include "openrpc/rpc_standin_testing.h"
#include "openrpc/runtime/runtime.h"

namespace velk_indexer_server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using openrpc::testutil::RpcStandIn;
using velk_indexer::IndexManager;
using velk_indexer::SharedIndexHandle;

// One shipped entry, as the process manager receives it.
struct Entry {
  std::string src;
  std::string content;
  int level = 0;
  bool error = false;
  // Compares all four members; the matchers over entries() and the check against CREATED rely on
  // it.
  bool operator==(const Entry&) const = default;
};

// GoogleTest finds this function by argument-dependent lookup and prints entries with it when an
// expectation fails.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{" << e.src << ", \"" << e.content << "\", " << e.level << ", " << e.error << "}";
}

// The stored values of a document as "field:text", in stored order.
std::vector<std::string> describe(const kestrix::schema::document::CompactDoc& doc) {
  // A value that is no leaf, or a leaf that is not text, becomes "?" and so still takes its place
  // in the list.
  std::vector<std::string> out;
  for (const auto& [field, value] : doc.entries()) {
    const auto reference = value.as_value();
    const auto* leaf = reference.as_leaf();
    const auto text = leaf != nullptr ? leaf->as_str() : std::nullopt;
    out.push_back(std::to_string(field.field_id()) + ":" + std::string(text.value_or("?")));
  }
  return out;
}

class DemoDbTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VELK_PROC_SOCKET", socket_.c_str(), 1); }
  void TearDown() override {
    ::unsetenv("VELK_PROC_SOCKET");
    // The managers are gone: every reader's watch stops, its last reload
    // included, before the process exits.
    EXPECT_TRUE(kestrix::directory::wait_for_running_watcher_threads(0, std::chrono::seconds(20)));
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // The wrapping coroutine returns nothing, so the result leaves through the optional, which
    // also spares T a default constructor. The lambda and what it refers to live until block_on
    // returns.
    std::optional<T> out;
    runtime_.block_on([&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }());
    return std::move(*out);
  }

  // One start: a fresh manager over the base, the procedure, then every
  // entry it logged shipped to the stand-in.
  std::shared_ptr<IndexManager> start() { return start(base_); }
  std::shared_ptr<IndexManager> start(const fs::path& base) {
    auto manager = std::make_shared<IndexManager>(base, runtime_.blocking());
    auto logger = velk_proc_sdk::VelkLogger::create("velk_indexer_server", runtime_.executor(),
                                                    velk_proc_sdk::LoggerOptions{std::nullopt});
    runtime_.block_on(create_demo_db(manager, logger));
    // Without the flush, a test that reads entries() right after start() could miss what was just
    // logged.
    runtime_.block_on(logger->flush());
    return manager;
  }

  // Holds every request since the fixture was built, not only those of the last start; a test with
  // several starts has to note the count beforehand.
  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    for (const auto& request : standin_.requests()) {
      const auto params = request.json()["params"];
      out.push_back({params["src"], params["content"], params["loglevel"], params["error"]});
    }
    return out;
  }

  // Deleted documents are not counted, which is how a test sees a deletion: five added and one
  // deleted give 4.
  static uint64_t live_docs(const velk_indexer::IndexHandle& handle) {
    uint64_t count = 0;
    // A named local, so that the searcher outlives the loop over its segment readers.
    const kestrix::core::Searcher searcher = handle.searcher();
    for (const auto& segment : searcher.segment_readers()) count += segment.num_docs();
    return count;
  }

  // The stored documents whose "id" is exactly the text.
  static std::vector<std::vector<std::string>> find_id(const velk_indexer::IndexHandle& handle,
                                                       const std::string& id) {
    const auto field = handle.schema().get_field("id").value();
    // The term is made from the raw text without a tokenizer, so it must equal the indexed term
    // exactly.
    const kestrix::query::TermQuery query(kestrix::schema::Term::from_field_text(field, id),
                                          kestrix::schema::IndexRecordOption::Basic);
    const auto searcher = handle.searcher();
    // The limit is above the one hit expected, so a document added twice would show as a second
    // row.
    auto hits = searcher.search(query, kestrix::collector::TopDocs::with_limit(10).value());
    EXPECT_TRUE(hits.is_ok());
    std::vector<std::vector<std::string>> out;
    for (const auto& [score, address] : hits.value()) {
      out.push_back(describe(searcher.doc(address).value()));
    }
    return out;
  }

  kx::testkit::TempDir dir_{"velk-demo-db"};
  fs::path base_ = dir_.path() / "base";
  std::string socket_ = (dir_.path() / "proc.sock").string();
  RpcStandIn standin_{socket_};
  openrpc::Runtime runtime_{4};
};

// Text, count and level are spelled out here, so a change to the procedure's messages or to the
// number of sample rows must be repeated in these two entries.
const Entry CREATED{"velk_indexer_server.demo_db", "created demo database with 5 sample documents",
                    2, false};
const Entry REFUSED{"velk_indexer_server.demo_db",
                    "failed to create demo database: Database already exists: demo", 4, true};

TEST_F(DemoDbTest, CreatesTheDemoDatabaseOrReportsWhyNot) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& base)> prepare;
    Entry entry;
  };
  const Case cases[] = {
      {"an empty base", [](const fs::path&) {}, CREATED},
      {"a plain file named demo",
       [](const fs::path& base) {
         // The base does not exist yet, and a file stream creates no folders. The temporary stream
         // closes at the end of its statement, so the file is written before the manager looks.
         fs::create_directories(base);
         std::ofstream(base / "demo") << "not a database";
       },
       REFUSED},
      {"an empty folder named demo",
       [](const fs::path& base) { fs::create_directories(base / "demo"); }, REFUSED},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A base of its own for each case (base0, base1, base2) keeps the database of one case out of
    // the listing of the next.
    const fs::path base = dir_.path() / ("base" + std::to_string(number++));
    const std::size_t before = standin_.requests().size();
    c.prepare(base);
    auto manager = start(base);
    auto shipped = entries();
    // Drops the entries of earlier cases: by the third case two have been shipped, and only what
    // follows them is compared.
    shipped.erase(shipped.begin(), shipped.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_THAT(shipped, ::testing::ElementsAre(c.entry));
    auto demo = run(manager->open("demo"));
    // After a refusal the name must not open either: the failed creation leaves no usable database
    // behind.
    EXPECT_EQ(demo.is_ok(), c.entry == CREATED);
  }
}

TEST_F(DemoDbTest, HoldsTheFiveDocumentsWalkedInKeyOrder) {
  auto manager = start();
  EXPECT_THAT(entries(), ::testing::ElementsAre(CREATED));
  SharedIndexHandle demo = run(manager->open("demo")).value();
  EXPECT_EQ(live_docs(*demo), 5u);
  // Fields 0 id, 1 title, 2 body; each document received body, id, title.
  EXPECT_THAT(find_id(*demo, "3"),
              ::testing::ElementsAre(::testing::ElementsAre(
                  "2:A good schema defines the fields your documents will contain.", "0:3",
                  "1:Schema Design Guide")));
  auto listed = run(manager->list());
  ASSERT_TRUE(listed.is_ok());
  ASSERT_EQ(listed.value().size(), 1u);
  EXPECT_EQ(listed.value()[0].doc_count, 5u);
}

TEST_F(DemoDbTest, ASecondStartLeavesTheDemoDatabaseAsClientsLeftIt) {
  {
    // The block ends the first manager and its handle before the second start, which could not
    // open a database whose lock is still held.
    auto manager = start();
    SharedIndexHandle demo = run(manager->open("demo")).value();
    // A client deletes one document between the two starts.
    runtime_.block_on([&]() -> asio::awaitable<void> {
      // The writer belongs to this coroutine and is released when it ends, before the commit
      // below.
      auto writer = co_await demo->writer();
      const auto id = demo->schema().get_field("id").value();
      EXPECT_TRUE(
          (*writer.value()).delete_term(kestrix::schema::Term::from_field_text(id, "1")).is_ok());
    }());
    // The deletion outlasts this manager only once it is committed.
    ASSERT_TRUE(run(demo->commit()).is_ok());
  }
  const std::size_t before = standin_.requests().size();
  auto manager = start();
  EXPECT_EQ(standin_.requests().size(), before) << "nothing logged under demo_db";
  SharedIndexHandle demo = run(manager->open("demo")).value();
  // Five less the deleted one. A database made anew would hold 5, and one filled a second time 9.
  EXPECT_EQ(live_docs(*demo), 4u);
}

TEST_F(DemoDbTest, NamesThatOnlyResembleDemoDoNotCount) {
  {
    // This manager must be gone before start(), so that the listing there can open the three
    // databases itself.
    IndexManager other(base_, runtime_.blocking());
    for (const std::string name : {"Demo", "demonstration", "DEMO"}) {
      ASSERT_TRUE(run(other.create(name, demo_schema())).is_ok()) << name;
    }
  }
  // Has to live to the end of the test: letting it go would release the locks that the probe is
  // meant to run into.
  auto manager = start();
  EXPECT_THAT(entries(), ::testing::ElementsAre(CREATED));
  EXPECT_TRUE(run(manager->open("demo")).is_ok());
  // Every database the check listed stays open, its writer holding the lock.
  IndexManager probe(base_, runtime_.blocking());
  for (const std::string name : {"Demo", "demonstration", "DEMO"}) {
    auto opened = run(probe.open(name));
    ASSERT_TRUE(opened.is_err()) << name;
    EXPECT_THAT(opened.error().to_string(),
                ::testing::EndsWith(velk_indexer::DATABASE_LOCKED_TEXT));
  }
}

}  // namespace
}  // namespace velk_indexer_server
