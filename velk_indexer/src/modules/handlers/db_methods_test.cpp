// labels: threaded
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "kestrix/schema/document/compact_doc.h"
#include "kestrix/schema/document/value.h"
#include "velk_indexer/handlers/method_testing.h"
#include "velk_indexer/index_manager/index_manager.h"

namespace velk_indexer {
namespace {

namespace fs = std::filesystem;
using kestrix::schema::document::CompactDoc;
using kestrix::schema::document::ReferenceValueLeaf;

// Sends the db calls, schema.get and server.stats through the fixture's request path and compares
// the answers as text, so the order of members and the wording of errors are checked too.
// Documents do not come in through calls here: add_titles queues them on the database's own
// writer, commit_and_reload makes them visible, and size_of measures the folder to fill in the
// size an answer must hold. Where a call must change nothing, tree() is taken before and compared
// after. The state starts with "demo" selected although no such database exists, and several tests
// lean on that.
class DbMethodsTest : public testutil::MethodTest {
 protected:
  // Adds one document per title through the database's writer, uncommitted.
  void add_titles(const std::string& name, const std::vector<std::string>& titles) {
    std::shared_ptr<IndexHandle> handle = open(name);
    // A failed ASSERT leaves only this helper, not the test that called it; the test then goes on
    // and fails at its counts.
    ASSERT_NE(handle, nullptr);
    auto title = handle->schema().get_field("title");
    ASSERT_TRUE(title.is_ok());
    // One guard covers all the titles and goes when the function returns, so the writer is free
    // again before a test commits or closes the database.
    AppResult<IndexHandle::WriterGuard> writer = runtime_.block_on(handle->writer());
    ASSERT_TRUE(writer.is_ok());
    for (const std::string& text : titles) {
      // A fresh document for each title, since the previous one was moved into the writer.
      CompactDoc doc;
      ASSERT_TRUE(doc.push_field_leaf(*title, ReferenceValueLeaf::str(text)).is_ok());
      ASSERT_TRUE((*writer)->add_document(std::move(doc)).is_ok());
    }
  }

  // Commits the database and makes its reader load the commit.
  void commit_and_reload(const std::string& name) {
    std::shared_ptr<IndexHandle> handle = open(name);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(runtime_.block_on(handle->commit()).is_ok());
    // Last, because a reload takes in only what is committed: the other way round, doc_count would
    // stay at its old value.
    ASSERT_TRUE(handle->reload().is_ok());
  }

  // Measures the folder as it is at this moment, so the result matches an answer only while
  // nothing writes to the database between the two. A failed measurement fails the test and gives
  // "0".
  std::string size_of(const std::string& name) {
    auto size = dir_size(base_dir_ / name);
    EXPECT_TRUE(size.is_ok());
    return std::to_string(size.value_or(0));
  }

  void select_directly(std::optional<std::string> name) {
    auto selection = state_.connection_state->try_write();
    ASSERT_TRUE(selection.has_value());
    (*selection)->selected = std::move(name);
  }
};

// Every entry below `dir`, with its kind, for before/after comparisons.
std::set<std::string> tree(const fs::path& dir) {
  // Sorted, so two trees compare equal whatever order the system reads the folders in.
  std::set<std::string> entries;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    // Relative paths, with "/" after a folder: a file "file" and a folder "empty" give {"empty/",
    // "file"}. A file replaced by a folder of the same name therefore shows, a change inside a
    // file does not.
    entries.insert(fs::relative(it->path(), dir).string() + (it->is_directory() ? "/" : ""));
  }
  return entries;
}

// A chain of folders below `top` whose full path is longer than the system
// takes (PATH_MAX), made through descriptors one level at a time.
constexpr int CHAIN_LEVELS = 24;
// 24 levels of 200 characters and a separator make 24 * 201 = 4824 bytes, above Linux's PATH_MAX
// of 4096, while each part stays below the 255 bytes one name may have.
const std::string CHAIN_PART(200, 'd');

// Every step names just one part, relative to the descriptor of the folder above it, so the length
// of the full path never matters here. Code that builds the full path fails on the result.
void make_deep_chain(const fs::path& top) {
  int fd = ::open(top.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < CHAIN_LEVELS; ++level) {
    ASSERT_EQ(::mkdirat(fd, CHAIN_PART.c_str(), 0700), 0);
    // Opened while the parent's descriptor is still open, as the name is resolved against it; at
    // most two descriptors are open at a time.
    const int next = ::openat(fd, CHAIN_PART.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ::close(fd);
    // Checked after the close, so a failed open does not leave the parent's descriptor behind.
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
}

// The answer when the selection is empty. It differs from -32001 "Database not found", which
// db.info gives when a name is selected but has no database behind it.
const std::string NOT_SELECTED = R"("error":{"code":-32003,"message":"No database selected"})";

// Follows the selection next to the creations: "demo" stays selected through the first create and
// "one" through the second, until a db.select moves it.
TEST_F(DbMethodsTest, CreateRefusesAnExistingNameAndSelectsNothing) {
  EXPECT_EQ(call("db.create", create_params("one")), R"("result":{"name":"one","success":true})");
  // Created, not selected: the start-up selection still stands.
  EXPECT_EQ(call("db.info"), R"("error":{"code":-32001,"message":"Database not found: demo"})");
  EXPECT_EQ(call("db.select", name_params("one")),
            R"("result":{"doc_count":0,"name":"one","success":true})");
  EXPECT_EQ(call("db.create", create_params("two", R"({"fields":[{"name":"x","type":"u64"}]})")),
            R"("result":{"name":"two","success":true})");
  // Still "one", although "two" was created after it was selected.
  EXPECT_EQ(call("db.info"), R"("result":{"doc_count":0,"name":"one","segment_count":0,)"
                             R"("size_bytes":)" +
                                 size_of("one") + "}");

  // Anything at the path blocks a creation, which then changes nothing.
  std::ofstream(base_dir_ / "file") << "x";
  fs::create_directory(base_dir_ / "empty");
  // Taken once all the obstacles are in place. The three refusals below meet a real index, a plain
  // file and a folder without an index, and all get the same error.
  const std::set<std::string> before = tree(base_dir_);
  EXPECT_EQ(call("db.create", create_params("two")),
            R"("error":{"code":-32002,"message":"Database already exists: two"})");
  EXPECT_EQ(call("db.create", create_params("file")),
            R"("error":{"code":-32002,"message":"Database already exists: file"})");
  EXPECT_EQ(call("db.create", create_params("empty")),
            R"("error":{"code":-32002,"message":"Database already exists: empty"})");
  EXPECT_EQ(tree(base_dir_), before);
  EXPECT_EQ(call("db.select", name_params("two")),
            R"("result":{"doc_count":0,"name":"two","success":true})");
  // The schema "two" was first created with: the refused call carried the default one, which has a
  // "title" field. Members the request left out come back as fast false, indexed true and stored
  // true.
  EXPECT_EQ(call("schema.get"),
            R"("result":{"fields":[{"fast":false,"indexed":true,"name":"x","stored":true,)"
            R"("type":"u64"}]})");
}

// A schema the engine would refuse, now or at the first commit, is a bad
// parameter: refused before anything is written, the name free at once.
TEST_F(DbMethodsTest, CreateRefusesASchemaTheEngineWouldRefuse) {
  // A raw string keeps its backslashes, so this is the text as it stands inside the JSON answer.
  // The single quote at the end closes the one opened before "Invalid field name" in the rows
  // below.
  const std::string name_rule = R"(a field name must not be empty and must not start with \"-\"')";
  struct Refusal {
    std::string schema;
    std::string message;
  };
  // The number in each message is the zero-based place of the field at fault: "body" is the second
  // field, so field 1. Of two fields with one name the later is blamed, hence field 1 for the
  // second "a".
  const Refusal refusals[] = {
      {R"({"fields":[{"name":"title","type":"text"},)"
       R"({"name":"body","type":"text","tokenizer":"nope"}]})",
       R"(field 1 \"body\": unknown tokenizer \"nope\")"},
      {R"({"fields":[{"name":"","type":"text"}]})",
       R"(field 0 \"\": Schema error: 'Invalid field name \"\": )" + name_rule},
      {R"({"fields":[{"name":"-x","type":"u64"}]})",
       R"(field 0 \"-x\": Schema error: 'Invalid field name \"-x\": )" + name_rule},
      {R"({"fields":[{"name":"a","type":"u64"},{"name":"a","type":"text"}]})",
       R"(field 1 \"a\": Schema error: 'Field already exists in schema a')"},
  };
  // Gives the loop a name that exists, to show which of two errors wins when both the schema and
  // the name are bad.
  ASSERT_EQ(call("db.create", create_params("taken")),
            R"("result":{"name":"taken","success":true})");
  // Holds "taken" but not "db", so each round must remove its "db" again for the next round's
  // comparison to hold.
  const std::set<std::string> before = tree(base_dir_);
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.schema);
    const std::string refused =
        R"("error":{"code":-32602,"message":"Invalid params: )" + r.message + "\"}";
    EXPECT_EQ(call("db.create", create_params("db", r.schema)), refused);
    // A bad parameter comes before the name's own conditions.
    EXPECT_EQ(call("db.create", create_params("taken", r.schema)), refused);
    EXPECT_EQ(tree(base_dir_), before);

    EXPECT_EQ(call("db.create", create_params("db")), R"("result":{"name":"db","success":true})");
    EXPECT_EQ(call("db.select", name_params("db")),
              R"("result":{"doc_count":0,"name":"db","success":true})");
    // Only searched for its name, because the list also holds "taken" and the sizes vary.
    EXPECT_NE(call("db.list").find(R"("name":"db")"), std::string::npos);
    // Frees the name and brings the folder back to the state in `before`, which the next row
    // relies on.
    EXPECT_EQ(call("db.delete", name_params("db")), R"("result":{"success":true})");
  }
}

// Each field moves one member off its default: "t" is not stored, "n" is fast, "j" is not indexed,
// so two members mixed up would show. The fields keep the order of the schema (t, n, j), while the
// members inside each object are in alphabetical order.
TEST_F(DbMethodsTest, SchemaGetDescribesEveryFieldInOrder) {
  ASSERT_EQ(call("db.create",
                 create_params("typed", R"({"fields":[{"name":"t","type":"text","stored":false},)"
                                        R"({"name":"n","type":"i64","fast":true},)"
                                        R"({"name":"j","type":"json","indexed":false}]})")),
            R"("result":{"name":"typed","success":true})");
  ASSERT_EQ(call("db.select", name_params("typed")),
            R"("result":{"doc_count":0,"name":"typed","success":true})");
  EXPECT_EQ(call("schema.get"),
            R"("result":{"fields":[)"
            R"({"fast":false,"indexed":true,"name":"t","stored":false,"type":"text"},)"
            R"({"fast":true,"indexed":true,"name":"n","stored":true,"type":"i64"},)"
            R"({"fast":false,"indexed":false,"name":"j","stored":true,"type":"json"}]})");
}

// Three outcomes are told apart: open gives was_open true, on disk but not open gives false, and
// no such database is an error.
TEST_F(DbMethodsTest, CloseAnswersWhetherTheDatabaseWasOpen) {
  ASSERT_EQ(call("db.create", create_params("one")), R"("result":{"name":"one","success":true})");
  ASSERT_EQ(call("db.select", name_params("one")),
            R"("result":{"doc_count":0,"name":"one","success":true})");
  EXPECT_EQ(call("db.close", name_params("one")), R"("result":{"success":true,"was_open":true})");
  // Closing the selected database cleared the selection.
  EXPECT_EQ(call("db.info"), NOT_SELECTED);
  // On disk, not open: false, again and again.
  EXPECT_EQ(call("db.close", name_params("one")), R"("result":{"success":true,"was_open":false})");
  EXPECT_EQ(call("db.close", name_params("one")), R"("result":{"success":true,"was_open":false})");
  EXPECT_EQ(call("db.close", name_params("none")),
            R"("error":{"code":-32001,"message":"Database not found: none"})");
  // The closed writer let its lock go: the database opens again.
  EXPECT_EQ(call("db.select", name_params("one")),
            R"("result":{"doc_count":0,"name":"one","success":true})");
  // True again, because the db.select above opened the database.
  EXPECT_EQ(call("db.close", name_params("one")), R"("result":{"success":true,"was_open":true})");
}

TEST_F(DbMethodsTest, CloseDiscardsWhatWasNotCommitted) {
  ASSERT_EQ(call("db.create", create_params("docs")), R"("result":{"name":"docs","success":true})");
  add_titles("docs", {"kept"});
  // Puts the line between the two groups of titles: without this commit "kept" would be discarded
  // along with the others.
  commit_and_reload("docs");
  add_titles("docs", {"lost", "lost too"});
  EXPECT_EQ(call("db.close", name_params("docs")), R"("result":{"success":true,"was_open":true})");
  // The 1 is "kept" alone. Had closing committed what was queued, the reopened database would
  // count 3.
  EXPECT_EQ(call("db.select", name_params("docs")),
            R"("result":{"doc_count":1,"name":"docs","success":true})");
}

TEST_F(DbMethodsTest, DeleteClearsAMatchingSelectionFirstEvenWhenItFails) {
  // "demo" is selected and does not exist: the deletion fails, the selection
  // is cleared all the same.
  EXPECT_EQ(call("db.info"), R"("error":{"code":-32001,"message":"Database not found: demo"})");
  EXPECT_EQ(call("db.delete", name_params("demo")),
            R"("error":{"code":-32001,"message":"Database not found: demo"})");
  // The error changed from -32001 to -32003, which shows that the failed deletion emptied the
  // selection.
  EXPECT_EQ(call("db.info"), NOT_SELECTED);

  ASSERT_EQ(call("db.create", create_params("a")), R"("result":{"name":"a","success":true})");
  ASSERT_EQ(call("db.create", create_params("b")), R"("result":{"name":"b","success":true})");
  ASSERT_EQ(call("db.select", name_params("a")),
            R"("result":{"doc_count":0,"name":"a","success":true})");
  // Another name leaves the selection alone.
  EXPECT_EQ(call("db.delete", name_params("b")), R"("result":{"success":true})");
  EXPECT_FALSE(fs::exists(base_dir_ / "b"));
  // rfind with position 0 can match only at the start, so this tests a prefix; the segment count
  // and the size after it are left open.
  EXPECT_EQ(call("db.info").rfind(R"("result":{"doc_count":0,"name":"a",)", 0), 0u);
  EXPECT_EQ(call("db.delete", name_params("a")), R"("result":{"success":true})");
  EXPECT_EQ(call("db.info"), NOT_SELECTED);
  // Nothing may stay behind in the base folder, neither the databases nor anything a deletion
  // makes on its way.
  EXPECT_TRUE(fs::is_empty(base_dir_));
  EXPECT_EQ(call("db.list"), R"("result":{"databases":[]})");
  // A directory that is no index (a create that failed halfway) is deleted too.
  fs::create_directory(base_dir_ / "half");
  std::ofstream(base_dir_ / "half" / "junk") << "x";
  EXPECT_EQ(call("db.delete", name_params("half")), R"("result":{"success":true})");
  EXPECT_TRUE(fs::is_empty(base_dir_));
}

TEST_F(DbMethodsTest, InfoAndCountsSeeOnlyWhatTheReaderLoaded) {
  ASSERT_EQ(call("db.create", create_params("docs")), R"("result":{"name":"docs","success":true})");
  ASSERT_EQ(call("db.select", name_params("docs")),
            R"("result":{"doc_count":0,"name":"docs","success":true})");
  add_titles("docs", {"alpha", "beta", "gamma"});
  // Added, not committed: nothing counted yet (the writer may be writing
  // files meanwhile, so the size is not compared).
  EXPECT_EQ(call("db.info").rfind(R"("result":{"doc_count":0,"name":"docs","segment_count":0,)", 0),
            0u);
  // From here on the three titles count; until now they were only queued in the writer.
  commit_and_reload("docs");
  // Measured once after the commit and used for both db.info and db.list, which works because
  // nothing is added to "docs" any more.
  const std::string size = size_of("docs");
  EXPECT_NE(size, "0");
  // Each indexing thread that took documents wrote a segment of its own.
  const kestrix::core::Searcher searcher = open("docs")->searcher();
  // How the three documents spread over the indexing threads is not fixed, so the number of
  // segments is read from a searcher instead of being written down.
  const size_t segments = searcher.segment_readers().size();
  EXPECT_GE(segments, 1u);
  EXPECT_EQ(call("db.info"), R"("result":{"doc_count":3,"name":"docs","segment_count":)" +
                                 std::to_string(segments) + R"(,"size_bytes":)" + size + "}");
  EXPECT_EQ(call("db.select", name_params("docs")),
            R"("result":{"doc_count":3,"name":"docs","success":true})");
  EXPECT_EQ(call("db.list"),
            R"("result":{"databases":[{"doc_count":3,"name":"docs","size_bytes":)" + size + "}]}");
  ASSERT_EQ(call("db.create", create_params("more")), R"("result":{"name":"more","success":true})");
  add_titles("more", {"delta", "epsilon"});
  commit_and_reload("more");
  // The total runs over both databases, not only the selected "docs": 3 + 2 = 5.
  const std::string stats = call("server.stats");
  EXPECT_EQ(stats.rfind(R"("result":{"databases":2,"total_docs":5,"uptime_secs":)", 0), 0u)
      << stats;
}

TEST_F(DbMethodsTest, StatsAndListOnAnEmptyBase) {
  // Moves the start an hour back, so that a known uptime can be tested without waiting.
  state_.start_time -= std::chrono::hours(1);
  const std::string stats = call("server.stats");
  const std::string head = R"("result":{"databases":0,"total_docs":0,"uptime_secs":)";
  // Must hold before the number is cut out: the digits start right after `head`, and stoull stops
  // at the closing brace.
  ASSERT_EQ(stats.rfind(head, 0), 0u) << stats;
  // Whole seconds since start-up, fractions dropped.
  const uint64_t uptime = std::stoull(stats.substr(head.size()));
  EXPECT_GE(uptime, 3600u);
  // Ten minutes of room for a slow machine: the uptime may lie from 3600 up to 4199 seconds.
  EXPECT_LT(uptime, 3600u + 600u);
  EXPECT_EQ(call("db.list"), R"("result":{"databases":[]})");
  // A base directory that is gone lists as empty too.
  fs::remove(base_dir_);
  EXPECT_EQ(call("db.list"), R"("result":{"databases":[]})");
  EXPECT_EQ(call("server.stats").rfind(head, 0), 0u);
}

TEST_F(DbMethodsTest, ListShowsTheDatabasesInTheOrderTheSystemReadsThem) {
  for (const char* name : {"c", "a", "b", "zz", "m"}) {
    ASSERT_EQ(call("db.create", create_params(name)),
              std::string(R"("result":{"name":")") + name + R"(","success":true})");
  }
  // Neither a file nor a folder without an index is listed.
  std::ofstream(base_dir_ / "file") << "x";
  fs::create_directory(base_dir_ / "empty");
  // A closed one is opened again by the listing (and stays open).
  ASSERT_EQ(call("db.close", name_params("b")), R"("result":{"success":true,"was_open":true})");
  // The order is the file system's and cannot be written down, so the expected text is built from
  // a walk over the same folder. Nothing may be created or removed between this walk and the
  // db.list call.
  std::string expected;
  for (const fs::directory_entry& entry : fs::directory_iterator(base_dir_)) {
    const std::string name = entry.path().filename().string();
    // Both must be missing from the answer, so they are left out here.
    if (name == "file" || name == "empty") continue;
    if (!expected.empty()) expected += ",";
    expected += R"({"doc_count":0,"name":")" + name + R"(","size_bytes":)" + size_of(name) + "}";
  }
  EXPECT_EQ(call("db.list"), R"("result":{"databases":[)" + expected + "]}");
  // was_open is true although "b" was closed before the listing: the listing opened it and left it
  // open.
  EXPECT_EQ(call("db.close", name_params("b")), R"("result":{"success":true,"was_open":true})");
}

TEST_F(DbMethodsTest, AFolderThatCannotBeMeasuredReportsNoSize) {
  ASSERT_EQ(call("db.create", create_params("deep")), R"("result":{"name":"deep","success":true})");
  ASSERT_EQ(call("db.select", name_params("deep")),
            R"("result":{"doc_count":0,"name":"deep","success":true})");
  // Added after the database was created and selected, so those steps still work on an ordinary
  // folder.
  make_deep_chain(base_dir_ / "deep");
  // Measuring fails: db.info reports 0 and no error, the listing leaves the
  // database out.
  EXPECT_EQ(call("db.info"),
            R"("result":{"doc_count":0,"name":"deep","segment_count":0,"size_bytes":0})");
  EXPECT_EQ(call("db.list"), R"("result":{"databases":[]})");
  // The statistics leave the database out as well, although it is open and selected.
  EXPECT_EQ(call("server.stats").rfind(R"("result":{"databases":0,"total_docs":0,)", 0), 0u);
  // Removal works below the path limit.
  EXPECT_EQ(call("db.delete", name_params("deep")), R"("result":{"success":true})");
  EXPECT_EQ(call("db.info"), NOT_SELECTED);
  // All 24 levels of the chain are gone too, not only the index files.
  EXPECT_TRUE(fs::is_empty(base_dir_));
}

TEST_F(DbMethodsTest, NamesOutsideTheBaseFolderAreRefusedByEveryMethod) {
  // A database beside the base folder, and one inside, that a name leading
  // outside would reach.
  fs::create_directory(temp_ / "victim");
  std::ofstream(temp_ / "victim" / "keep.txt") << "keep";
  ASSERT_EQ(call("db.create", create_params("inside")),
            R"("result":{"name":"inside","success":true})");
  ASSERT_EQ(call("db.select", name_params("inside")),
            R"("result":{"doc_count":0,"name":"inside","success":true})");
  // Covers the folder above the base, so a change to "victim" shows as well as one to "inside".
  const std::set<std::string> before = tree(temp_.path());

  const std::string refused =
      R"("error":{"code":-32602,"message":"Invalid params: database name must be one path )"
      R"(component: not empty, not \".\" or \"..\", without \"/\" or NUL"})";
  // One byte more than the 255 a file name may have on the usual Linux file systems. It passes the
  // rule for names and fails only at the system.
  const std::string long_name(256, 'n');
  struct Case {
    std::string name;
    std::string create, other;  // db.create's answer; that of db.delete, db.close, db.select
  };
  // "../victim" and "inside/" would reach a real folder if they were let through. The names with a
  // NUL give their length, since a string made from a plain literal ends at the first NUL and
  // "vic\0tim" would be tested as "vic". The long name's first answer needs its own raw-string
  // delimiter because its text contains a parenthesis followed by a quote.
  const Case cases[] = {
      {"", refused, refused},
      {".", refused, refused},
      {"..", refused, refused},
      {"a/b", refused, refused},
      {"/abs", refused, refused},
      {"../victim", refused, refused},
      {"inside/", refused, refused},
      {std::string("..\0", 3), refused, refused},
      {std::string("vic\0tim", 7), refused, refused},
      // One plain component, too long for the system: nothing is there.
      {long_name,
       R"x("error":{"code":-32603,"message":"IO error: File name too long (os error 36)"})x",
       R"("error":{"code":-32001,"message":"Database not found: )" + long_name + R"("})"},
  };
  for (const Case& c : cases) {
    // Written as JSON, so that an empty name or a NUL can be read in a failure message.
    SCOPED_TRACE(write_json(Json(c.name)));
    EXPECT_EQ(call("db.create", create_params(c.name)), c.create);
    for (const char* method : {"db.select", "db.close", "db.delete"}) {
      SCOPED_TRACE(method);
      EXPECT_EQ(call(method, name_params(c.name)), c.other);
    }
  }
  // Compared once after all the cases: no refused create made anything and no refused delete
  // removed anything.
  EXPECT_EQ(tree(temp_.path()), before);
  // Nothing refused touched the selection.
  EXPECT_EQ(call("db.info").rfind(R"("result":{"doc_count":0,"name":"inside",)", 0), 0u);
}

}  // namespace
}  // namespace velk_indexer
