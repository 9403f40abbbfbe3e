// The union and the disjunction against set computations over the postings
// of real random segments, and the window edges over fixed matches.
#include "kestrix/query/buffered_union.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "kestrix/query/corpus_testing.h"
#include "kestrix/query/disjunction.h"
#include "kestrix/query/query_testing.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::query {
namespace buffered_union_test {
namespace {

using kx::testkit::IsOk;
using testutil::Corpus;
using testutil::Match;
using testutil::PostingsScorer;
using testutil::VecScorer;
using Boxed = std::unique_ptr<Scorer>;

// Every document and score left in the scorer, consuming it.
std::vector<std::pair<DocId, Score>> drain(Scorer& scorer) {
  std::vector<std::pair<DocId, Score>> out;
  for (DocId doc = scorer.doc(); doc != END_OF_DOCS; doc = scorer.advance()) {
    out.emplace_back(doc, scorer.score());
  }
  return out;
}

// Counts how often it was asked for a score.
class CountingScorer final : public Scorer {
 public:
  CountingScorer(std::vector<Match> matches, int* scores_asked)
      : inner_(std::move(matches)), scores_asked_(scores_asked) {}
  DocId advance() override { return inner_.advance(); }
  DocId doc() const override { return inner_.doc(); }
  uint32_t size_hint() const override { return inner_.size_hint(); }
  Score score() override {
    ++*scores_asked_;
    return inner_.score();
  }

 private:
  VecScorer inner_;
  int* scores_asked_;
};

std::vector<Boxed> boxed(const std::vector<std::vector<Match>>& lists) {
  std::vector<Boxed> scorers;
  for (const auto& list : lists) scorers.push_back(std::make_unique<VecScorer>(list));
  return scorers;
}

template <class C>
BufferedUnionScorer<Boxed, C> make_union(const std::vector<std::vector<Match>>& lists) {
  return BufferedUnionScorer<Boxed, C>::build(boxed(lists), [] { return C(); });
}

// Words of very different densities over segments that span several windows.
class CombinedPostingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = kx::testkit::test_seed(3210);
    auto corpus = Corpus::create(temp_.path(), seed_, {9000},
                                 {0.5, 0.2, 0.05, 0.01, 0.001, 0.3, 0.0005, 0.0});
    ASSERT_THAT(corpus, IsOk());
    corpus_.emplace(std::move(corpus).value());
  }

  // The words' scorers with weights 0.25, 0.5, 1, 2, ... (exact sums).
  template <class S>
  std::vector<S> scorers(const std::vector<size_t>& words) {
    std::vector<S> out;
    for (size_t i = 0; i < words.size(); ++i) {
      const Score weight = 0.25f * static_cast<Score>(1u << i);
      if constexpr (std::is_same_v<S, Boxed>) {
        auto scorer = corpus_->scorer(0, words[i], weight);
        EXPECT_THAT(scorer, IsOk());
        out.push_back(std::move(scorer).value());
      } else {
        auto postings = corpus_->postings(0, words[i]);
        EXPECT_THAT(postings, IsOk());
        out.emplace_back(std::move(postings).value(), weight);
      }
    }
    return out;
  }

  // doc -> (number of words on it, sum of weight x tf).
  std::map<DocId, std::pair<size_t, Score>> reference(const std::vector<size_t>& words) const {
    std::map<DocId, std::pair<size_t, Score>> out;
    for (size_t i = 0; i < words.size(); ++i) {
      const Score weight = 0.25f * static_cast<Score>(1u << i);
      for (const auto& [doc, tf] : corpus_->reference(0, words[i])) {
        out[doc].first += 1;
        out[doc].second += weight * static_cast<Score>(tf);
      }
    }
    return out;
  }

  std::vector<std::vector<size_t>> random_word_sets(std::mt19937_64& rng, size_t count) {
    std::vector<std::vector<size_t>> sets;
    for (size_t n = 0; n < count; ++n) {
      std::vector<size_t> words;
      const size_t k = 1 + rng() % 5;
      for (size_t i = 0; i < k; ++i) words.push_back(rng() % 8);  // repeats allowed
      sets.push_back(words);
    }
    return sets;
  }

  kx::testkit::TempDir temp_;
  uint64_t seed_ = 0;
  std::optional<Corpus> corpus_;
};

// Union of boxed and concrete sub-scorers, both combiners: the same
// documents as the set union, summed scores, seeks to the next member,
// counts of what is left.
template <class S, class C>
void check_union(CombinedPostingsTest& test, const std::vector<size_t>& words,
                 const std::map<DocId, std::pair<size_t, Score>>& expected, std::mt19937_64& rng,
                 auto make_scorers) {
  (void)test;
  std::vector<std::pair<DocId, Score>> want;
  for (const auto& [doc, hit] : expected) {
    want.emplace_back(doc, std::is_same_v<C, SumCombiner> ? hit.second : 1.0f);
  }
  auto whole = BufferedUnionScorer<S, C>::build(make_scorers(words), [] { return C(); });
  EXPECT_EQ(drain(whole), want);
  EXPECT_EQ(whole.doc(), END_OF_DOCS);
  EXPECT_EQ(whole.size_hint(), 0u);

  // Random seeks, near and far, with a count of the rest at the end.
  auto seeking = BufferedUnionScorer<S, C>::build(make_scorers(words), [] { return C(); });
  DocId target = 0;
  while (true) {
    target += static_cast<DocId>(rng() % 2 == 0 ? rng() % 70 : rng() % 6000);
    if (target > 9100 || rng() % 12 == 0) break;
    const auto next = expected.lower_bound(std::max(target, seeking.doc()));
    const DocId doc = seeking.seek(target);
    ASSERT_EQ(doc, next == expected.end() ? END_OF_DOCS : next->first) << "seek " << target;
    if (doc == END_OF_DOCS) return;
    EXPECT_EQ(seeking.score(),
              want[static_cast<size_t>(std::distance(expected.begin(), next))].second);
  }
  const DocId at = seeking.doc();
  const auto rest = static_cast<uint32_t>(
      std::distance(at == END_OF_DOCS ? expected.end() : expected.find(at), expected.end()));
  EXPECT_EQ(seeking.count_including_deleted(), rest);
  EXPECT_EQ(seeking.advance(), END_OF_DOCS);
}

TEST_F(CombinedPostingsTest, UnionAgreesWithTheSetUnion) {
  SCOPED_TRACE(seed_);
  std::mt19937_64 rng(seed_);
  for (const std::vector<size_t>& words : random_word_sets(rng, 30)) {
    SCOPED_TRACE(testing::PrintToString(words));
    const auto expected = reference(words);
    auto boxed_scorers = [this](const std::vector<size_t>& w) { return scorers<Boxed>(w); };
    auto concrete = [this](const std::vector<size_t>& w) { return scorers<PostingsScorer>(w); };
    check_union<Boxed, SumCombiner>(*this, words, expected, rng, boxed_scorers);
    check_union<Boxed, DoNothingCombiner>(*this, words, expected, rng, boxed_scorers);
    check_union<PostingsScorer, SumCombiner>(*this, words, expected, rng, concrete);
    check_union<PostingsScorer, DoNothingCombiner>(*this, words, expected, rng, concrete);
  }
}

TEST_F(CombinedPostingsTest, DisjunctionKeepsTheDocumentsHitByTheMinimum) {
  SCOPED_TRACE(seed_);
  std::mt19937_64 rng(seed_ + 1);
  for (const std::vector<size_t>& words : random_word_sets(rng, 30)) {
    const size_t minimum = 1 + rng() % (words.size() + 1);  // one past the count too
    SCOPED_TRACE(testing::Message() << testing::PrintToString(words) << " minimum " << minimum);
    std::vector<std::pair<DocId, Score>> want;
    std::vector<std::pair<DocId, Score>> want_unscored;
    for (const auto& [doc, hit] : reference(words)) {
      if (hit.first < minimum) continue;
      want.emplace_back(doc, hit.second);
      want_unscored.emplace_back(doc, 1.0f);
    }
    Disjunction<Boxed, SumCombiner> scored(scorers<Boxed>(words), SumCombiner(), minimum);
    EXPECT_EQ(drain(scored), want);
    if (minimum <= words.size()) {
      EXPECT_EQ(scored.size_hint(), 0u);  // the heap ran empty
    }
    Disjunction<Boxed, DoNothingCombiner> unscored(scorers<Boxed>(words), DoNothingCombiner(),
                                                   minimum);
    EXPECT_EQ(drain(unscored), want_unscored);
    // The default seek on top of advance.
    Disjunction<Boxed, SumCombiner> seeking(scorers<Boxed>(words), SumCombiner(), minimum);
    const DocId target = static_cast<DocId>(rng() % 9000);
    const auto next = std::lower_bound(want.begin(), want.end(), std::make_pair(target, -1e30f));
    EXPECT_EQ(seeking.seek(target), next == want.end() ? END_OF_DOCS : next->first);
  }
}

TEST(BufferedUnionTest, WindowsEndAtTheirLastPosition) {
  // Window 1 starts at 10: 4105 is its last position, 4106 opens window 2.
  const std::vector<std::vector<Match>> lists = {
      {{10, 1.0f}, {4105, 2.0f}, {4106, 4.0f}, {30000, 8.0f}},
      {{4105, 16.0f}, {8201, 32.0f}, {8202, 64.0f}},
  };
  auto all = make_union<SumCombiner>(lists);
  EXPECT_THAT(drain(all),
              testing::ElementsAre(testing::Pair(10u, 1.0f), testing::Pair(4105u, 18.0f),
                                   testing::Pair(4106u, 4.0f), testing::Pair(8201u, 32.0f),
                                   testing::Pair(8202u, 64.0f), testing::Pair(30000u, 8.0f)));
  EXPECT_EQ(all.advance(), END_OF_DOCS);

  struct Case {
    std::vector<DocId> targets;
    std::vector<DocId> landed;
    uint32_t rest;  // count_including_deleted afterwards
  };
  const Case cases[] = {
      {{}, {}, 6},
      {{10, 5}, {10, 10}, 6},           // at or before the current doc: no move
      {{11}, {4105}, 5},                // inside the window, to its last position
      {{4105, 4106}, {4105, 4106}, 4},  // the last position, then just past it
      {{4106}, {4106}, 4},              // just past the window: a far seek
      {{200, 4104, 8202}, {4105, 4105, 8202}, 2},
      {{8000}, {8201}, 3},          // far, into a gap
      {{30001}, {END_OF_DOCS}, 0},  // past every sub-scorer
      {{END_OF_DOCS}, {END_OF_DOCS}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.targets));
    auto scorer = make_union<SumCombiner>(lists);
    for (size_t i = 0; i < c.targets.size(); ++i) EXPECT_EQ(scorer.seek(c.targets[i]), c.landed[i]);
    EXPECT_EQ(scorer.count_including_deleted(), c.rest);
    EXPECT_EQ(scorer.doc(), END_OF_DOCS);
    EXPECT_EQ(scorer.advance(), END_OF_DOCS);
  }
}

TEST(BufferedUnionTest, SumsInTheOrderOfEachRefill) {
  // a runs out in the first window and d takes its place, so the second
  // window takes the scores on 5000 in the order d, b, c:
  // c + (b + (d + 0)) = -1e8 + (1e8 + 1) = 0, where b, c, d would give 1.
  const std::vector<std::vector<Match>> lists = {
      {{1, 0.5f}},
      {{5000, 1e8f}},
      {{5000, -1e8f}},
      {{5000, 1.0f}},
  };
  auto scorer = make_union<SumCombiner>(lists);
  EXPECT_EQ(scorer.doc(), 1u);
  EXPECT_EQ(scorer.score(), 0.5f);
  EXPECT_EQ(scorer.advance(), 5000u);
  EXPECT_EQ(scorer.score(), 0.0f);
  EXPECT_EQ(scorer.advance(), END_OF_DOCS);
}

TEST(BufferedUnionTest, ExhaustedAndUnscoredSubScorers) {
  auto empty = make_union<SumCombiner>({{}, {}});
  EXPECT_EQ(empty.doc(), END_OF_DOCS);
  EXPECT_EQ(empty.count_including_deleted(), 0u);
  EXPECT_EQ(empty.seek(3), END_OF_DOCS);

  int scores_asked = 0;
  std::vector<Boxed> scorers;
  scorers.push_back(
      std::make_unique<CountingScorer>(std::vector<Match>{{2, 5.0f}, {9, 5.0f}}, &scores_asked));
  scorers.push_back(std::make_unique<CountingScorer>(std::vector<Match>{{2, 7.0f}}, &scores_asked));
  auto unscored = BufferedUnionScorer<Boxed, DoNothingCombiner>::build(
      std::move(scorers), [] { return DoNothingCombiner(); });
  EXPECT_THAT(drain(unscored),
              testing::ElementsAre(testing::Pair(2u, 1.0f), testing::Pair(9u, 1.0f)));
  EXPECT_EQ(scores_asked, 0);
}

TEST(DisjunctionTest, MinimumAboveTheSubScorersMatchesNothing) {
  Disjunction<Boxed, SumCombiner> none(boxed({{{1, 1.0f}}, {{1, 1.0f}}}), SumCombiner(), 3);
  EXPECT_EQ(none.doc(), END_OF_DOCS);
  // Two of three: 3 (a, b) and 7 (b, c); 5 has only c.
  Disjunction<Boxed, SumCombiner> two(
      boxed({{{3, 1.0f}, {9, 1.0f}}, {{3, 2.0f}, {7, 2.0f}}, {{5, 4.0f}, {7, 4.0f}}}),
      SumCombiner(), 2);
  EXPECT_THAT(drain(two), testing::ElementsAre(testing::Pair(3u, 3.0f), testing::Pair(7u, 6.0f)));
}

}  // namespace
}  // namespace buffered_union_test
}  // namespace kestrix::query
