// labels: threaded
// The boolean weight over real random segments: random nested boolean
// queries of term clauses against a brute-force evaluator of the clauses'
// match sets (minimum of Should clauses, exclusion), through every path a
// search or a count takes; block-max pruning against exhaustive top-k; and
// the construction rules and explanations on small fixtures.
#include "kestrix/query/boolean_weight.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kestrix/collector/count.h"
#include "kestrix/collector/top_docs.h"
#include "kestrix/core/searcher.h"
#include "kestrix/query/all_query.h"
#include "kestrix/query/boolean_query.h"
#include "kestrix/query/boost_query.h"
#include "kestrix/query/corpus_testing.h"
#include "kestrix/query/phrase_query.h"
#include "kestrix/query/scoring_context.h"
#include "kestrix/query/statistics_testing.h"
#include "kestrix/query/term_query.h"
#include "kestrix/query/term_weight.h"
#include "kestrix/reader/index_reader.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::query {
namespace boolean_weight_test {
namespace {

using index::SegmentReader;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using schema::IndexRecordOption;
using testutil::Corpus;
using testutil::SegmentStatistics;
using Boxed = std::unique_ptr<Scorer>;
using Hits = std::vector<std::pair<DocId, Score>>;

// A random query: a term (word >= 0) or a boolean of clauses.
struct Node {
  int word = -1;
  std::vector<std::pair<Occur, std::shared_ptr<const Node>>> clauses;
  std::optional<size_t> minimum;  // the clause-list rule when absent

  size_t effective_minimum() const;
  std::string text() const;
};

size_t Node::effective_minimum() const {
  if (minimum.has_value()) return *minimum;
  bool all_should = !clauses.empty();
  for (const auto& clause : clauses) all_should = all_should && clause.first == Occur::Should;
  return all_should ? 1 : 0;
}

std::string Node::text() const {
  if (word >= 0) return "w" + std::to_string(word);
  std::string out = "(m" + (minimum ? std::to_string(*minimum) : std::string("-"));
  for (const auto& [occur, child] : clauses) {
    out += std::string(" ") +
           "+?-"[occur == Occur::Must     ? 0
                 : occur == Occur::Should ? 1
                                          : 2] +
           child->text();
  }
  return out + ")";
}

Node random_node(std::mt19937_64& rng, int depth, int words) {
  Node node;
  if (depth > 0 && rng() % 3 != 0) {
    const size_t k = rng() % 5;
    for (size_t i = 0; i < k; ++i) {
      const uint64_t roll = rng() % 10;
      const Occur occur = roll < 5 ? Occur::Should : roll < 8 ? Occur::Must : Occur::MustNot;
      node.clauses.emplace_back(occur,
                                std::make_shared<const Node>(random_node(rng, depth - 1, words)));
    }
    if (rng() % 3 == 0) node.minimum = rng() % (k + 2);
    return node;
  }
  node.word = static_cast<int>(rng() % static_cast<uint64_t>(words));
  return node;
}

// The expected score of a document: none when it does not match. Scores
// of matching Should and Must clauses add up.
std::optional<double> evaluate(const Node& node, DocId doc,
                               const std::vector<std::map<DocId, Score>>& term_scores) {
  if (node.word >= 0) {
    const auto& scores = term_scores[static_cast<size_t>(node.word)];
    const auto it = scores.find(doc);
    if (it == scores.end()) return std::nullopt;
    return it->second;
  }
  const size_t minimum = node.effective_minimum();
  size_t should_total = 0;
  size_t should_hits = 0;
  bool has_must = false;
  double sum = 0.0;
  for (const auto& [occur, child] : node.clauses) {
    const std::optional<double> score = evaluate(*child, doc, term_scores);
    switch (occur) {
      case Occur::Must:
        has_must = true;
        if (!score) return std::nullopt;
        sum += *score;
        break;
      case Occur::MustNot:
        if (score) return std::nullopt;
        break;
      case Occur::Should:
        ++should_total;
        if (score) {
          ++should_hits;
          sum += *score;
        }
        break;
    }
  }
  if (minimum > should_total) return std::nullopt;
  if (should_total > 0 && (minimum > 0 || !has_must) &&
      should_hits < std::max<size_t>(minimum, 1)) {
    return std::nullopt;
  }
  if (should_total == 0 && !has_must) return std::nullopt;
  return sum;
}

// Random segments (one with deletions) and the scored term weights.
class BooleanWeightTest : public ::testing::Test {
 protected:
  static constexpr int WORDS = 6;

  void open(uint64_t seed, const std::vector<uint32_t>& sizes) {
    auto corpus = Corpus::create(temp_.path(), seed, sizes, {0.4, 0.15, 0.05, 0.6, 0.01, 0.25});
    ASSERT_THAT(corpus, IsOk());
    corpus_.emplace(std::move(corpus).value());
    if (sizes.size() > 1) {
      std::mt19937_64 rng(seed);
      std::vector<DocId> deleted;
      for (DocId doc = 0; doc < sizes[1]; ++doc) {
        if (rng() % 5 == 0) deleted.push_back(doc);
      }
      ASSERT_THAT(corpus_->index().delete_docs(1, deleted), IsOk());
    }
    for (size_t ord = 0; ord < sizes.size(); ++ord) {
      auto reader = corpus_->index().open_reader(ord);
      ASSERT_THAT(reader, IsOk());
      readers_.push_back(std::move(reader).value());
    }
    statistics_.emplace(readers_);
  }

  std::unique_ptr<TermWeight> term_weight(int word, Score boost = 1.0f,
                                          IndexRecordOption option = IndexRecordOption::WithFreqs) {
    const std::array<schema::Term, 1> terms = {corpus_->term(static_cast<size_t>(word))};
    auto similarity = Bm25Weight::for_terms(*statistics_, terms);
    EXPECT_THAT(similarity, IsOk());
    return std::make_unique<TermWeight>(terms[0], option, similarity->boost_by(boost), true);
  }

  // first OR second, each with a boost drawn from boosts: a union that
  // prunes as a union of two terms, and its text for a trace.
  struct TwoTermUnion {
    std::unique_ptr<BooleanWeight> weight;
    std::string text;
  };
  TwoTermUnion two_term_union(int first, int second, std::span<const Score> boosts,
                              std::mt19937_64& rng) {
    const Score first_boost = boosts[rng() % boosts.size()];
    const Score second_boost = boosts[rng() % boosts.size()];
    std::vector<BooleanWeight::Clause> clauses;
    clauses.emplace_back(Occur::Should, term_weight(first, first_boost));
    clauses.emplace_back(Occur::Should, term_weight(second, second_boost));
    return {
        std::make_unique<BooleanWeight>(std::move(clauses), 1, true, [] { return SumCombiner(); }),
        "w" + std::to_string(first) + "^" + std::to_string(first_boost) + " | w" +
            std::to_string(second) + "^" + std::to_string(second_boost)};
  }

  std::unique_ptr<Weight> weight(const Node& node) {
    if (node.word >= 0) return term_weight(node.word);
    std::vector<BooleanWeight::Clause> clauses;
    for (const auto& [occur, child] : node.clauses) clauses.emplace_back(occur, weight(*child));
    return std::make_unique<BooleanWeight>(std::move(clauses), node.effective_minimum(), true,
                                           [] { return SumCombiner(); });
  }
  std::unique_ptr<Query> unscored_query(const Node& node) {
    if (node.word >= 0) {
      return std::make_unique<TermQuery>(corpus_->term(static_cast<size_t>(node.word)),
                                         IndexRecordOption::WithFreqs);
    }
    std::vector<BooleanQuery::Clause> clauses;
    for (const auto& [occur, child] : node.clauses)
      clauses.emplace_back(occur, unscored_query(*child));
    if (node.minimum.has_value()) {
      return std::make_unique<BooleanQuery>(
          BooleanQuery::with_minimum_number_should_match(std::move(clauses), *node.minimum));
    }
    return std::make_unique<BooleanQuery>(std::move(clauses));
  }

  // Each word's scores in segment ord, from its own weight.
  std::vector<std::map<DocId, Score>> term_scores(size_t ord) {
    std::vector<std::map<DocId, Score>> scores(WORDS);
    for (int w = 0; w < WORDS; ++w) {
      EXPECT_THAT(term_weight(w)->for_each(
                      readers_[ord],
                      [&](DocId doc, Score score) { scores[static_cast<size_t>(w)][doc] = score; }),
                  IsOk());
    }
    return scores;
  }

  kx::testkit::TempDir temp_;
  std::optional<Corpus> corpus_;
  std::vector<SegmentReader> readers_;
  std::optional<SegmentStatistics> statistics_;
};

void expect_near_hits(const Hits& actual, const std::map<DocId, double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  auto it = expected.begin();
  for (const auto& [doc, score] : actual) {
    ASSERT_EQ(doc, it->first);
    EXPECT_NEAR(score, it->second, 1e-4 * std::max(1.0, std::abs(it->second))) << "doc " << doc;
    ++it;
  }
}

TEST_F(BooleanWeightTest, RandomQueriesAgreeWithTheBruteForceEvaluator) {
  const uint64_t seed = kx::testkit::test_seed(8080);
  SCOPED_TRACE(seed);
  open(seed, {700, 5000, 1});
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 60; ++round) {
    const Node node = random_node(rng, 2 + static_cast<int>(rng() % 2), WORDS);
    SCOPED_TRACE(node.text());
    const std::unique_ptr<Weight> scored = weight(node);
    auto unscored =
        unscored_query(node)->weight(ScoringContext::disabled(corpus_->index().schema()));
    ASSERT_THAT(unscored, IsOk());
    uint64_t alive_total = 0;
    uint64_t counted_total = 0;
    for (uint32_t ord = 0; ord < readers_.size(); ++ord) {
      const SegmentReader& reader = readers_[ord];
      const auto scores = term_scores(ord);
      std::map<DocId, double> expected;
      std::set<DocId> alive;
      for (DocId doc = 0; doc < reader.max_doc(); ++doc) {
        if (const auto score = evaluate(node, doc, scores)) {
          expected[doc] = *score;
          if (!reader.is_deleted(doc)) alive.insert(doc);
        }
      }
      alive_total += alive.size();

      Hits visited;
      ASSERT_THAT(
          scored->for_each(reader, [&](DocId doc, Score s) { visited.emplace_back(doc, s); }),
          IsOk());
      expect_near_hits(visited, expected);
      auto scorer = scored->scorer(reader, 1.0f);
      ASSERT_THAT(scorer, IsOk());
      Hits advanced;
      for (DocId doc = (*scorer)->doc(); doc != END_OF_DOCS; doc = (*scorer)->advance()) {
        advanced.emplace_back(doc, (*scorer)->score());
      }
      expect_near_hits(advanced, expected);
      Hits pruned;
      ASSERT_THAT(scored->for_each_pruning(-INFINITY, reader,
                                           [&](DocId doc, Score s) {
                                             pruned.emplace_back(doc, s);
                                             return -INFINITY;
                                           }),
                  IsOk());
      expect_near_hits(pruned, expected);

      for (const Weight* w : {scored.get(), unscored->get()}) {
        std::vector<DocId> blocks;
        ASSERT_THAT(w->for_each_no_score(reader,
                                         [&](std::span<const DocId> block) {
                                           blocks.insert(blocks.end(), block.begin(), block.end());
                                         }),
                    IsOk());
        std::vector<DocId> want;
        for (const auto& hit : expected) want.push_back(hit.first);
        EXPECT_EQ(blocks, want);
        EXPECT_THAT(w->count(reader), kx::testkit::IsOkAndEq(static_cast<uint32_t>(alive.size())));
        auto counted = collector::Count().collect_segment(*w, ord, reader);
        ASSERT_THAT(counted, IsOk());
        EXPECT_EQ(*counted, alive.size());
        if (w == scored.get()) counted_total += *counted;
      }

      // Top hits above the document count: the alive matches.
      auto top = collector::TopDocs::with_limit(reader.max_doc() + 1);
      ASSERT_THAT(top, IsOk());
      auto hits = top->collect_segment(*scored, ord, reader);
      ASSERT_THAT(hits, IsOk());
      std::set<DocId> top_docs;
      for (const auto& hit : *hits) top_docs.insert(hit.second.doc_id);
      EXPECT_EQ(top_docs, alive);

      // Explain: matches explain, others fail with the text.
      for (int probe = 0; probe < 5; ++probe) {
        const DocId doc = static_cast<DocId>(rng() % reader.max_doc());
        auto explained = scored->explain(reader, doc);
        if (expected.contains(doc)) {
          ASSERT_THAT(explained, IsOk());
          EXPECT_NEAR(explained->value(), expected[doc], 1e-4 * std::max(1.0, expected[doc]));
          auto plain = (*unscored)->explain(reader, doc);
          ASSERT_THAT(plain, IsOk());
        } else {
          EXPECT_THAT(explained, IsErrWithText("An invalid argument was passed: 'Document #(" +
                                               std::to_string(doc) + ") does not match'"));
        }
      }
    }
    EXPECT_EQ(counted_total, alive_total);
  }
}

// The exhaustive path of a weight: its scorer, with the default pruning.
class ExhaustiveWeight final : public Weight {
 public:
  explicit ExhaustiveWeight(const Weight& inner) : inner_(inner) {}
  KestrixResult<Boxed> scorer(const SegmentReader& reader, Score boost) const override {
    return inner_.scorer(reader, boost);
  }
  KestrixResult<Explanation> explain(const SegmentReader& reader, DocId doc) const override {
    return inner_.explain(reader, doc);
  }

 private:
  const Weight& inner_;
};

// The top `limit` hits of one segment collected with the weight's pruning
// are those of exhaustive collection, in order, scores bit for bit.
void expect_exhaustive_top_hits(const Weight& pruning, uint32_t ord, const SegmentReader& reader,
                                size_t limit) {
  auto top = collector::TopDocs::with_limit(limit);
  ASSERT_THAT(top, IsOk());
  auto pruned = top->collect_segment(pruning, ord, reader);
  auto exhaustive = top->collect_segment(ExhaustiveWeight(pruning), ord, reader);
  ASSERT_THAT(pruned, IsOk());
  ASSERT_THAT(exhaustive, IsOk());
  ASSERT_EQ(pruned->size(), exhaustive->size());
  for (size_t i = 0; i < pruned->size(); ++i) {
    EXPECT_EQ(std::bit_cast<uint32_t>((*pruned)[i].first),
              std::bit_cast<uint32_t>((*exhaustive)[i].first))
        << i;
    EXPECT_EQ((*pruned)[i].second, (*exhaustive)[i].second) << i;
  }
}

TEST_F(BooleanWeightTest, PruningGivesTheTopHitsOfExhaustiveCollection) {
  const uint64_t seed = kx::testkit::test_seed(1717);
  SCOPED_TRACE(seed);
  open(seed, {20000});
  std::mt19937_64 rng(seed);
  const Score boosts[] = {1.0f, 0.5f, 3.0f, 0.0f, -1.0f, std::numeric_limits<Score>::quiet_NaN()};
  for (int round = 0; round < 40; ++round) {
    const size_t k = 2 + rng() % 4;
    std::vector<BooleanWeight::Clause> clauses;
    std::string text;
    for (size_t i = 0; i < k; ++i) {
      const int word = static_cast<int>(rng() % WORDS);
      const Score boost = round < 30 ? boosts[rng() % 3] : boosts[rng() % 6];
      clauses.emplace_back(Occur::Should, term_weight(word, boost));
      text += " w" + std::to_string(word) + "^" + std::to_string(boost);
    }
    const size_t limit = 1 + rng() % 30;
    SCOPED_TRACE(testing::Message() << text << " limit " << limit);
    const BooleanWeight pruning(std::move(clauses), 1, true, [] { return SumCombiner(); });
    auto form = pruning.complex_scorer(readers_[0], 1.0f,
                                       CombinerFactory<SumCombiner>([] { return SumCombiner(); }));
    ASSERT_THAT(form, IsOk());
    const bool negative_or_nan =
        text.find('-') != std::string::npos || text.find("nan") != std::string::npos;
    EXPECT_EQ(std::holds_alternative<std::vector<TermScorer>>(*form), !negative_or_nan);

    auto top = collector::TopDocs::with_limit(limit);
    ASSERT_THAT(top, IsOk());
    auto pruned = top->collect_segment(pruning, 0, readers_[0]);
    auto exhaustive = top->collect_segment(ExhaustiveWeight(pruning), 0, readers_[0]);
    ASSERT_THAT(pruned, IsOk());
    ASSERT_THAT(exhaustive, IsOk());
    ASSERT_EQ(pruned->size(), exhaustive->size());
    // Sums run in different orders: a few ulps apart, and hits that close
    // to the last score are ties.
    const auto close = [](Score a, Score b) {
      return std::abs(a - b) <=
             4 * std::numeric_limits<Score>::epsilon() * std::max(std::abs(a), std::abs(b));
    };
    if (pruned->empty()) continue;
    const Score last = exhaustive->back().first;
    std::map<DocId, Score> want;
    for (const auto& [score, address] : *exhaustive) want[address.doc_id] = score;
    for (size_t i = 0; i < pruned->size(); ++i) {
      const auto& [score, address] = (*pruned)[i];
      EXPECT_TRUE(close(score, (*exhaustive)[i].first)) << i << ": " << score;
      if (!close(score, last)) {
        ASSERT_TRUE(want.contains(address.doc_id)) << "doc " << address.doc_id;
        EXPECT_TRUE(close(want[address.doc_id], score));
      }
    }
  }
}

// A union or an intersection of two clauses, each a term or a union of one
// or two terms (a word in title or body, OR or AND another), collected with
// pruning: the exhaustive top hits exactly, scores bit for bit, on a large
// segment whose terms span many blocks and on a tiny one that lacks words.
TEST_F(BooleanWeightTest, PruningOverUnionsOfTermsGivesTheExhaustiveTopHitsExactly) {
  const uint64_t seed = kx::testkit::test_seed(3131);
  SCOPED_TRACE(seed);
  open(seed, {20000, 3});
  std::mt19937_64 rng(seed);
  const Score boosts[] = {1.0f, 0.5f, 3.0f, 0.0f, -1.0f};
  for (int round = 0; round < 60; ++round) {
    const bool conjunction = round % 2 == 1;
    const bool positive = round < 50;
    std::string text;
    const auto random_term = [&] {
      const int word = static_cast<int>(rng() % WORDS);
      const Score boost = positive ? boosts[rng() % 3] : boosts[3 + rng() % 2];
      text += " w" + std::to_string(word) + "^" + std::to_string(boost);
      return term_weight(word, boost);
    };
    std::vector<BooleanWeight::Clause> clauses;
    bool nested = false;
    for (int c = 0; c < 2; ++c) {
      text += c == 0 ? " (" : " | (";
      if (rng() % 4 == 0) {
        clauses.emplace_back(conjunction ? Occur::Must : Occur::Should, random_term());
      } else {
        nested = true;
        std::vector<BooleanWeight::Clause> inner;
        const size_t k = 1 + rng() % 2;
        for (size_t i = 0; i < k; ++i) inner.emplace_back(Occur::Should, random_term());
        clauses.emplace_back(conjunction ? Occur::Must : Occur::Should,
                             std::make_unique<BooleanWeight>(std::move(inner), rng() % 2, true,
                                                             [] { return SumCombiner(); }));
      }
      text += ")";
    }
    const size_t limit = 1 + rng() % 30;
    SCOPED_TRACE(testing::Message() << (conjunction ? "AND" : "OR") << text << " limit " << limit);
    const BooleanWeight pruning(std::move(clauses), conjunction ? 0 : 1, true,
                                [] { return SumCombiner(); });
    for (uint32_t ord = 0; ord < readers_.size(); ++ord) {
      auto groups = pruning.term_groups(readers_[ord]);
      ASSERT_THAT(groups, IsOk());
      // Every term prunes: the grouped path, except for a plain union of
      // terms, which prunes as the term-union form.
      if (positive) {
        EXPECT_EQ(groups->has_value(), conjunction || nested) << ord;
      }
      expect_exhaustive_top_hits(pruning, ord, readers_[ord], limit);
    }
  }
}

// Every match of the weight in the segment with its exhaustive score.
std::map<DocId, Score> exhaustive_scores(const Weight& weight, const SegmentReader& reader) {
  std::map<DocId, Score> all;
  EXPECT_THAT(
      ExhaustiveWeight(weight).for_each(reader, [&](DocId doc, Score score) { all[doc] = score; }),
      IsOk());
  return all;
}

// Against a fixed threshold, the pruning callback gets exactly the
// documents of all (every match and its exhaustive score) whose score is
// above it, once each, scores bit for bit.
void expect_hits_above(const Weight& pruning, const SegmentReader& reader,
                       const std::map<DocId, Score>& all, Score threshold) {
  std::map<DocId, uint32_t> want, got;
  for (const auto& [doc, score] : all) {
    if (score > threshold) want[doc] = std::bit_cast<uint32_t>(score);
  }
  ASSERT_THAT(pruning.for_each_pruning(threshold, reader,
                                       [&](DocId doc, Score score) {
                                         EXPECT_FALSE(got.contains(doc)) << doc;
                                         got[doc] = std::bit_cast<uint32_t>(score);
                                         return threshold;
                                       }),
              IsOk());
  EXPECT_EQ(got, want) << "threshold " << threshold;
}

// A union of two terms whose postings each fit in one block (and of such a
// term with a longer one): against a fixed threshold, the pruning callback
// gets exactly the documents whose exhaustive score is above it, scores bit
// for bit (a threshold equal to a document's score leaves it out), and the
// top hits with a rising threshold are the exhaustive ones, deletions
// included.
TEST_F(BooleanWeightTest, UnionsOfTwoShortTermsGiveTheExhaustiveHitsExactly) {
  const uint64_t seed = kx::testkit::test_seed(4242);
  SCOPED_TRACE(seed);
  // About 120, 45, 15, 180, 3 and 75 documents per word and segment.
  open(seed, {300, 300});
  std::mt19937_64 rng(seed);
  const Score boosts[] = {1.0f, 0.5f, 3.0f};
  for (int first = 0; first < WORDS; ++first) {
    for (int second = 0; second < WORDS; ++second) {
      const TwoTermUnion pruning = two_term_union(first, second, boosts, rng);
      SCOPED_TRACE(pruning.text);
      for (uint32_t ord = 0; ord < readers_.size(); ++ord) {
        const std::map<DocId, Score> all = exhaustive_scores(*pruning.weight, readers_[ord]);
        ASSERT_FALSE(all.empty());
        expect_hits_above(*pruning.weight, readers_[ord], all,
                          std::numeric_limits<Score>::lowest());
        expect_hits_above(
            *pruning.weight, readers_[ord], all,
            std::next(all.begin(), static_cast<std::ptrdiff_t>(rng() % all.size()))->second);
        expect_exhaustive_top_hits(*pruning.weight, ord, readers_[ord], 1 + rng() % 12);
      }
    }
  }
}

// A union of two terms of many blocks each (a word in title OR in body),
// pruned a window of blocks at a time: against fixed thresholds from below
// every score to above all of them, the callback gets exactly the documents
// whose exhaustive score is above, scores bit for bit, and the top hits with
// a rising threshold are the exhaustive ones, over a large segment and one
// with deletions, for every pair of words (a word with itself included).
TEST_F(BooleanWeightTest, UnionsOfTwoLongTermsGiveTheExhaustiveHitsExactly) {
  const uint64_t seed = kx::testkit::test_seed(5353);
  SCOPED_TRACE(seed);
  open(seed, {20000, 3000});
  std::mt19937_64 rng(seed);
  const Score boosts[] = {1.0f, 0.5f, 3.0f, 0.0f};
  for (int first = 0; first < WORDS; ++first) {
    for (int second = first; second < WORDS; ++second) {
      const TwoTermUnion pruning = two_term_union(first, second, boosts, rng);
      SCOPED_TRACE(pruning.text);
      for (uint32_t ord = 0; ord < readers_.size(); ++ord) {
        const std::map<DocId, Score> all = exhaustive_scores(*pruning.weight, readers_[ord]);
        ASSERT_FALSE(all.empty());
        std::vector<Score> scores;
        for (const auto& [doc, score] : all) scores.push_back(score);
        std::sort(scores.begin(), scores.end());
        // Below all, a random one, the median, the tenth and the first from
        // the top, and the best itself (nothing above it).
        for (const Score threshold :
             {std::numeric_limits<Score>::lowest(), scores[rng() % scores.size()],
              scores[scores.size() / 2],
              scores[scores.size() - std::min<size_t>(10, scores.size())], scores.back()}) {
          expect_hits_above(*pruning.weight, readers_[ord], all, threshold);
        }
        for (const size_t limit : {1, 10, 100}) {
          SCOPED_TRACE(limit);
          expect_exhaustive_top_hits(*pruning.weight, ord, readers_[ord], limit);
        }
      }
    }
  }
}

// Random queries of every kind that exists (nested booleans, boosts, all,
// terms) through a searcher: the count collector, Query::count, top hits
// above the document count and the documents explain accepts are one set.
TEST_F(BooleanWeightTest, EveryPathOfASearcherSeesTheSameMatches) {
  const uint64_t seed = kx::testkit::test_seed(2468);
  SCOPED_TRACE(seed);
  open(seed, {300, 900, 40});
  auto reader = corpus_->index().index().reader();
  ASSERT_THAT(reader, IsOk());
  const core::Searcher searcher = reader->current_searcher();
  std::mt19937_64 rng(seed);
  const Score boosts[] = {2.0f, 0.5f, 0.0f, -1.5f};
  std::function<std::unique_ptr<Query>(int)> random_query =
      [&](int depth) -> std::unique_ptr<Query> {
    const uint64_t roll = rng() % 10;
    if (depth > 0 && roll < 5) {
      std::vector<BooleanQuery::Clause> clauses;
      const size_t k = rng() % 4;
      for (size_t i = 0; i < k; ++i) {
        const uint64_t r = rng() % 10;
        const Occur occur = r < 5 ? Occur::Should : r < 8 ? Occur::Must : Occur::MustNot;
        clauses.emplace_back(occur, random_query(depth - 1));
      }
      if (rng() % 3 == 0) {
        return std::make_unique<BooleanQuery>(
            BooleanQuery::with_minimum_number_should_match(std::move(clauses), rng() % (k + 2)));
      }
      return std::make_unique<BooleanQuery>(std::move(clauses));
    }
    if (depth > 0 && roll < 6)
      return std::make_unique<BoostQuery>(random_query(depth - 1), boosts[rng() % 4]);
    if (roll == 6) return std::make_unique<AllQuery>();
    return std::make_unique<TermQuery>(corpus_->term(rng() % WORDS), IndexRecordOption::WithFreqs);
  };
  const uint64_t total_docs = 300 + 900 + 40;
  for (int round = 0; round < 40; ++round) {
    const std::unique_ptr<Query> query = random_query(3);
    SCOPED_TRACE(query->debug());
    auto counted = searcher.search(*query, collector::Count());
    ASSERT_THAT(counted, IsOk());
    EXPECT_THAT(query->count(searcher), kx::testkit::IsOkAndEq(*counted));
    auto top = collector::TopDocs::with_limit(total_docs + 1);
    ASSERT_THAT(top, IsOk());
    auto hits = searcher.search(*query, *top);
    ASSERT_THAT(hits, IsOk());
    std::set<DocAddress> from_top;
    for (const auto& hit : *hits) from_top.insert(hit.second);
    // Top hits leave out NaN scores only; no query here makes one.
    EXPECT_EQ(from_top.size(), *counted);
    std::set<DocAddress> explained;
    for (uint32_t ord = 0; ord < readers_.size(); ++ord) {
      for (DocId doc = 0; doc < readers_[ord].max_doc(); ++doc) {
        if (readers_[ord].is_deleted(doc)) continue;
        if (query->explain(searcher, {ord, doc}).is_ok()) explained.insert({ord, doc});
      }
    }
    EXPECT_EQ(explained, from_top);
  }
}

// A case of EveryShapeAnswersWhatTheGeneralPathAnswers: the query shape the
// boolean weight takes a path of its own for, or one it must leave to the
// general path.
struct ShapeCase {
  const char* shape;
  std::function<std::unique_ptr<Query>()> query;
};

// Every query shape that BooleanWeight counts or prunes by a path of its own
// (and shapes next to them that must take the general path; a union of more
// than two terms, whose pruned sums may differ in the last bits, is
// PruningGivesTheTopHitsOfExhaustiveCollection's), over a large
// segment, one with deletions and a small one whose terms fit in one block:
// the count is the scorer's count, the pruning callback gets exactly the
// documents above a fixed threshold with their exhaustive scores bit for
// bit, and the top hits are the exhaustive ones.
TEST_F(BooleanWeightTest, EveryShapeAnswersWhatTheGeneralPathAnswers) {
  const uint64_t seed = kx::testkit::test_seed(6464);
  SCOPED_TRACE(seed);
  open(seed, {20000, 3000, 300});
  auto index_reader = corpus_->index().index().reader();
  ASSERT_THAT(index_reader, IsOk());
  const core::Searcher searcher = index_reader->current_searcher();
  using Clauses = std::vector<std::pair<Occur, int>>;
  const auto term = [&](int word, IndexRecordOption option = IndexRecordOption::WithFreqs) {
    return std::make_unique<TermQuery>(corpus_->term(static_cast<size_t>(word)), option);
  };
  const auto boolean = [](std::vector<BooleanQuery::Clause> clauses) {
    return std::make_unique<BooleanQuery>(std::move(clauses));
  };
  const auto terms = [&](const Clauses& words) {
    std::vector<BooleanQuery::Clause> clauses;
    for (const auto& [occur, word] : words) clauses.emplace_back(occur, term(word));
    return boolean(std::move(clauses));
  };
  const auto phrase = [&](int first, int second) {
    std::vector<PhraseQuery::PhraseTerm> words = {{0, corpus_->term(static_cast<size_t>(first))},
                                                  {1, corpus_->term(static_cast<size_t>(second))}};
    auto query = PhraseQuery::create_with_offset_and_slop(std::move(words), 0);
    EXPECT_THAT(query, IsOk());
    return std::make_unique<PhraseQuery>(std::move(query).value());
  };
  const auto clauses_of = [](std::unique_ptr<Query> a, Occur occur_a, std::unique_ptr<Query> b,
                             Occur occur_b) {
    std::vector<BooleanQuery::Clause> clauses;
    clauses.emplace_back(occur_a, std::move(a));
    clauses.emplace_back(occur_b, std::move(b));
    return clauses;
  };
  constexpr Occur SHOULD = Occur::Should;
  constexpr Occur MUST = Occur::Must;
  const std::vector<ShapeCase> cases = {
      // Words 4 and 2 fit in one block each in the small segment.
      {"merge_two_blocks",
       [&] {
         return terms({{SHOULD, 4}, {SHOULD, 2}});
       }},
      {"term pair, count_union_of_two_terms",
       [&] {
         return terms({{SHOULD, 0}, {SHOULD, 3}});
       }},
      {"term_groups, a union",
       [&] {
         return boolean(clauses_of(terms({{SHOULD, 0}, {SHOULD, 1}}), SHOULD, term(2), SHOULD));
       }},
      {"term_groups, an intersection",
       [&] {
         return boolean(clauses_of(terms({{SHOULD, 0}, {SHOULD, 1}}), MUST,
                                   terms({{SHOULD, 3}, {SHOULD, 5}}), MUST));
       }},
      {"match_words, an intersection of a long union",
       [&] {
         return boolean(clauses_of(term(4), MUST, terms({{SHOULD, 0}, {SHOULD, 3}}), MUST));
       }},
      {"union_phrases, union_exact_phrases",
       [&] { return boolean(clauses_of(phrase(0, 1), SHOULD, phrase(3, 5), SHOULD)); }},
      // Terms that do not prune: the general path.
      {"a negative boost in a union",
       [&] {
         return boolean(
             clauses_of(std::make_unique<BoostQuery>(term(0), -1.0f), SHOULD, term(3), SHOULD));
       }},
      {"a negative boost in a group",
       [&] {
         std::vector<BooleanQuery::Clause> inner =
             clauses_of(std::make_unique<BoostQuery>(term(1), -0.5f), SHOULD, term(0), SHOULD);
         return boolean(clauses_of(boolean(std::move(inner)), MUST, term(3), MUST));
       }},
      {"a term read without frequencies",
       [&] {
         return boolean(clauses_of(term(0, IndexRecordOption::Basic), SHOULD, term(3), SHOULD));
       }},
      {"required, optional and excluded clauses",
       [&] {
         return terms({{MUST, 0}, {SHOULD, 3}, {Occur::MustNot, 1}});
       }},
  };
  std::mt19937_64 rng(seed);
  for (const ShapeCase& shape : cases) {
    SCOPED_TRACE(shape.shape);
    const std::unique_ptr<Query> query = shape.query();
    auto weight =
        query->weight(ScoringContext::enabled(searcher, searcher, corpus_->index().schema()));
    ASSERT_THAT(weight, IsOk());
    for (uint32_t ord = 0; ord < readers_.size(); ++ord) {
      SCOPED_TRACE(ord);
      const SegmentReader& reader = readers_[ord];
      auto counted = (*weight)->count(reader);
      ASSERT_THAT(counted, IsOk());
      EXPECT_THAT(ExhaustiveWeight(**weight).count(reader), kx::testkit::IsOkAndEq(*counted));
      const std::map<DocId, Score> all = exhaustive_scores(**weight, reader);
      expect_hits_above(**weight, reader, all, std::numeric_limits<Score>::lowest());
      if (!all.empty()) {
        expect_hits_above(
            **weight, reader, all,
            std::next(all.begin(), static_cast<std::ptrdiff_t>(rng() % all.size()))->second);
      }
      for (const size_t limit : {1, 10}) expect_exhaustive_top_hits(**weight, ord, reader, limit);
    }
  }
}

}  // namespace
}  // namespace boolean_weight_test
}  // namespace kestrix::query
