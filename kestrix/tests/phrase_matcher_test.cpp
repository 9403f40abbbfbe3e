// The exact phrase matcher against the phrase scorer it must equal, over
// real segments of skewed random text long enough for several postings
// blocks per term: its matches with and without phrase counts, and its
// candidates matched one by one with skips between them. The counts and
// top hits built on it are checked against the exhaustive loops in
// phrase_query_test.cpp.
#include "kestrix/query/phrase_matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/core/searcher.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/query/phrase_query.h"
#include "kestrix/query/phrase_scorer.h"
#include "kestrix/query/phrase_weight.h"
#include "kestrix/reader/index_reader.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"
#include "kx/testkit/temp_dir.h"
#include "query/phrase_matcher_impl.h"

namespace kestrix::query {
namespace phrase_matcher_test {
namespace {

using index::testutil::TestIndex;
using kx::testkit::IsOk;
using schema::IndexRecordOption;
using schema::Term;
using schema::document::OwnedValue;

using Words = std::vector<std::pair<size_t, std::string>>;
using Matches = std::vector<std::pair<DocId, uint32_t>>;

// The id must match the position at which SetUp adds "body", the schema's only field; documents,
// phrases and weights all refer to it.
const schema::Field BODY(0);
// Parallel to CUTS in random_text, which picks a word by index, and to the cap of 5 in phrases().
// Changing the number of words means changing both.
const std::vector<std::string> VOCABULARY = {"a", "b", "c", "d", "e", "f"};

// Three segments of 1,500 to 2,000 documents: bodies of up to 40 words and
// every 17th of 400, words drawn so that "a" is frequent and "f" rare;
// every fifth document of segment 1 deleted.
class PhraseMatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schema::SchemaBuilder builder;
    schema::TextOptions text;
    // Phrase matching compares word offsets, so the postings must hold positions as well as
    // frequencies.
    text.indexing =
        schema::TextFieldIndexing().set_record(IndexRecordOption::WithFreqsAndPositions);
    ASSERT_THAT(builder.add_text_field("body", text), IsOk());
    auto created = TestIndex::create(temp_.path(), std::move(builder).build());
    ASSERT_THAT(created, IsOk());
    index_.emplace(std::move(created).value());
    for (size_t segment = 0; segment < 3; ++segment) {
      std::vector<schema::document::CompactDoc> docs;
      const size_t count = 1500 + rng_() % 500;
      for (size_t d = 0; d < count; ++d) {
        auto doc = index::testutil::make_doc(
            index_->schema(), {{"body", OwnedValue::str(random_text(d % 17 == 0 ? 400 : 40))}});
        ASSERT_THAT(doc, IsOk());
        docs.push_back(std::move(doc).value());
      }
      ASSERT_THAT(index_->add_segment(docs), IsOk());
    }
    std::vector<DocId> deleted;
    // Every segment has at least 1,500 documents, so these 300 ids exist whatever size was drawn.
    // Multiples of five from 1,500 on stay alive.
    for (DocId d = 0; d < 1500; d += 5) deleted.push_back(d);
    ASSERT_THAT(index_->delete_docs(1, deleted), IsOk());
    // Built after the last segment and the deletions, so that the searcher covers the finished
    // index.
    auto inner = reader::InnerIndexReader::create_searcher(
        index_->index(), reader::STORE_CACHE_SIZE, warming_, counter_, inventory_);
    ASSERT_THAT(inner, IsOk());
    searcher_.emplace(std::move(inner).value());
  }

  // Draws 1 to max_length words, so a body is never empty. Each pick from 0 to 99 takes the first
  // word whose cumulative cut lies above it: 74 passes 40 and 60, stops at 75 and gives "c"; 99
  // gives "f". The last cut of 100 is above every pick, which keeps the index in range.
  std::string random_text(size_t max_length) {
    // a: 40%, b: 20%, c, d: 15% each, e: 9%, f: 1%.
    static constexpr int CUTS[] = {40, 60, 75, 90, 99, 100};
    std::string out;
    const size_t length = 1 + rng_() % max_length;
    for (size_t w = 0; w < length; ++w) {
      const int pick = static_cast<int>(rng_() % 100);
      size_t word = 0;
      while (pick >= CUTS[word]) ++word;
      out += (w > 0 ? " " : "") + VOCABULARY[word];
    }
    return out;
  }

  // The offsets are explicit, so a phrase can leave a gap, and a slop of 0 demands exactly these
  // distances: {0, "c"}, {2, "d"} needs one word of any kind between the two.
  static PhraseQuery phrase(schema::Field field, const Words& words) {
    std::vector<PhraseQuery::PhraseTerm> terms;
    for (const auto& [offset, word] : words) {
      terms.emplace_back(offset, Term::from_field_text(field, word));
    }
    auto query = PhraseQuery::create_with_offset_and_slop(std::move(terms), 0);
    EXPECT_THAT(query, IsOk());
    return std::move(query).value();
  }

  std::unique_ptr<PhraseWeight> weight(const PhraseQuery& query, bool scoring) const {
    const core::Searcher& s = *searcher_;
    const ScoringContext context = scoring ? ScoringContext::enabled(s, s, s.schema())
                                           : ScoringContext::disabled(s.schema(), &s);
    auto built = query.specialized_weight(context);
    EXPECT_THAT(built, IsOk());
    return std::move(built).value();
  }

  // The scorer's matches in the segment with their phrase counts, deleted
  // documents included.
  Matches scorer_matches(const PhraseWeight& weight, const index::SegmentReader& reader) const {
    Matches out;
    auto scorer = weight.phrase_scorer(reader, 1.0f);
    EXPECT_THAT(scorer, IsOk());
    // Without a scorer the segment has no match, and the empty list is the expected answer.
    if (!scorer.value().has_value()) return out;
    PhraseScorer& phrase_scorer = *scorer.value();
    for (DocId d = phrase_scorer.doc(); d != END_OF_DOCS; d = phrase_scorer.advance()) {
      out.emplace_back(d, phrase_scorer.phrase_count());
    }
    // Reaching END_OF_DOCS alone does not prove a full walk, so the status is checked before the
    // list serves as the reference.
    EXPECT_THAT(phrase_scorer.status(), IsOk());
    return out;
  }

  // A matcher is used up by walking it, so each pass builds its own. An empty optional has to
  // agree with a scorer that found nothing.
  std::optional<ExactPhraseMatcher> matcher(const PhraseWeight& weight,
                                            const index::SegmentReader& reader) const {
    auto built = weight.exact_matcher(reader);
    EXPECT_THAT(built, IsOk());
    return std::move(built).value();
  }

  // Phrases of two to four words with repeats and gaps, the fixed ones
  // first.
  std::vector<Words> phrases() {
    std::vector<Words> out = {
        {{0, "a"}, {1, "b"}},
        {{0, "a"}, {1, "a"}},
        {{0, "f"}, {1, "a"}},
        {{0, "a"}, {1, "f"}},
        {{0, "f"}, {1, "f"}},
        {{0, "a"}, {1, "b"}, {2, "a"}},
        {{0, "c"}, {2, "d"}},
        {{0, "a"}, {1, "a"}, {2, "a"}, {3, "a"}},
        {{0, "b"}, {1, "c"}, {2, "a"}, {3, "f"}},
    };
    for (int round = 0; round < 40; ++round) {
      Words words;
      size_t offset = 0;
      const size_t n = 2 + rng_() % 3;
      for (size_t t = 0; t < n; ++t) {
        // Draws of 5 and 6 both give "f", so the word rarest in the text is the likeliest in
        // phrases, at 2 in 7 against 1 in 7 for the others.
        words.emplace_back(offset, VOCABULARY[std::min<size_t>(rng_() % 7, 5)]);
        // One step in five leaves a gap of one word, giving offsets such as 0, 1, 3.
        offset += 1 + (rng_() % 5 == 0 ? 1 : 0);
      }
      out.push_back(std::move(words));
    }
    return out;
  }

  // One generator feeds the texts, the phrases and the skips in the test, so an added or removed
  // draw changes everything drawn after it.
  std::mt19937_64 rng_ = kx::testkit::seeded_rng();
  kx::testkit::TempDir temp_;
  std::optional<TestIndex> index_;
  // Declared before warming_, whose initialiser takes it. The searcher comes last and is therefore
  // destroyed first, before the index and the directory.
  core::SearcherGenerationInventory inventory_;
  reader::WarmingState warming_{1, {}, inventory_};
  reader::GenerationCounter counter_{0};
  std::optional<core::Searcher> searcher_;
};

std::string describe(const Words& words) {
  std::string out;
  for (const auto& [offset, word] : words) out += std::to_string(offset) + ":" + word + " ";
  return out;
}

TEST_F(PhraseMatcherTest, MatchesAndCandidatesAreThePhraseScorers) {
  for (const Words& words : phrases()) {
    SCOPED_TRACE(describe(words));
    const PhraseQuery query = phrase(BODY, words);
    const std::unique_ptr<PhraseWeight> scoring = weight(query, true);
    for (uint32_t ord = 0; ord < 3; ++ord) {
      SCOPED_TRACE(ord);
      const index::SegmentReader& reader = searcher_->segment_reader(ord);
      // The reference for all three passes below: counted batches, uncounted batches and single
      // candidates.
      const Matches expected = scorer_matches(*scoring, reader);

      // Batches of matches, counted and not.
      for (const bool counting : {true, false}) {
        std::optional<ExactPhraseMatcher> m = matcher(*scoring, reader);
        Matches seen;
        if (m.has_value()) {
          // A batch size of 0 ends the walk. The indexes refer to the current batch, so its
          // matches are copied out before the next call.
          for (size_t n; (n = m->next_matches(counting)) > 0;) {
            for (size_t i = 0; i < n; ++i) seen.emplace_back(m->match_doc(i), m->phrase_count(i));
          }
          EXPECT_THAT(m->status(), IsOk());
        }
        Matches want = expected;
        if (!counting) {
          // Without counting, the matcher reports a phrase count of 1 for every match, however
          // often the phrase occurs.
          for (auto& match : want) match.second = 1;
        }
        EXPECT_EQ(seen, want) << "counting " << counting;
      }

      // Candidates a block at a time, matched one by one, some skipped
      // and some passed by skip_to: the matches left are the scorer's.
      std::optional<ExactPhraseMatcher> m = matcher(*scoring, reader);
      if (!m.has_value()) {
        EXPECT_TRUE(expected.empty());
        continue;
      }
      std::vector<std::pair<DocId, DocId>> passed;  // ranges skip_to passed unread
      std::set<DocId> unmatched;                    // candidates not asked
      Matches seen;
      while (m->lead_doc() != END_OF_DOCS) {
        // Read before fill_candidates moves the lead on; it bounds both the range skipped and the
        // candidates of this round.
        const DocId to = m->lead_block_last_doc();
        // The sentinel is excluded because to + 1 would run past it. With the lead at 130 and a
        // block ending at 255, the range 130 to 255 is recorded and the walk resumes at 256 or
        // later.
        if (rng_() % 5 == 0 && to != END_OF_DOCS) {
          passed.emplace_back(m->lead_doc(), to);
          m->skip_to(to + 1);
          continue;
        }
        const size_t n = m->fill_candidates(END_OF_DOCS, ExactPhraseMatcher::KeepAll());
        // A lead short of the end must yield candidates; an empty batch could otherwise keep this
        // loop running forever.
        ASSERT_GT(n, 0u);
        for (size_t i = 0; i < n; ++i) {
          const DocId doc = m->candidate_doc(i);
          ASSERT_LE(doc, to);
          if (rng_() % 4 == 0) {
            // Recorded whether or not the document holds the phrase, since the set only filters
            // expected matches.
            unmatched.insert(doc);
            continue;
          }
          const uint32_t count = m->match_candidate(i, [](uint32_t) { return true; });
          // A count of 0 means that the candidate does not hold the phrase.
          if (count > 0) seen.emplace_back(doc, count);
        }
      }
      EXPECT_THAT(m->status(), IsOk());
      Matches want;
      for (const std::pair<DocId, uint32_t>& match : expected) {
        const DocId doc = match.first;
        // Both ends of a passed range are inclusive, as the block's last document was skipped too.
        const bool was_passed = std::any_of(passed.begin(), passed.end(), [doc](const auto& r) {
          return doc >= r.first && doc <= r.second;
        });
        if (!was_passed && !unmatched.contains(doc)) want.push_back(match);
      }
      // Compares order and phrase counts as well as documents, so a match lost or repeated after a
      // skip shows up here.
      EXPECT_EQ(seen, want);
    }
  }
}

}  // namespace
}  // namespace phrase_matcher_test
}  // namespace kestrix::query
