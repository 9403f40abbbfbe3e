// Block-max pruning of the term query over several segments whose average
// field lengths differ from the searcher's: the skip entries' best pairs
// were chosen under each segment's own average, the scores are taken under
// the average over all segments, and the pruned top hits must still be the
// exhaustive ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kestrix/collector/top_docs.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/query/statistics_testing.h"
#include "kestrix/query/term_scorer.h"
#include "kestrix/query/term_weight.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::query {
namespace term_block_max_test {
namespace {

using index::SegmentReader;
using index::testutil::TestIndex;
using kx::testkit::IsOk;
using schema::IndexRecordOption;
using schema::Term;
using testutil::SegmentStatistics;

const schema::Field BODY(0);

schema::Schema make_schema() {
  schema::SchemaBuilder builder;
  schema::TextOptions body;
  body.indexing = schema::TextFieldIndexing().set_record(IndexRecordOption::WithFreqs);
  EXPECT_THAT(builder.add_text_field("body", body), IsOk());
  return std::move(builder).build();
}

struct Doc {
  uint32_t length = 0;  // tokens
  uint32_t tf = 0;      // occurrences of "t" among them
};

KestrixResult<size_t> add_segment(TestIndex& index, const std::vector<Doc>& docs) {
  std::vector<schema::document::CompactDoc> compact;
  for (const Doc& doc : docs) {
    std::string text;
    for (uint32_t i = 0; i < doc.length; ++i) {
      if (!text.empty()) text += ' ';
      text += i < doc.tf ? "t" : "w";
    }
    KX_TRY(schema::document::CompactDoc c,
           index::testutil::make_doc(index.schema(),
                                     {{"body", schema::document::OwnedValue::str(text)}}));
    compact.push_back(std::move(c));
  }
  return index.add_segment(compact);
}

// The same scorers without the term weight's pruning loop.
class Exhaustive final : public Weight {
 public:
  explicit Exhaustive(const TermWeight& inner) : inner_(inner) {}
  KestrixResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& segment,
                                                Score boost) const override {
    return inner_.scorer(segment, boost);
  }
  KestrixResult<Explanation> explain(const SegmentReader& segment, DocId doc) const override {
    return inner_.explain(segment, doc);
  }

 private:
  const TermWeight& inner_;
};

struct Seen {
  DocId doc;
  uint32_t score_bits;
  bool operator==(const Seen&) const = default;
};

// The callbacks of the pruned and the exhaustive loop from the threshold,
// the callback keeping the k best as the top-docs collector does.
struct Runs {
  std::vector<Seen> exhaustive;
  std::vector<Seen> pruned;
  uint32_t blocks_pruned = 0;
};

Runs run_both(const TermWeight& weight, const SegmentReader& segment, Score threshold, size_t k) {
  Runs runs;
  for (const bool prune : {false, true}) {
    auto scorer = weight.specialized_scorer(segment, 1.0f);
    EXPECT_THAT(scorer, IsOk());
    if (scorer.is_err()) return runs;
    std::vector<Seen>& seen = prune ? runs.pruned : runs.exhaustive;
    std::vector<Score> best;
    auto callback = [&](DocId doc, Score score) {
      seen.push_back({doc, std::bit_cast<uint32_t>(score)});
      best.push_back(score);
      std::sort(best.begin(), best.end(), std::greater<>());
      if (best.size() > k) best.resize(k);
      return best.size() == k ? best.back() : threshold;
    };
    if (prune) {
      for_each_pruning_term_scorer(*scorer, threshold, callback);
      runs.blocks_pruned = scorer->postings().block_cursor().num_blocks_decoded();
    } else {
      for_each_pruning_scorer(*scorer, threshold, callback);
    }
    EXPECT_THAT(scorer->status(), IsOk());
  }
  return runs;
}

class TermBlockMaxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto index = TestIndex::create(temp_.path(), make_schema());
    ASSERT_THAT(index, IsOk());
    index_.emplace(std::move(index).value());
  }

  std::vector<SegmentReader> open_all() {
    std::vector<SegmentReader> readers;
    for (size_t ord = 0; ord < index_->segment_metas().size(); ++ord) {
      auto opened = index_->open_reader(ord);
      EXPECT_THAT(opened, IsOk());
      readers.push_back(std::move(opened).value());
    }
    return readers;
  }

  TermWeight weight_over(const std::vector<SegmentReader>& readers) {
    const SegmentStatistics statistics(readers);
    const std::array<Term, 1> terms = {Term::from_field_text(BODY, "t")};
    auto similarity = Bm25Weight::for_terms(statistics, terms);
    EXPECT_THAT(similarity, IsOk());
    return TermWeight(terms[0], IndexRecordOption::WithFreqs, std::move(similarity).value(), true);
  }

  kx::testkit::TempDir temp_;
  std::optional<TestIndex> index_;
};

TEST_F(TermBlockMaxTest, ABlockWhoseBestPairChangesWithTheAverageIsNotSkipped) {
  // Segment 0, average length 20: block 0 holds a (13, 6) document among
  // (20, 1) ones; block 1 holds (2, 2) and (5, 3) among (20, 1) ones, and
  // its skip entry names (5, 3), the better under average 20 (0.851 against
  // 0.837). Segment 1 brings the index's average down to 10, where (2, 2)
  // scores 0.806 of the weight, (13, 6) 0.803 and (5, 3) only 0.800: a top-1
  // whose threshold (13, 6) set must still read block 1.
  std::vector<Doc> first(127, Doc{20, 1});
  first.insert(first.begin() + 40, Doc{13, 6});
  std::vector<Doc> second(126, Doc{20, 1});
  second.insert(second.begin() + 30, Doc{5, 3});
  second.insert(second.begin() + 90, Doc{2, 2});
  std::vector<Doc> docs = first;
  docs.insert(docs.end(), second.begin(), second.end());
  docs.push_back({60, 0});  // 257 documents, 5140 tokens
  ASSERT_THAT(add_segment(*index_, docs), IsOk());
  ASSERT_THAT(add_segment(*index_, std::vector<Doc>(514, Doc{5, 0})), IsOk());

  const std::vector<SegmentReader> readers = open_all();
  const TermWeight weight = weight_over(readers);
  ASSERT_EQ(weight.similarity_weight().average_fieldnorm(), 10.0f);
  const SegmentReader& segment = readers[0];
  const DocId best_doc = 127 + 91;  // the (2, 2) document

  const Runs top1 = run_both(weight, segment, std::numeric_limits<Score>::lowest(), 1);
  EXPECT_EQ(top1.pruned, top1.exhaustive);
  ASSERT_FALSE(top1.pruned.empty());
  EXPECT_EQ(top1.pruned.back().doc, best_doc);

  // A threshold between the stored pair's score and the best one.
  const Bm25Weight& similarity = weight.similarity_weight();
  const Score between = (similarity.score(5, 3) + similarity.score(2, 2)) / 2.0f;
  const Runs above = run_both(weight, segment, between, 1);
  EXPECT_EQ(above.pruned, above.exhaustive);
  EXPECT_EQ(above.pruned,
            (std::vector<Seen>{{best_doc, std::bit_cast<uint32_t>(similarity.score(2, 2))}}));

  auto top = collector::TopDocs::with_limit(1);
  ASSERT_THAT(top, IsOk());
  auto pruned = top->collect_segment(weight, 0, segment);
  auto exhaustive = top->collect_segment(Exhaustive(weight), 0, segment);
  ASSERT_THAT(pruned, IsOk());
  ASSERT_THAT(exhaustive, IsOk());
  EXPECT_EQ(*pruned, *exhaustive);

  // Under the index's average the block's bound is derived from the stored
  // pair's factor under the segment's: above the block's best, below the
  // maximum score. A one-segment index, whose average is the segment's,
  // bounds by the stored pair's score and skips the block above it.
  auto over_both = weight.specialized_scorer(segment, 1.0f);
  ASSERT_THAT(over_both, IsOk());
  over_both->shallow_seek(128);
  EXPECT_GE(over_both->block_max_score(), similarity.score(2, 2));
  EXPECT_LT(over_both->block_max_score(), similarity.max_score());
  const TermWeight alone = weight_over({readers[0]});
  auto scorer = alone.specialized_scorer(segment, 1.0f);
  ASSERT_THAT(scorer, IsOk());
  scorer->shallow_seek(128);
  EXPECT_EQ(scorer->block_max_score(), alone.similarity_weight().score(5, 3));
  const Runs skipped =
      run_both(alone, segment, std::nextafter(alone.similarity_weight().score(13, 6), 0.0f), 1);
  EXPECT_EQ(skipped.pruned, skipped.exhaustive);
  EXPECT_EQ(skipped.pruned.size(), 1u);  // (13, 6), document 40
}

// Random pairs of segments of clearly different average lengths: every
// segment's pruned callbacks and top-10 equal the exhaustive ones.
TEST_F(TermBlockMaxTest, PruningAgreesWithTheExhaustiveLoopAcrossSegmentsOfDifferentAverages) {
  const uint64_t base = kx::testkit::test_seed(0xB10C4A5E);
  for (uint64_t round = 0; round < 8; ++round) {
    const uint64_t seed = base + round;
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    kx::testkit::TempDir temp;
    auto created = TestIndex::create(temp.path(), make_schema());
    ASSERT_THAT(created, IsOk());
    TestIndex index = std::move(created).value();

    // Short fields in one segment, long ones in the other (which comes
    // first is drawn too), so each average is far from the index's.
    const bool short_first = rng() % 2 == 0;
    for (int s = 0; s < 2; ++s) {
      const bool short_fields = (s == 0) == short_first;
      const uint32_t max_length = short_fields ? 2 + static_cast<uint32_t>(rng() % 8)
                                               : 30 + static_cast<uint32_t>(rng() % 60);
      const uint32_t num_docs = 200 + static_cast<uint32_t>(rng() % 700);
      std::vector<Doc> docs;
      for (uint32_t d = 0; d < num_docs; ++d) {
        Doc doc;
        doc.length = 1 + static_cast<uint32_t>(rng() % max_length);
        if (rng() % 4 != 0) {
          const uint32_t cap = rng() % 8 == 0 ? doc.length : std::min<uint32_t>(doc.length, 4);
          doc.tf = 1 + static_cast<uint32_t>(rng() % cap);
        }
        docs.push_back(doc);
      }
      ASSERT_THAT(add_segment(index, docs), IsOk());
    }
    std::vector<SegmentReader> readers;
    for (size_t ord = 0; ord < 2; ++ord) {
      auto opened = index.open_reader(ord);
      ASSERT_THAT(opened, IsOk());
      readers.push_back(std::move(opened).value());
    }
    const TermWeight weight = weight_over(readers);

    for (size_t ord = 0; ord < 2; ++ord) {
      SCOPED_TRACE("segment " + std::to_string(ord));
      const SegmentReader& segment = readers[ord];
      std::vector<Score> scores;
      ASSERT_THAT(weight.for_each(segment, [&](DocId, Score s) { scores.push_back(s); }), IsOk());
      std::sort(scores.begin(), scores.end(), std::greater<>());
      std::vector<Score> thresholds = {std::numeric_limits<Score>::lowest()};
      for (size_t i : {size_t{0}, size_t{1}, size_t{5}, scores.size() / 4}) {
        if (i < scores.size()) {
          thresholds.push_back(scores[i]);
          thresholds.push_back(std::nextafter(scores[i], 0.0f));
        }
      }
      for (Score threshold : thresholds) {
        for (size_t k : {size_t{1}, size_t{10}}) {
          SCOPED_TRACE("threshold " + std::to_string(threshold) + " k " + std::to_string(k));
          const Runs runs = run_both(weight, segment, threshold, k);
          ASSERT_EQ(runs.pruned, runs.exhaustive);
        }
      }
      auto top = collector::TopDocs::with_limit(10);
      ASSERT_THAT(top, IsOk());
      auto pruned = top->collect_segment(weight, static_cast<uint32_t>(ord), segment);
      auto exhaustive =
          top->collect_segment(Exhaustive(weight), static_cast<uint32_t>(ord), segment);
      ASSERT_THAT(pruned, IsOk());
      ASSERT_THAT(exhaustive, IsOk());
      EXPECT_EQ(*pruned, *exhaustive);
    }
  }
}

}  // namespace
}  // namespace term_block_max_test
}  // namespace kestrix::query
