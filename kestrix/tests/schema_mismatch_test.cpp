// Opening an index whose "meta.json" schema no longer describes its
// segments: the segments are written, merged and committed through the
// writer, then the schema of "meta.json" is edited by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestrix/collector/count.h"
#include "kestrix/core/searcher.h"
#include "kestrix/index/index.h"
#include "kestrix/index/index_testing.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/indexer/index_writer.h"
#include "kestrix/indexer/log_merge_policy.h"
#include "kestrix/indexer/segment_updater.h"
#include "kestrix/query/all_query.h"
#include "kestrix/reader/index_reader.h"
#include "kestrix/schema/schema.h"
#include "kestrix_common/byte_order.h"
#include "kx/testkit/damage.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::index {
namespace schema_mismatch_test {
namespace {

namespace fs = std::filesystem;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::TempDir;
using schema::IndexRecordOption;
using schema::TextFieldIndexing;
using schema::document::CompactDoc;
using schema::document::OwnedValue;
using Json = nlohmann::ordered_json;

// Every kind of field a segment records differently: positions and
// frequencies, norms, numbers, JSON, stored-only, fast-only, a field no
// document has, a facet and an address.
schema::Schema test_schema() {
  // Field ids follow the order of these calls: title 0, body 1, n 2, j 3, note 4, score 5, unused
  // 6, tag 7, addr 8. The refusal texts further down spell these ids out, so a field added or
  // moved here changes them.
  schema::SchemaBuilder b;
  const TextFieldIndexing positions =
      TextFieldIndexing{}.set_record(IndexRecordOption::WithFreqsAndPositions);
  EXPECT_THAT(b.add_text_field("title", {.indexing = positions, .stored = true}), IsOk());
  EXPECT_THAT(
      b.add_text_field("body",
                       {.indexing = TextFieldIndexing{}.set_record(IndexRecordOption::WithFreqs)}),
      IsOk());
  EXPECT_THAT(
      b.add_u64_field("n", {.indexed = true, .fieldnorms = true, .fast = true, .stored = true}),
      IsOk());
  EXPECT_THAT(b.add_json_field("j", {.stored = true,
                                     .indexing = positions,
                                     .fast = schema::FastFieldTextOptions::enabled(true)}),
              IsOk());
  EXPECT_THAT(b.add_text_field("note", {.stored = true}), IsOk());
  EXPECT_THAT(b.add_f64_field("score", {.fast = true}), IsOk());
  EXPECT_THAT(b.add_text_field("unused", {.indexing = positions}), IsOk());
  EXPECT_THAT(b.add_facet_field("tag", {.stored = true}), IsOk());
  EXPECT_THAT(b.add_ip_addr_field("addr", {.fast = true, .stored = true, .indexed = true}), IsOk());
  return std::move(b).build();
}

// Document i; a short one has only a title and a number.
CompactDoc doc(const schema::Schema& schema, uint64_t i, bool full) {
  CompactDoc d;
  // Looks the field up by name in the schema that was passed in, so the documents don't depend on
  // the numeric ids.
  const auto add = [&](std::string_view name, OwnedValue value) {
    EXPECT_THAT(d.add_value(schema.get_field(name).value(), value), IsOk());
  };
  // The trailing number becomes a term of its own. Document 0 gives the one-byte term "0", and the
  // "title JSON" case expects a refusal that speaks of a term of 1 byte.
  add("title", OwnedValue::str("alpha beta gamma " + std::to_string(i)));
  add("n", OwnedValue::u64(i));
  // The early return leaves body, j, note, score, tag and addr without any value, which is what
  // makes a segment of short documents nearly empty.
  if (!full) return d;
  add("body", OwnedValue::str("delta epsilon"));
  add("j", OwnedValue::from_json(nlohmann::json{{"k", "zeta eta"}, {"x", i}}));
  add("note", OwnedValue::str("only stored"));
  // The cast comes before the division, so document 3 stores 1.5 and not 1.
  add("score", OwnedValue::f64(static_cast<double>(i) / 2));
  // The explicit length of 3 keeps the zero byte between the two letters; a plain literal would
  // end at "a".
  add("tag", OwnedValue::facet(schema::Facet::from_encoded_string(std::string("a\0b", 3))));
  // Starts as all zeros and sets only the last byte, so document 5 gets ::5. The number has to fit
  // in one byte, which holds for the full documents 0 to 5.
  schema::document::Ipv6Addr addr{};
  addr[15] = static_cast<uint8_t>(i);
  add("addr", OwnedValue::ip_addr(addr));
  return d;
}

using testutil::file_text;

// Callers count on this replacing the whole content: a segment file is cut to 3 bytes with it and
// later restored from its saved bytes.
void write_text(const fs::path& path, std::string_view text) {
  kx::testkit::write_file(path, kestrix_common::as_bytes(text));
}

// The names and contents of the folder's files.
std::map<std::string, std::string> folder_files(const fs::path& folder) {
  // Directory iteration has no fixed order. Keying by file name makes two snapshots comparable
  // with ==, which then notices added, removed and changed files alike. Subfolders are not
  // descended into.
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    files[entry.path().filename().string()] = file_text(entry.path());
  }
  return files;
}

// Opens a writer whose merge policy needs at least merge_at segments before it merges. Callers
// pass 2 to have two segments merged and 8 to keep the segments apart. The policy is set before
// the caller adds or commits anything, so it already applies to the first commit.
KestrixResult<indexer::IndexWriter> writer(const Index& index, size_t merge_at) {
  indexer::IndexWriterOptions options;
  options.per_thread_budget = 15'000'000;
  KX_TRY(indexer::IndexWriter w, indexer::IndexWriter::create_with_options(index, options));
  auto policy = std::make_shared<indexer::LogMergePolicy>();
  policy->set_min_num_segments(merge_at);
  w.segment_updater().set_merge_policy(policy);
  return w;
}

// Counts the documents that are not deleted, through a fresh reader. A failed search is recorded
// as a test failure and gives 0, which differs from the 12 the callers expect.
uint64_t count_all(const Index& index) {
  auto reader = index.reader();
  EXPECT_THAT(reader, IsOk());
  auto count = reader->current_searcher().search(query::AllQuery(), collector::Count());
  EXPECT_THAT(count, IsOk());
  return count.is_ok() ? count.value() : 0;
}

// Segment 0: the merge of two written segments, one document deleted;
// segment 1: written, of short documents only, so that most fields have no
// token in it.
class SchemaMismatchTest : public ::testing::Test {
 protected:
  // Builds the two segments in an order that matters: write and merge the first ten documents,
  // then delete one and add three more. A failed ASSERT here makes GoogleTest skip the test body,
  // so the tests can rely on the layout checked at the end.
  void SetUp() override {
    auto created = IndexBuilder().with_schema(test_schema()).create_index(tmp_.path());
    ASSERT_THAT(created, IsOk());
    const Index& index = created.value();
    {
      // This writer lives in its own block and is finished before the next one is opened on the
      // same index. Its threshold of 2 is met as soon as both commits have produced their
      // segments.
      auto w = writer(index, 2);
      ASSERT_THAT(w, IsOk());
      for (uint64_t i = 0; i < 10; ++i) {
        ASSERT_THAT(w->add_document(doc(index.schema(), i, i < 6)), IsOk());
        // Splits the documents into two segments: the full ones 0 to 5 here, the short ones 6 to 9
        // with the commit after the loop.
        if (i == 5) {
          ASSERT_THAT(w->commit(), IsOk());
        }
      }
      ASSERT_THAT(w->commit(), IsOk());
      // Waits for the background merge, so that the next writer finds one segment of 10 documents
      // and not two smaller ones.
      ASSERT_THAT(std::move(w).value().wait_merging_threads(), IsOk());
    }
    // With a threshold of 8, the merged segment and the new one stay separate at the next commit.
    auto w = writer(index, 8);
    ASSERT_THAT(w, IsOk());
    // The values of n are unique, so this deletes document 3 alone. It comes after the merge, so
    // the document remains in segment 0 as a deleted one: max_doc stays 10 with 1 deletion.
    ASSERT_THAT(
        w->delete_term(schema::Term::from_field_u64(index.schema().get_field("n").value(), 3)),
        IsOk());
    for (uint64_t i = 10; i < 13; ++i) {
      ASSERT_THAT(w->add_document(doc(index.schema(), i, false)), IsOk());
    }
    ASSERT_THAT(w->commit(), IsOk());
    ASSERT_THAT(std::move(w).value().wait_merging_threads(), IsOk());

    // Confirms the layout the tests address by position: the merged segment at 0, the short one at
    // 1. The ids collected below are then usable as ids_.at(segment).
    auto metas = index.searchable_segment_metas();
    ASSERT_THAT(metas, IsOk());
    ASSERT_EQ(metas->size(), 2u);
    ASSERT_EQ(metas->at(0).max_doc(), 10u);
    ASSERT_EQ(metas->at(0).num_deleted_docs(), 1u);
    for (const SegmentMeta& meta : metas.value()) ids_.push_back(meta.id().hyphenated());
    meta_ = Json::parse(file_text(tmp_ / "meta.json"));
  }

  // "meta.json" with its schema replaced by what `edit` makes of it.
  void edit_schema(const std::function<void(Json&)>& edit) const {
    // Works on a copy of the saved JSON, so each edit starts from the written schema and edits
    // don't pile up from case to case. The segment files are left as they are.
    Json meta = meta_;
    edit(meta["schema"]);
    write_text(tmp_ / "meta.json", meta.dump(2) + "\n");
  }

  // Builds the complete error text, with the segment given by its position in ids_. The parameter
  // what is the part between the segment id and the closing full stop.
  std::string refusal(size_t segment, const std::string& what) const {
    return "Data corrupted: 'Data corruption (in file `\"meta.json\"`): The schema does not "
           "match segment " +
           ids_.at(segment) + ": " + what + ".'";
  }

  // GoogleTest makes a new fixture for each test, so edits and merges in one test don't reach the
  // folder of another.
  TempDir tmp_;
  std::vector<std::string> ids_;  // in "meta.json" order
  // The content of "meta.json" after the last commit; the baseline for edit_schema(). Its ordered
  // JSON type keeps the keys in the order they were read.
  Json meta_;
};

TEST_F(SchemaMismatchTest, TheWrittenSchemaOpensSearchesAndMergesAgain) {
  auto opened = Index::open_existing(tmp_.path());
  ASSERT_THAT(opened, IsOk());
  // 10 merged documents plus 3 short ones, less the deleted one.
  EXPECT_EQ(count_all(opened.value()), 12u);
  auto metas = opened->searchable_segment_metas();
  ASSERT_THAT(metas, IsOk());
  for (const SegmentMeta& meta : metas.value()) {
    auto reader = SegmentReader::open(opened->segment(meta));
    ASSERT_THAT(reader, IsOk());
    EXPECT_THAT(testutil::walk_segment(reader.value()), IsOk());
  }
  // The merge of both holds sections for every indexed field, terms or not.
  {
    auto w = writer(opened.value(), 2);
    ASSERT_THAT(w, IsOk());
    // Nothing was added, yet the commit lets the policy look at the segments: there are two, the
    // threshold is 2, and they are merged into one.
    ASSERT_THAT(w->commit(), IsOk());
    ASSERT_THAT(std::move(w).value().wait_merging_threads(), IsOk());
  }
  // Opens the folder afresh, so the merged segment has to pass the schema check too.
  auto reopened = Index::open_existing(tmp_.path());
  ASSERT_THAT(reopened, IsOk());
  EXPECT_THAT(reopened->searchable_segment_metas(), kx::testkit::IsOkAnd(::testing::SizeIs(1)));
  EXPECT_EQ(count_all(reopened.value()), 12u);
}

TEST_F(SchemaMismatchTest, ASchemaThatNoLongerDescribesTheSegmentsIsRefusedAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    size_t segment;
    std::string what;
  };
  // Removes a field, which moves each later field down by one id. The erase invalidates the
  // iterator, so the lambda returns at once.
  const auto drop = [](const char* name) {
    return [name](Json& schema) {
      for (auto it = schema.begin(); it != schema.end(); ++it) {
        if ((*it)["name"] == name) {
          schema.erase(it);
          return;
        }
      }
    };
  };
  // Changes a field in place, so the ids stay as they were. The returned lambda keeps its own copy
  // of change, because it is stored in the table and outlives this call.
  const auto set_option = [](const char* name, std::function<void(Json&)> change) {
    return [name, change](Json& schema) {
      for (Json& field : schema) {
        if (field["name"] == name) change(field);
      }
    };
  };
  // Without body, note moves from id 4 to 3, where the segment has the terms of j. Reversed, ids 0
  // to 2 land on addr, tag and unused, which are indexed, and id 3 on the fast-only score. With
  // only addr left, id 0 is still indexed, so id 1 is the first one refused. Fast columns are
  // matched by name, so renaming score is noticed although its id stays 5.
  const Case cases[] = {
      {"emptied", [](Json& s) { s = Json::array(); }, 0,
       "its term dictionaries hold field id 0, and the schema has 0 fields"},
      {"first field only", [](Json& s) { s = Json::array({s.front()}); }, 0,
       "its term dictionaries hold field id 1, and the schema has 1 field"},
      {"last field only", [](Json& s) { s = Json::array({s.back()}); }, 0,
       "its term dictionaries hold field id 1, and the schema has 1 field"},
      {"body dropped", drop("body"), 0,
       "its term dictionaries hold field \"note\" (id 3), which the schema does not index"},
      {"reversed", [](Json& s) { std::reverse(s.begin(), s.end()); }, 0,
       "its term dictionaries hold field \"score\" (id 3), which the schema does not index"},
      {"title without positions",
       set_option("title", [](Json& f) { f["options"]["indexing"]["record"] = "freq"; }), 0,
       "it holds positions of field \"title\" (id 0), which the schema does not record"},
      {"body with positions",
       set_option("body", [](Json& f) { f["options"]["indexing"]["record"] = "position"; }), 0,
       "it holds terms of field \"body\" (id 1) without positions, which the schema records"},
      {"body without norms",
       set_option("body", [](Json& f) { f["options"]["indexing"]["fieldnorms"] = false; }), 0,
       "it holds field norms of field \"body\" (id 1), which the schema gives none"},
      {"n without norms", set_option("n", [](Json& f) { f["options"]["fieldnorms"] = false; }), 0,
       "it holds field norms of field \"n\" (id 2), which the schema gives none"},
      {"note with norms",
       set_option("note",
                  [](Json& f) {
                    // The segment has neither terms nor norms for the stored-only note. The
                    // missing terms are accepted, since a field may have no token, but the missing
                    // norms are refused.
                    f["options"]["indexing"] = {
                        {"record", "basic"}, {"fieldnorms", true}, {"tokenizer", "default"}};
                  }),
       0, "it holds no field norms of field \"note\" (id 4), which the schema gives field norms"},
      {"j not indexed", set_option("j", [](Json& f) { f["options"]["indexing"] = nullptr; }), 0,
       "its term dictionaries hold field \"j\" (id 3), which the schema does not index"},
      {"n an address", set_option("n", [](Json& f) { f["type"] = "ip_addr"; }), 0,
       "it holds a term of 8 bytes in field \"n\" (id 2), which is no ip_addr term"},
      {"title JSON", set_option("title", [](Json& f) { f["type"] = "json_object"; }), 0,
       "it holds a term of 1 byte in field \"title\" (id 0), which is no json_object term"},
      {"score renamed", set_option("score", [](Json& f) { f["name"] = "points"; }), 0,
       "it holds the fast column \"score\", which belongs to no fast field of the schema"},
      {"j not fast", set_option("j", [](Json& f) { f["options"]["fast"] = false; }), 0,
       "it holds the fast column \"j\\u{1}k\", which belongs to no fast field of the schema"},
      {"note not stored", set_option("note", [](Json& f) { f["options"]["stored"] = false; }), 0,
       "it stores field \"note\" (id 4), which the schema does not store"},
  };
  // Taken before the first edit, so it serves both as the reference for each case and as the
  // source for restoring "meta.json".
  const std::map<std::string, std::string> before = folder_files(tmp_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    edit_schema(c.edit);
    EXPECT_THAT(Index::open_existing(tmp_.path()), IsErrWithText(refusal(c.segment, c.what)));
    // Nothing opened, so nothing merged or collected: only "meta.json"
    // differs.
    std::map<std::string, std::string> after = folder_files(tmp_.path());
    // Puts the original text in place of the edited one, so the comparison covers the other files
    // and the set of names.
    after["meta.json"] = before.at("meta.json");
    EXPECT_TRUE(after == before);
  }
  // With the original schema back, the same segments open again, so the refusals came from the
  // schema alone.
  write_text(tmp_ / "meta.json", before.at("meta.json"));
  EXPECT_THAT(Index::open_existing(tmp_.path()), IsOk());
}

// A segment file that is missing or cut short is damage of that file, not of
// "meta.json": the open leaves it to the segment reader, which names it.
TEST_F(SchemaMismatchTest, DamagedSegmentFilesAreLeftToTheSegmentReader) {
  auto opened = Index::open_existing(tmp_.path());
  ASSERT_THAT(opened, IsOk());
  // Read while the folder is still intact; the file paths below are derived from it.
  const std::vector<SegmentMeta> metas = opened->searchable_segment_metas().value();
  struct Case {
    size_t segment;
    SegmentComponent component;
    bool remove;  // or cut to 3 bytes
  };
  // Covers a missing file in the short segment and two cut files in the merged one.
  for (const Case& c :
       {Case{1, SegmentComponent::FastFields, true}, Case{0, SegmentComponent::Terms, false},
        Case{0, SegmentComponent::Store, false}}) {
    const fs::path path = tmp_.path() / metas[c.segment].relative_path(c.component);
    SCOPED_TRACE(path.filename().string());
    // Kept in memory so that the file can be put back after the case.
    const std::string bytes = file_text(path);
    if (c.remove) {
      fs::remove(path);
    } else {
      write_text(path, bytes.substr(0, 3));
    }
    // Opening the index succeeds despite the damage; the error appears only when a reader opens
    // the segments, and it has to name the damaged file.
    auto damaged = Index::open_existing(tmp_.path());
    ASSERT_THAT(damaged, IsOk());
    auto reader = damaged->reader();
    ASSERT_TRUE(reader.is_err());
    EXPECT_THAT(reader.error().to_string(), ::testing::HasSubstr(path.filename().string()));
    // Restores the file, so the next case has just one damaged file and the name in its error is
    // unambiguous.
    write_text(path, bytes);
  }
}

}  // namespace
}  // namespace schema_mismatch_test
}  // namespace kestrix::index
