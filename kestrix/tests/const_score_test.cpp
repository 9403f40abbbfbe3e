// Constant-score queries (regex, prefix, fuzzy, ranges over a fast and over
// an indexed field) alone and in booleans whose clauses all score alike,
// over real segments with deletions: the count and the top hits that the
// bit-set counts and the early-stopping walk give, through every collector
// path, against the exhaustive walk of the weight's plain scorer and
// against a brute-force evaluation of each document's own terms and values;
// the walk's order and thresholds against the plain scorer's walk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/collector/count.h"
#include "kestrix/collector/counted_top_docs.h"
#include "kestrix/collector/top_docs.h"
#include "kestrix/core/searcher.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/query/boolean_query.h"
#include "kestrix/query/fuzzy_term_query.h"
#include "kestrix/query/range_query.h"
#include "kestrix/query/regex_query.h"
#include "kestrix/reader/index_reader.h"
#include "kestrix_fst/levenshtein/levenshtein_testing.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::query {
namespace const_score_test {
namespace {

using index::testutil::TestIndex;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using schema::Term;
using schema::document::OwnedValue;

// title and body: one term per value; id: fast; plain: indexed only.
constexpr schema::Field TITLE(0), BODY(1), ID(2), PLAIN(3);

schema::Schema make_schema() {
  schema::SchemaBuilder builder;
  const schema::TextOptions raw{.indexing = schema::TextFieldIndexing().set_tokenizer("raw")};
  EXPECT_THAT(builder.add_text_field("title", raw), IsOk());
  EXPECT_THAT(builder.add_text_field("body", raw), IsOk());
  EXPECT_THAT(builder.add_u64_field("id", {.indexed = true, .fast = true}), IsOk());
  EXPECT_THAT(builder.add_u64_field("plain", {.indexed = true}), IsOk());
  return std::move(builder).build();
}

struct Doc {
  std::vector<std::string> title;
  std::vector<std::string> body;
  uint64_t id = 0;
  uint64_t plain = 0;
};

// What one clause matches in a document, from its own terms and values.
using Predicate = std::function<bool(const Doc&)>;

Predicate any_term(schema::Field field, std::function<bool(const std::string&)> test) {
  return [field, test](const Doc& doc) {
    const std::vector<std::string>& terms = field == TITLE ? doc.title : doc.body;
    return std::any_of(terms.begin(), terms.end(), test);
  };
}

// A query of the table with its clauses' predicates: a document's expected
// score is the number of its matching clauses (all of them for an
// intersection), zero for no match.
struct Clause {
  Occur occur;
  std::function<std::unique_ptr<Query>()> query;
  Predicate matches;
};

struct Case {
  std::string name;
  std::vector<Clause> clauses;
  bool alone = false;  // the first clause's query on its own, no boolean
  std::optional<size_t> minimum = std::nullopt;

  std::unique_ptr<Query> query() const {
    if (alone) return clauses[0].query();
    std::vector<BooleanQuery::Clause> built;
    for (const Clause& c : clauses) built.emplace_back(c.occur, c.query());
    if (minimum.has_value()) {
      return std::make_unique<BooleanQuery>(
          BooleanQuery::with_minimum_number_should_match(std::move(built), *minimum));
    }
    return std::make_unique<BooleanQuery>(std::move(built));
  }

  Score expected_score(const Doc& doc) const {
    size_t matched = 0;
    bool must_fails = false;
    for (const Clause& c : clauses) {
      const bool m = c.matches(doc);
      if (c.occur == Occur::MustNot) {
        if (m) return 0.0f;
        continue;
      }
      matched += m ? 1 : 0;
      must_fails = must_fails || (c.occur == Occur::Must && !m);
    }
    if (must_fails || matched == 0) return 0.0f;
    return static_cast<Score>(matched);
  }
};

Clause regex(Occur occur, std::string pattern, schema::Field field,
             std::function<bool(const std::string&)> test) {
  return {occur,
          [pattern, field]() -> std::unique_ptr<Query> {
            auto query = RegexQuery::from_pattern(pattern, field);
            EXPECT_THAT(query, IsOk()) << pattern;
            return std::make_unique<RegexQuery>(std::move(query).value());
          },
          any_term(field, std::move(test))};
}

Clause fuzzy(Occur occur, std::string text, uint8_t distance, schema::Field field) {
  return {occur,
          [text, distance, field]() -> std::unique_ptr<Query> {
            return std::make_unique<FuzzyTermQuery>(Term::from_field_text(field, text), distance,
                                                    false);
          },
          any_term(field, [text, distance](const std::string& term) {
            return kestrix_fst::levenshtein::testutil::reference_distance(text, term, distance,
                                                                          false, false)
                .is_exact();
          })};
}

Clause range(Occur occur, schema::Field field, uint64_t low, uint64_t high) {
  return {occur,
          [field, low, high]() -> std::unique_ptr<Query> {
            return std::make_unique<RangeQuery>(
                TermBound::included(Term::from_field_u64(field, low)),
                TermBound::included(Term::from_field_u64(field, high)));
          },
          [field, low, high](const Doc& doc) {
            const uint64_t v = field == ID ? doc.id : doc.plain;
            return low <= v && v <= high;
          }};
}

bool starts(const std::string& term, const char* prefix) { return term.starts_with(prefix); }

std::vector<Case> cases() {
  using enum Occur;
  const auto prefix = [](const char* p) {
    return [p](const std::string& t) { return starts(t, p); };
  };
  const auto either = [](const char* pattern, std::function<bool(const std::string&)> test) {
    return std::vector<Clause>{regex(Should, pattern, TITLE, test),
                               regex(Should, pattern, BODY, test)};
  };
  std::vector<Case> out;
  out.push_back({"short prefix over title or body", either("a.*", prefix("a"))});
  out.push_back({"long prefix over title or body", either("abca.*", prefix("abca"))});
  out.push_back({"suffix, which cannot prune",
                 either(".*cb", [](const std::string& t) { return t.ends_with("cb"); })});
  out.push_back({"class and group", either("[a-b](c|d)+", [](const std::string& t) {
                   return t.size() >= 2 && (t[0] == 'a' || t[0] == 'b') &&
                          t.find_first_not_of("cd", 1) == std::string::npos;
                 })});
  out.push_back({"no term matches", either("x.*", prefix("x"))});
  out.push_back({"every term matches", either(".*", [](const std::string&) { return true; })});
  out.push_back({"regex alone", {regex(Should, "b.*", TITLE, prefix("b"))}, true});
  out.push_back(
      {"fuzzy, distance 1", {fuzzy(Should, "abc", 1, TITLE), fuzzy(Should, "abc", 1, BODY)}});
  out.push_back(
      {"fuzzy, distance 2", {fuzzy(Should, "dbca", 2, TITLE), fuzzy(Should, "dbca", 2, BODY)}});
  out.push_back({"narrow range on a fast field", {range(Should, ID, 2000, 2100)}, true});
  out.push_back({"wide range on a fast field", {range(Should, ID, 500, 1'000'000)}, true});
  out.push_back({"range past every value", {range(Should, ID, 1'000'000, 2'000'000)}, true});
  out.push_back({"range on an indexed field", {range(Should, PLAIN, 3, 5)}, true});
  out.push_back({"three clauses score 1 to 3",
                 {regex(Should, "a.*", TITLE, prefix("a")), regex(Should, "a.*", BODY, prefix("a")),
                  range(Should, ID, 0, 3000)}});
  out.push_back({"a minimum of one",
                 {regex(Should, "c.*", TITLE, prefix("c")), range(Should, PLAIN, 0, 1)},
                 false,
                 1});
  out.push_back(
      {"intersection", {regex(Must, "a.*", BODY, prefix("a")), range(Must, ID, 0, 2500)}});
  out.push_back({"exclusion",
                 {regex(Should, "a.*", TITLE, prefix("a")), regex(Should, "a.*", BODY, prefix("a")),
                  range(MustNot, ID, 0, 900),
                  regex(MustNot, "ab", TITLE, [](const std::string& t) { return t == "ab"; })}});
  out.push_back(
      {"intersection with exclusion",
       {range(Must, ID, 100, 4000), range(Must, PLAIN, 2, 8), fuzzy(MustNot, "ba", 1, BODY)}});
  return out;
}

// Terms of 1 to 5 letters of a-d, the short ones common: the frequent terms
// fill blocks of postings, the rare ones have a tail alone.
std::string skewed_term(std::mt19937_64& rng) {
  const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  const size_t len = 1 + static_cast<size_t>(5.0 * u * u);
  std::string term;
  for (size_t i = 0; i < len; ++i) term += static_cast<char>('a' + rng() % 4);
  return term;
}

using Hits = std::vector<std::pair<Score, DocAddress>>;

// Hits compared bit for bit.
::testing::AssertionResult same_hits(const Hits& got, const Hits& want) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << got.size() << " hits, expected " << want.size();
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::bit_cast<uint32_t>(got[i].first) != std::bit_cast<uint32_t>(want[i].first) ||
        got[i].second != want[i].second) {
      return ::testing::AssertionFailure()
             << "hit " << i << ": " << got[i].first << " at (" << got[i].second.segment_ord << ", "
             << got[i].second.doc_id << "), expected " << want[i].first << " at ("
             << want[i].second.segment_ord << ", " << want[i].second.doc_id << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// Best score first, ties by address.
Hits ranked(Hits hits, size_t limit) {
  std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

class ConstScoreTest : public ::testing::Test {
 protected:
  // Segments of these sizes; in the second a fifth of the documents are
  // deleted, in the third all of them.
  void SetUp() override {
    seed_ = kx::testkit::test_seed(6700);
    auto index = TestIndex::create(temp_.path(), make_schema());
    ASSERT_THAT(index, IsOk());
    index_.emplace(std::move(index).value());
    std::mt19937_64 rng(seed_);
    const uint32_t sizes[] = {1500, 700, 60};
    uint64_t next_id = 0;
    for (size_t s = 0; s < std::size(sizes); ++s) {
      std::vector<Doc>& docs = docs_.emplace_back(sizes[s]);
      std::vector<schema::document::CompactDoc> compact;
      for (Doc& doc : docs) {
        for (size_t n = rng() % 3; n > 0; --n) doc.title.push_back(skewed_term(rng));
        for (size_t n = rng() % 5; n > 0; --n) doc.body.push_back(skewed_term(rng));
        // Rising ids in the first segment, scattered ones in the second.
        doc.id = s == 1 ? rng() % 6000 : (next_id += 1 + rng() % 3);
        doc.plain = rng() % 10;
        auto c = index::testutil::make_doc(
            index_->schema(),
            {{"id", OwnedValue::u64(doc.id)}, {"plain", OwnedValue::u64(doc.plain)}});
        ASSERT_THAT(c, IsOk());
        for (const std::string& t : doc.title)
          ASSERT_THAT(c->add_value(TITLE, OwnedValue::str(t)), IsOk());
        for (const std::string& t : doc.body)
          ASSERT_THAT(c->add_value(BODY, OwnedValue::str(t)), IsOk());
        compact.push_back(std::move(c).value());
      }
      ASSERT_THAT(index_->add_segment(compact), IsOk());
    }
    std::vector<DocId> deleted;
    for (DocId d = 0; d < sizes[1]; ++d) {
      if (rng() % 5 == 0) deleted.push_back(d);
    }
    ASSERT_THAT(index_->delete_docs(1, deleted), IsOk());
    std::vector<DocId> all(sizes[2]);
    for (DocId d = 0; d < sizes[2]; ++d) all[d] = d;
    ASSERT_THAT(index_->delete_docs(2, all), IsOk());
    auto reader = index_->index().reader();
    ASSERT_THAT(reader, IsOk());
    searcher_.emplace(reader->current_searcher());
  }

  // Every match of the case, alive or not, by brute force: (score, address).
  Hits brute_force(const Case& c, bool alive_only) const {
    Hits hits;
    for (uint32_t ord = 0; ord < docs_.size(); ++ord) {
      const index::SegmentReader& reader = searcher_->segment_reader(ord);
      for (DocId doc = 0; doc < docs_[ord].size(); ++doc) {
        const Score score = c.expected_score(docs_[ord][doc]);
        if (score == 0.0f || (alive_only && reader.is_deleted(doc))) continue;
        hits.emplace_back(score, DocAddress{ord, doc});
      }
    }
    return hits;
  }

  std::unique_ptr<Weight> scoring_weight(const Query& query) const {
    const ScoringContext context =
        ScoringContext::enabled(*searcher_, *searcher_, searcher_->schema())
            .with_segment_readers(searcher_->segment_readers());
    auto weight = query.weight(context);
    EXPECT_THAT(weight, IsOk());
    return std::move(weight).value();
  }

  // The plain scorer's walk of one segment: every match, deleted ones too.
  std::vector<std::pair<DocId, Score>> plain_walk(const Weight& weight, uint32_t ord) const {
    auto scorer = weight.scorer(searcher_->segment_reader(ord), 1.0f);
    EXPECT_THAT(scorer, IsOk());
    std::vector<std::pair<DocId, Score>> out;
    for (DocId doc = (*scorer)->doc(); doc != END_OF_DOCS; doc = (*scorer)->advance()) {
      out.emplace_back(doc, (*scorer)->score());
    }
    EXPECT_THAT((*scorer)->status(), IsOk());
    return out;
  }

  uint64_t seed_ = 0;
  kx::testkit::TempDir temp_;
  std::optional<TestIndex> index_;
  std::vector<std::vector<Doc>> docs_;
  std::optional<core::Searcher> searcher_;
};

// The count and the top hits, for limits under and over the number of
// matches, through the searcher (each segment starting from the hits of
// those before), through segments collected apart and merged, and as a
// count with hits: the brute-force answer and the plain scorer's.
TEST_F(ConstScoreTest, CountsAndTopHitsEqualTheExhaustiveAnswer) {
  SCOPED_TRACE(seed_);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Query> query = c.query();
    const Hits alive = brute_force(c, true);
    const std::unique_ptr<Weight> weight = scoring_weight(*query);
    Hits plain;
    for (uint32_t ord = 0; ord < docs_.size(); ++ord) {
      for (const auto& [doc, score] : plain_walk(*weight, ord)) {
        if (!searcher_->segment_reader(ord).is_deleted(doc))
          plain.emplace_back(score, DocAddress{ord, doc});
      }
    }
    ASSERT_TRUE(same_hits(ranked(plain, plain.size()), ranked(alive, alive.size())));
    EXPECT_THAT(searcher_->search(*query, collector::Count()), IsOkAndEq(alive.size()));
    EXPECT_THAT(query->count(*searcher_), IsOkAndEq(alive.size()));
    for (const size_t limit : {size_t{1}, size_t{3}, size_t{10}, size_t{200}, alive.size() + 1}) {
      SCOPED_TRACE(limit);
      const Hits want = ranked(alive, limit);
      auto top = collector::TopDocs::with_limit(limit);
      ASSERT_THAT(top, IsOk());
      auto carried = searcher_->search(*query, *top);
      ASSERT_THAT(carried, IsOk());
      EXPECT_TRUE(same_hits(*carried, want));
      std::vector<collector::TopDocs::Fruit> fruits;
      for (uint32_t ord = 0; ord < docs_.size(); ++ord) {
        auto fruit = top->collect_segment(*weight, ord, searcher_->segment_reader(ord));
        ASSERT_THAT(fruit, IsOk());
        fruits.push_back(std::move(fruit).value());
      }
      auto merged = top->merge_segment_results(std::move(fruits));
      ASSERT_THAT(merged, IsOk());
      EXPECT_TRUE(same_hits(*merged, want));
      auto counted = searcher_->search(*query, collector::CountedTopDocs(*top));
      ASSERT_THAT(counted, IsOk());
      EXPECT_EQ(counted->count, alive.size());
      EXPECT_TRUE(same_hits(counted->hits, want));
    }
  }
}

// The weight's pruned walk of each segment against the plain scorer's walk
// with the same callback: a fixed threshold (below, between and at the
// scores, NaN), and one that rises to each score after a few documents.
TEST_F(ConstScoreTest, ThePrunedWalkHandsOverWhatThePlainWalkDoes) {
  SCOPED_TRACE(seed_);
  const Score thresholds[] = {
      std::numeric_limits<Score>::lowest(),   0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f,
      std::numeric_limits<Score>::quiet_NaN()};
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Weight> weight = scoring_weight(*c.query());
    for (uint32_t ord = 0; ord < docs_.size(); ++ord) {
      SCOPED_TRACE(ord);
      const std::vector<std::pair<DocId, Score>> walk = plain_walk(*weight, ord);
      const index::SegmentReader& reader = searcher_->segment_reader(ord);
      for (const Score start : thresholds) {
        for (const size_t rise_after : {size_t{0}, size_t{1}, size_t{7}}) {
          SCOPED_TRACE(::testing::Message()
                       << "threshold " << start << ", rising after " << rise_after);
          // The callback: the threshold as given, after rise_after documents
          // the score of the document handed over.
          const auto make_callback = [rise_after](std::vector<std::pair<DocId, Score>>& seen,
                                                  Score threshold) {
            return [&seen, rise_after, threshold](DocId doc, Score score) mutable {
              seen.emplace_back(doc, score);
              if (rise_after > 0 && seen.size() >= rise_after)
                threshold = std::max(threshold, score);
              return threshold;
            };
          };
          std::vector<std::pair<DocId, Score>> want;
          {
            auto callback = make_callback(want, start);
            Score threshold = start;
            for (const auto& [doc, score] : walk) {
              if (score > threshold) threshold = callback(doc, score);
            }
          }
          std::vector<std::pair<DocId, Score>> got;
          ASSERT_THAT(weight->for_each_pruning(start, reader, make_callback(got, start)), IsOk());
          EXPECT_EQ(got, want);
        }
      }
      EXPECT_THAT(weight->count(reader), IsOkAndEq(static_cast<uint32_t>(std::count_if(
                                             walk.begin(), walk.end(), [&](const auto& m) {
                                               return !reader.is_deleted(m.first);
                                             }))));
    }
  }
}

}  // namespace
}  // namespace const_score_test
}  // namespace kestrix::query
