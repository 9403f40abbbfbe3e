// Searches over a segment whose postings blocks are damaged: the cursors
// open (the dictionary and the term infos are intact) and stop on the first
// block they cannot decode. Every query kind, through every way a search
// walks its scorer (the count, the top hits with pruning, the exhaustive
// walks with and without scores), answers the damage instead of the
// documents read before it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrix/collector/count.h"
#include "kestrix/collector/top_docs.h"
#include "kestrix/core/searcher.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/query/boolean_query.h"
#include "kestrix/query/phrase_query.h"
#include "kestrix/query/regex_query.h"
#include "kestrix/query/term_query.h"
#include "kestrix/reader/index_reader.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::query {
namespace {

using index::testutil::TestIndex;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using schema::IndexRecordOption;
using schema::Term;
using schema::document::OwnedValue;

const schema::Field BODY(0);

schema::Schema make_schema() {
  schema::SchemaBuilder builder;
  schema::TextOptions body;
  body.indexing = schema::TextFieldIndexing().set_record(IndexRecordOption::WithFreqsAndPositions);
  EXPECT_THAT(builder.add_text_field("body", body), IsOk());
  return std::move(builder).build();
}

std::unique_ptr<Query> term(const char* word) {
  return std::make_unique<TermQuery>(Term::from_field_text(BODY, word),
                                     IndexRecordOption::WithFreqsAndPositions);
}

std::unique_ptr<Query> boolean(std::vector<std::pair<Occur, const char*>> clauses,
                               std::optional<size_t> minimum = std::nullopt) {
  std::vector<BooleanQuery::Clause> built;
  for (const auto& [occur, word] : clauses) built.emplace_back(occur, term(word));
  if (minimum.has_value()) {
    return std::make_unique<BooleanQuery>(
        BooleanQuery::with_minimum_number_should_match(std::move(built), *minimum));
  }
  return std::make_unique<BooleanQuery>(std::move(built));
}

std::unique_ptr<Query> phrase(const char* first, const char* second) {
  auto made = PhraseQuery::create(
      {Term::from_field_text(BODY, first), Term::from_field_text(BODY, second)});
  EXPECT_THAT(made, IsOk());
  return std::make_unique<PhraseQuery>(std::move(made).value());
}

std::unique_ptr<Query> regex(const char* pattern) {
  auto made = RegexQuery::from_pattern(pattern, BODY);
  EXPECT_THAT(made, IsOk());
  return std::make_unique<RegexQuery>(std::move(made).value());
}

struct Case {
  std::string name;
  std::unique_ptr<Query> query;
  uint64_t count;                // over the intact segment
  bool reads_at_scorer = false;  // its scorer reads the postings as it is built
};

std::vector<Case> cases() {
  using enum Occur;
  std::vector<Case> out;
  out.push_back({"term", term("a"), 1199});
  out.push_back({"union of terms", boolean({{Should, "b"}, {Should, "c"}}), 799});
  out.push_back({"union with a phrase",
                 [] {
                   std::vector<BooleanQuery::Clause> clauses;
                   clauses.emplace_back(Should, term("c"));
                   clauses.emplace_back(Should, phrase("a", "b"));
                   return std::make_unique<BooleanQuery>(std::move(clauses));
                 }(),
                 799});
  out.push_back({"intersection", boolean({{Must, "b"}, {Must, "c"}}), 200});
  out.push_back({"exclusion", boolean({{Must, "a"}, {MustNot, "c"}}), 800});
  out.push_back({"required and optional", boolean({{Must, "b"}, {Should, "c"}}), 600});
  out.push_back({"two of three", boolean({{Should, "a"}, {Should, "b"}, {Should, "c"}}, 2), 799});
  out.push_back({"phrase", phrase("a", "b"), 600});
  out.push_back({"regex over terms of several blocks", regex("[bc]"), 799, true});
  out.push_back({"regex over terms of a tail each", regex("r.*"), 172, true});
  out.push_back({"union of regexes",
                 [] {
                   std::vector<BooleanQuery::Clause> clauses;
                   clauses.emplace_back(Should, regex("r.*"));
                   clauses.emplace_back(Should, regex("c"));
                   return std::make_unique<BooleanQuery>(std::move(clauses));
                 }(),
                 513, true});
  return out;
}

class DamagedPostingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = TestIndex::create(tmp_.path(), make_schema());
    ASSERT_THAT(created, IsOk());
    index_.emplace(std::move(created).value());
    // "a" everywhere, "b" in every other document, "c" in every third:
    // postings of several blocks each; in every seventh one of "r0" to
    // "r9", under 128 documents each.
    std::vector<schema::document::CompactDoc> docs;
    for (uint32_t d = 0; d < 1200; ++d) {
      std::string text = "a";
      if (d % 2 == 0) text += " b";
      if (d % 3 == 0) text += " c";
      if (d % 7 == 0) text += " r" + std::to_string(d % 10);
      auto doc = index::testutil::make_doc(index_->schema(), {{"body", OwnedValue::str(text)}});
      ASSERT_THAT(doc, IsOk());
      docs.push_back(std::move(doc).value());
    }
    ASSERT_THAT(index_->add_segment(docs), IsOk());
    // With a deletion the count walks the postings too.
    ASSERT_THAT(index_->delete_docs(0, std::vector<DocId>{3}), IsOk());
  }

  // Runs the case through a fresh reader: the count, the top 10 and the
  // exhaustive walks of its weight over the one segment.
  struct Outcome {
    KestrixResult<uint64_t> count = uint64_t{0};
    bool top_ok = false;
    bool for_each_ok = false;
    bool no_score_ok = false;
    bool scorer_ok = false;  // the damage is not met while the scorer is built
  };
  Outcome run(const Query& query) const {
    Outcome out;
    auto reader = index_->index().reader();
    EXPECT_THAT(reader, IsOk());
    if (reader.is_err()) return out;
    const core::Searcher searcher = reader.value().current_searcher();
    out.count = searcher.search(query, collector::Count());
    auto top = collector::TopDocs::with_limit(10);
    EXPECT_THAT(top, IsOk());
    out.top_ok = searcher.search(query, top.value()).is_ok();
    auto weight = query.weight(ScoringContext::enabled(searcher, searcher, searcher.schema()));
    EXPECT_THAT(weight, IsOk());
    const index::SegmentReader& segment = searcher.segment_reader(0);
    out.scorer_ok = weight.value()->scorer(segment, 1.0f).is_ok();
    out.for_each_ok = weight.value()->for_each(segment, [](DocId, Score) {}).is_ok();
    out.no_score_ok =
        weight.value()->for_each_no_score(segment, [](std::span<const DocId>) {}).is_ok();
    return out;
  }

  kx::testkit::TempDir tmp_;
  std::optional<TestIndex> index_;
};

TEST_F(DamagedPostingsTest, EveryQueryAnswersTheDamageOnEveryPath) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Outcome intact = run(*c.query);
    EXPECT_THAT(intact.count, IsOkAndEq(c.count));
    EXPECT_TRUE(intact.top_ok && intact.for_each_ok && intact.no_score_ok);
  }
  auto postings =
      index::testutil::read_component(index_->segment(0), index::SegmentComponent::Postings);
  ASSERT_THAT(postings, IsOk());
  std::vector<uint8_t> damaged = *postings;
  // Keep the field's token count and the composite's table at the end;
  // garble the blocks between.
  for (size_t i = 8; i + 64 < damaged.size(); ++i) damaged[i] = 0xFF;
  ASSERT_THAT(index::testutil::replace_component(index_->segment(0),
                                                 index::SegmentComponent::Postings, damaged),
              IsOk());
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Outcome broken = run(*c.query);
    EXPECT_FALSE(broken.count.is_ok()) << broken.count.value();
    EXPECT_FALSE(broken.top_ok);
    EXPECT_FALSE(broken.for_each_ok);
    EXPECT_FALSE(broken.no_score_ok);
    EXPECT_EQ(broken.scorer_ok, !c.reads_at_scorer);
  }
}

}  // namespace
}  // namespace kestrix::query
