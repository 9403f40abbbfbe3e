// Intersection, exclusion and required-optional scorers against set
// computations over the postings of real random segments, and their edges
// over fixed matches.
#include "kestrix/query/intersection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "kestrix/query/corpus_testing.h"
#include "kestrix/query/exclude.h"
#include "kestrix/query/query_testing.h"
#include "kestrix/query/required_optional_scorer.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::query {
namespace intersection_test {
namespace {

using kx::testkit::IsOk;
using testutil::Corpus;
using testutil::Match;
using testutil::VecScorer;
using Boxed = std::unique_ptr<Scorer>;
using Hits = std::vector<std::pair<DocId, Score>>;

// Starts from doc() because a new scorer already stands on its first document; calling advance()
// first would lose it. Each score is read before moving on, and the scorer is left at the end.
Hits drain(Scorer& scorer) {
  Hits out;
  for (DocId doc = scorer.doc(); doc != END_OF_DOCS; doc = scorer.advance()) {
    out.emplace_back(doc, scorer.score());
  }
  return out;
}

Boxed vec(std::vector<Match> matches) { return std::make_unique<VecScorer>(std::move(matches)); }

// Its size hint is given, not counted.
class HintedScorer final : public Scorer {
 public:
  // The hint is separate from the matches, so a test can steer the sort in intersect_scorers: two
  // matches may claim a hint of 9.
  HintedScorer(std::vector<Match> matches, uint32_t hint)
      : inner_(std::move(matches)), hint_(hint) {}
  DocId advance() override { return inner_.advance(); }
  DocId doc() const override { return inner_.doc(); }
  uint32_t size_hint() const override { return hint_; }
  Score score() override { return inner_.score(); }

 private:
  VecScorer inner_;
  uint32_t hint_;
};

class CombinatorPostingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = kx::testkit::test_seed(4321);
    // The seven entries belong to the words 0 to 6, which the tests pick with rng() % 7. The 6000
    // documents are also the bound of the loop in all_of.
    auto corpus =
        Corpus::create(temp_.path(), seed_, {6000}, {0.6, 0.3, 0.1, 0.02, 0.9, 0.003, 0.0});
    ASSERT_THAT(corpus, IsOk());
    corpus_.emplace(std::move(corpus).value());
  }

  // Powers of two, 0.25, 0.5, 1 and so on, times whole term frequencies add up exactly in a float.
  // The sum is then the same in whatever order the intersection sorted its scorers, which is why
  // scores can be compared with EXPECT_EQ.
  static Score weight(size_t i) { return 0.25f * static_cast<Score>(1u << i); }

  Boxed scorer(size_t w, Score weight) {
    auto scorer = corpus_->scorer(0, w, weight);
    EXPECT_THAT(scorer, IsOk());
    return std::move(scorer).value();
  }
  // The weight follows the position in words, not the word, so a word listed twice contributes
  // with two different weights.
  std::vector<Boxed> scorers(const std::vector<size_t>& words) {
    std::vector<Boxed> out;
    for (size_t i = 0; i < words.size(); ++i) out.push_back(scorer(words[i], weight(i)));
    return out;
  }
  // doc -> summed score, over the docs every word holds.
  std::map<DocId, Score> all_of(const std::vector<size_t>& words) const {
    std::map<DocId, Score> out;
    for (DocId doc = 0; doc < 6000; ++doc) {
      Score sum = 0.0f;
      bool all = true;
      for (size_t i = 0; i < words.size() && all; ++i) {
        // Looks the document up in the reference postings of each word and stops at the first word
        // that lacks it. For words {0, 0} and a frequency of 2 the sum is 0.25 * 2 + 0.5 * 2 =
        // 1.5.
        const auto& postings = corpus_->reference(0, words[i]);
        const auto it = postings.find(doc);
        all = it != postings.end();
        if (all) sum += weight(i) * static_cast<Score>(it->second);
      }
      if (all) out[doc] = sum;
    }
    return out;
  }
  const testutil::RefPostings& ref(size_t w) const { return corpus_->reference(0, w); }

  kx::testkit::TempDir temp_;
  uint64_t seed_ = 0;
  std::optional<Corpus> corpus_;
};

TEST_F(CombinatorPostingsTest, IntersectionAgreesWithTheSetIntersection) {
  SCOPED_TRACE(seed_);
  std::mt19937_64 rng(seed_);
  for (int round = 0; round < 40; ++round) {
    std::vector<size_t> words;
    // Two to five words, drawn with repetition, so a word may be intersected with itself.
    const size_t k = 2 + rng() % 4;
    for (size_t i = 0; i < k; ++i) words.push_back(rng() % 7);
    SCOPED_TRACE(testing::PrintToString(words));
    const std::map<DocId, Score> expected = all_of(words);
    auto whole = intersect_scorers(scorers(words));
    EXPECT_EQ(drain(*whole), Hits(expected.begin(), expected.end()));
    EXPECT_EQ(whole->doc(), END_OF_DOCS);

    auto seeking = intersect_scorers(scorers(words));
    // Targets run past 5999, the last document, so a seek beyond all postings can be reached too.
    for (DocId target = static_cast<DocId>(rng() % 300); target < 6100;
         target += static_cast<DocId>(1 + rng() % 400)) {
      // A target behind the current document must not move the scorer back: standing on 40,
      // seek(10) stays on 40. The expectation reads doc() and so has to be computed before the
      // seek.
      const auto next = expected.lower_bound(std::max(target, seeking->doc()));
      const DocId doc = seeking->seek(target);
      ASSERT_EQ(doc, next == expected.end() ? END_OF_DOCS : next->first) << "seek " << target;
      // Past the end next is the end iterator, which the score check below must not dereference.
      if (doc == END_OF_DOCS) break;
      EXPECT_EQ(seeking->score(), next->second);
    }
  }
}

TEST_F(CombinatorPostingsTest, ExcludeAndRequiredOptionalAgreeWithSets) {
  SCOPED_TRACE(seed_);
  std::mt19937_64 rng(seed_ + 1);
  for (int round = 0; round < 40; ++round) {
    const size_t base = rng() % 7;
    const size_t other = rng() % 7;
    SCOPED_TRACE(testing::Message() << base << " and " << other);
    Hits minus;
    Hits with_optional;
    // Both expected lists follow the postings of base. When base and other are the same word,
    // minus stays empty and each score becomes 0.5 * tf + 2 * tf, which is 5 for a frequency of 2.
    for (const auto& [doc, tf] : ref(base)) {
      const Score score = 0.5f * static_cast<Score>(tf);
      const auto it = ref(other).find(doc);
      if (it == ref(other).end()) minus.emplace_back(doc, score);
      with_optional.emplace_back(
          doc, it == ref(other).end() ? score : score + 2.0f * static_cast<Score>(it->second));
    }
    Exclude<Boxed, Boxed> exclude(scorer(base, 0.5f), scorer(other, 2.0f));
    EXPECT_EQ(drain(exclude), minus);
    RequiredOptionalScorer<Boxed, Boxed, SumCombiner> optional(scorer(base, 0.5f),
                                                               scorer(other, 2.0f));
    EXPECT_EQ(drain(optional), with_optional);

    // Seeks, and scores asked only now and then.
    Exclude<Boxed, Boxed> seek_exclude(scorer(base, 0.5f), scorer(other, 2.0f));
    RequiredOptionalScorer<Boxed, Boxed, SumCombiner> seek_optional(scorer(base, 0.5f),
                                                                    scorer(other, 2.0f));
    for (DocId target = 0; target < 6100; target += static_cast<DocId>(1 + rng() % 500)) {
      const auto after = [&](const Hits& hits, DocId from) {
        // Pairs compare by document first and score second. The very low score sorts before any
        // real hit on the same document, so a hit exactly on from is found.
        const auto it = std::lower_bound(hits.begin(), hits.end(), std::make_pair(from, -1e30f));
        return it == hits.end() ? std::make_pair(END_OF_DOCS, 0.0f) : *it;
      };
      // As above, the expectation uses the position before the seek.
      const auto want_minus = after(minus, std::max(target, seek_exclude.doc()));
      ASSERT_EQ(seek_exclude.seek(target), want_minus.first);
      const auto want_optional = after(with_optional, std::max(target, seek_optional.doc()));
      ASSERT_EQ(seek_optional.seek(target), want_optional.first);
      // Skipping the score at random lets the required side run ahead over several seeks, after
      // which the optional side has to catch up in one step.
      if (want_optional.first != END_OF_DOCS && rng() % 2 == 0) {
        EXPECT_EQ(seek_optional.score(), want_optional.second);
      }
    }
  }
}

TEST(IntersectionTest, FirstCommonDocumentAndEdges) {
  // No common document: nothing at once.
  std::vector<Boxed> disjoint;
  disjoint.push_back(vec({{1, 1.0f}, {3, 1.0f}}));
  disjoint.push_back(vec({{2, 1.0f}, {4, 1.0f}}));
  auto none = intersect_scorers(std::move(disjoint));
  EXPECT_EQ(none->doc(), END_OF_DOCS);
  EXPECT_EQ(none->size_hint(), 0u);
  EXPECT_EQ(intersect_scorers({})->doc(), END_OF_DOCS);

  // One scorer comes back as itself.
  std::vector<Boxed> one;
  one.push_back(vec({{4, 2.5f}}));
  // Taken before the move, so the returned pointer can be compared with the original object.
  Scorer* raw = one.front().get();
  EXPECT_EQ(intersect_scorers(std::move(one)).get(), raw);

  // Stable sort by hint: the two equal hints keep their order as left and
  // right, the larger one goes to the others.
  std::vector<Boxed> three;
  // By hint the order becomes 3, 3, 9: the scorer scoring 2 is left, the one scoring 4 is right,
  // and this one goes to the others.
  three.push_back(std::make_unique<HintedScorer>(std::vector<Match>{{2, 1.0f}, {8, 1.0f}}, 9));
  three.push_back(std::make_unique<HintedScorer>(
      std::vector<Match>{{1, 2.0f}, {2, 2.0f}, {5, 2.0f}, {8, 2.0f}}, 3));
  three.push_back(std::make_unique<HintedScorer>(std::vector<Match>{{2, 4.0f}, {8, 4.0f}}, 3));
  auto sorted = intersect_scorers(std::move(three));
  ASSERT_EQ(sorted->doc(), 2u);
  EXPECT_EQ(sorted->size_hint(), 3u);
  // The inputs are not term scorers, so the result has the boxed type.
  auto* intersection = downcast<Intersection<Boxed, Boxed>>(sorted.get());
  ASSERT_NE(intersection, nullptr);
  EXPECT_EQ(intersection->left()->score(), 2.0f);
  EXPECT_EQ(intersection->right()->score(), 4.0f);
  ASSERT_EQ(intersection->others().size(), 1u);
  EXPECT_EQ(intersection->others()[0]->size_hint(), 9u);
  // A target inside the gap lands on the next common document.
  EXPECT_EQ(sorted->seek(3), 8u);
  // All three hold document 8: 2 + 4 + 1 = 7.
  EXPECT_EQ(sorted->score(), 7.0f);
  // Seeking the current document stays on it.
  EXPECT_EQ(sorted->seek(8), 8u);
  EXPECT_EQ(sorted->advance(), END_OF_DOCS);
  EXPECT_EQ(sorted->advance(), END_OF_DOCS);
}

TEST(IntersectionTest, ScoreAddsTheOthersFromNegativeZero) {
  // -0.0 + -0.0 is -0.0: every sub-score -0.0 keeps the sign.
  Intersection<Boxed, Boxed> zeros(vec({{1, -0.0f}}), vec({{1, -0.0f}}), {});
  // Comparing with == could not tell -0.0 from 0.0, so the sign bit is checked.
  EXPECT_TRUE(std::signbit(zeros.score()));
  std::vector<Boxed> others;
  others.push_back(vec({{1, 1e8f}}));
  others.push_back(vec({{1, -1e8f}}));
  // (1 + 0) + (-0 + 1e8 - 1e8) = 1; summing left to right would give 0.
  Intersection<Boxed, Boxed> ordered(vec({{1, 1.0f}}), vec({{1, 0.0f}}), std::move(others));
  EXPECT_EQ(ordered.score(), 1.0f);
}

TEST(ExcludeTest, StartsOnTheFirstDocumentNotExcluded) {
  Exclude<Boxed, Boxed> exclude(vec({{1, 1.0f}, {2, 2.0f}, {3, 3.0f}, {7, 7.0f}, {9, 9.0f}}),
                                vec({{1, 0.0f}, {2, 0.0f}, {7, 0.0f}}));
  // Documents 1 and 2 are skipped by the constructor already, before any advance().
  EXPECT_EQ(exclude.doc(), 3u);
  EXPECT_EQ(exclude.score(), 3.0f);
  EXPECT_EQ(exclude.seek(4), 9u);  // 7 is excluded; the exhausted excluder excludes nothing more
  EXPECT_EQ(exclude.advance(), END_OF_DOCS);

  // With its only document excluded, the scorer starts at the end.
  Exclude<Boxed, Boxed> everything(vec({{4, 1.0f}}), vec({{4, 0.0f}}));
  EXPECT_EQ(everything.doc(), END_OF_DOCS);
}

TEST(RequiredOptionalScorerTest, CachesEachScoreAndMovesTheOptionalOnlyForScores) {
  int optional_scores = 0;
  // Counts how often its score is asked for, which shows whether the combined scorer caches.
  struct Optional final : public Scorer {
    explicit Optional(int* counter) : inner(std::vector<Match>{{5, 10.0f}}), asked(counter) {}
    DocId advance() override { return inner.advance(); }
    DocId doc() const override { return inner.doc(); }
    uint32_t size_hint() const override { return 1; }
    Score score() override {
      ++*asked;
      return inner.score();
    }
    VecScorer inner;
    int* asked;
  };
  RequiredOptionalScorer<Boxed, Boxed, SumCombiner> scorer(
      vec({{2, 1.0f}, {5, 2.0f}, {6, 3.0f}}), std::make_unique<Optional>(&optional_scores));
  EXPECT_EQ(scorer.score(), 1.0f);  // nothing optional on 2: 1 + 0
  EXPECT_EQ(scorer.advance(), 5u);
  // 2 from the required scorer plus 10 from the optional one. The second call must return the
  // cached sum, so the counter stays at 1.
  EXPECT_EQ(scorer.score(), 12.0f);
  EXPECT_EQ(scorer.score(), 12.0f);
  EXPECT_EQ(optional_scores, 1);
  EXPECT_EQ(scorer.seek(6), 6u);
  // The optional scorer has nothing on 6, so the cached 12 must be dropped and only the required 3
  // remains.
  EXPECT_EQ(scorer.score(), 3.0f);
  // The three required matches set the hint; the optional scorer's own hint of 1 does not lower
  // it.
  EXPECT_EQ(scorer.size_hint(), 3u);
}

}  // namespace
}  // namespace intersection_test
}  // namespace kestrix::query
