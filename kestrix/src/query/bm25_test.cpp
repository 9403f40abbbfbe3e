/*
 * Checks BM25 weights against a reference that repeats the arithmetic in single-precision steps,
 * comparing bit patterns rather than allowing a tolerance. FixedStatistics supplies the counts,
 * records the questions asked and can fail a chosen one, which lets the tests pin down the order
 * of the calls as well as the numbers. Further tests cover extreme counts, the upper bound that
 * pruning relies on, the shape of the explanation tree and the panics on broken preconditions.
 */
#include "kestrix/query/bm25.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kestrix/fieldnorm/code.h"
#include "kx/testkit/matchers.h"

namespace kestrix::query {
namespace bm25_test {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using schema::Field;
using schema::Term;

// Statistics from fixed numbers; logs every question and can fail one.
class FixedStatistics final : public Bm25StatisticsProvider {
 public:
  FixedStatistics(uint64_t total_num_tokens, uint64_t total_num_docs)
      : total_num_tokens_(total_num_tokens), total_num_docs_(total_num_docs) {}

  void set_doc_freq(const Term& term, uint64_t doc_freq) {
    doc_freqs_.emplace_back(term, doc_freq);
  }
  void fail_at(std::string question) { failing_ = std::move(question); }
  const std::vector<std::string>& log() const { return log_; }

  KestrixResult<uint64_t> total_num_tokens(Field field) const override {
    return answer("tokens " + field.debug(), total_num_tokens_);
  }
  KestrixResult<uint64_t> total_num_docs() const override {
    return answer("docs", total_num_docs_);
  }
  KestrixResult<uint64_t> doc_freq(const Term& term) const override {
    // A term that was never set has frequency 0, and for a term set twice the later value wins,
    // since the loop runs on to the end.
    uint64_t doc_freq = 0;
    for (const auto& [t, n] : doc_freqs_) {
      if (t == term) doc_freq = n;
    }
    return answer("doc_freq", doc_freq);
  }

 private:
  KestrixResult<uint64_t> answer(std::string question, uint64_t value) const {
    // Logged before the failure check, so the question that fails is itself the last one in the
    // log. The log is mutable because the interface's methods are const.
    log_.push_back(question);
    if (failing_ == question) return kx::Err(KestrixError(KestrixError::SystemError{question}));
    return value;
  }

  uint64_t total_num_tokens_;
  uint64_t total_num_docs_;
  std::vector<std::pair<Term, uint64_t>> doc_freqs_;
  std::optional<std::string> failing_;
  mutable std::vector<std::string> log_;
};

// BM25 written out one single-precision step at a time, as the weight must
// compute it; volatile keeps every intermediate a stored float.
struct Reference {
  static float idf(uint64_t n, uint64_t big_n) {
    // The subtraction is done on integers and only the difference is rounded to float. Converting
    // both counts first could give another result once they exceed 2^24, where floats no longer
    // hold every integer.
    volatile float d = static_cast<float>(big_n - n);
    volatile float num = d + 0.5f;
    volatile float nf = static_cast<float>(n);
    volatile float den = nf + 0.5f;
    volatile float x = num / den;
    volatile float y = x + 1.0f;
    return std::log(static_cast<float>(y));
  }
  static float cache(uint8_t id, float average) {
    volatile float length = static_cast<float>(fieldnorm::FIELDNORM_ID_TO_LENGTH[id]);
    volatile float a = 0.75f * length;
    volatile float b = a / average;
    volatile float c = 0.25f + b;
    return c * 1.2f;
  }
  static float score(float weight, uint8_t id, uint32_t tf, float average) {
    volatile float t = static_cast<float>(tf);
    volatile float k = cache(id, average);
    volatile float den = k + t;
    volatile float f = t / den;
    return weight * f;
  }
};

// Comparing bits is stricter than comparing floats: it tells 0.0 from -0.0 and any last-bit
// rounding difference fails.
uint32_t bits(float value) { return std::bit_cast<uint32_t>(value); }

// The three terms share field 1, because for_terms panics on terms of different fields.
const Term TERM_A = Term::from_field_text(Field(1), "a");
const Term TERM_B = Term::from_field_text(Field(1), "b");
const Term TERM_C = Term::from_field_text(Field(1), "c");

TEST(Bm25WeightTest, AgreesBitForBitWithTheStepByStepReference) {
  const uint32_t seed = 23;
  SCOPED_TRACE(seed);
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    // Every third round has at most 10 documents, which makes frequencies of 0 and of all
    // documents common. The others go up to 2^40, where converting the counts to float rounds
    // them.
    const uint64_t num_docs = 1 + rng() % (round % 3 == 0 ? 10 : uint64_t{1} << 40);
    const uint64_t num_tokens = rng() % (num_docs * 300);
    // The + 1 lets a term occur in every document while keeping the frequency within the count
    // that for_terms accepts.
    const uint64_t df_a = rng() % (num_docs + 1);
    const uint64_t df_b = rng() % (num_docs + 1);
    FixedStatistics statistics(num_tokens, num_docs);
    statistics.set_doc_freq(TERM_A, df_a);
    statistics.set_doc_freq(TERM_B, df_b);
    const float average = static_cast<float>(num_tokens) / static_cast<float>(num_docs);

    auto one = Bm25Weight::for_terms(statistics, std::vector<Term>{TERM_A});
    auto two = Bm25Weight::for_terms(statistics, std::vector<Term>{TERM_A, TERM_B});
    ASSERT_THAT(one, IsOk());
    ASSERT_THAT(two, IsOk());
    const float idf_one = Reference::idf(df_a, num_docs);
    // Sums from 0 in term order, as for_terms does, with each partial sum stored as a float.
    volatile float idf_two = 0.0f;
    idf_two = idf_two + Reference::idf(df_a, num_docs);
    idf_two = idf_two + Reference::idf(df_b, num_docs);
    // Dividing by 7 gives boosts that mostly have no exact float form, so the order of the
    // products shows in the result: the boost must multiply the finished idf x 2.2.
    const float boost = static_cast<float>(rng() % 1000) / 7.0f;
    struct Weighted {
      const Bm25Weight weight;
      float expected;
    };
    const Weighted weights[] = {{*one, idf_one * 2.2f},
                                {*two, idf_two * 2.2f},
                                {one->boost_by(boost), boost * (idf_one * 2.2f)}};
    for (const Weighted& w : weights) {
      ASSERT_EQ(bits(w.weight.weight()), bits(w.expected));
      ASSERT_EQ(bits(w.weight.average_fieldnorm()), bits(average));
      // Covers every value of a fieldnorm id. The boosted weight must have the same table, as a
      // boost changes only the weight.
      for (int id = 0; id < 256; ++id) {
        ASSERT_EQ(bits(w.weight.cache()[id]),
                  bits(Reference::cache(static_cast<uint8_t>(id), average)))
            << id;
      }
      for (int i = 0; i < 50; ++i) {
        const auto id = static_cast<uint8_t>(rng());
        // Half the frequencies are small, where the score changes fastest; the rest span the full
        // 32-bit range, where the conversion to float rounds.
        const auto tf = static_cast<uint32_t>(i < 25 ? rng() % 40 : rng());
        ASSERT_EQ(bits(w.weight.score(id, tf)), bits(Reference::score(w.expected, id, tf, average)))
            << int{id} << " " << tf;
        ASSERT_EQ(bits(w.weight.explain(id, tf).value()), bits(w.weight.score(id, tf)));
      }
      ASSERT_EQ(bits(w.weight.max_score()), bits(w.expected));
    }
    EXPECT_EQ(bits(one->idf_explanation().value()), bits(idf_one));
    EXPECT_EQ(bits(two->idf_explanation().value()), bits(idf_two));
  }
}

TEST(Bm25WeightTest, EdgeCasesOfTheStatistics) {
  // Found in every document: small but positive; in none: large.
  EXPECT_EQ(bits(idf(1000, 1000)), bits(std::log(1.0f + 0.5f / 1000.5f)));
  EXPECT_GT(idf(1000, 1000), 0.0f);
  EXPECT_EQ(bits(idf(0, 1000)), bits(std::log(1.0f + 1000.5f / 0.5f)));
  // With no documents at all x is 0.5 / 0.5 = 1, so the idf is log(2) rather than a division by
  // zero.
  EXPECT_EQ(bits(idf(0, 0)), bits(std::log(2.0f)));

  const Bm25Weight w = Bm25Weight::for_one_term(3, 50, 12.5f);
  // Length 0: 0.25 x 1.2 = 0.3, so tf 1 gives weight / 1.3.
  EXPECT_EQ(w.cache()[0], 0.25f * 1.2f);
  EXPECT_EQ(w.score(0, 1), w.weight() * (1.0f / (0.25f * 1.2f + 1.0f)));
  EXPECT_EQ(w.score(200, 0), 0.0f);
  EXPECT_LT(w.tf_factor(255, 1), w.tf_factor(1, 1));  // longer fields weigh less
  // A boost of 2 doubles every score exactly, and leaves the table alone.
  const Bm25Weight doubled = w.boost_by(2.0f);
  EXPECT_EQ(doubled.cache(), w.cache());
  for (uint32_t tf : {1u, 2u, 17u, 4000000000u}) {
    for (int id : {0, 1, 39, 40, 128, 255}) {
      // Equality can be exact here because multiplying a float by 2 only raises its exponent,
      // leaving nothing to round.
      EXPECT_EQ(bits(doubled.score(static_cast<uint8_t>(id), tf)),
                bits(2.0f * w.score(static_cast<uint8_t>(id), tf)));
    }
  }
  // The maximum bounds every score, also where the longest length at as
  // many occurrences would not: a field of 50 tokens, all the term, reads
  // as length 48; a field without norms reads as length 1.
  struct Case {
    Score average;
    uint8_t fieldnorm_id;
    uint32_t term_freq;
  };
  // The cases press the score towards the weight: frequencies far above the length, an average
  // much longer than the field, and the longest length at the largest 32-bit frequency.
  const Case cases[] = {{3.0f, 44, 50},
                        {100.0f, 1, 40},
                        {12.5f, 0, 4000000000u},
                        {1.0f, 255, 4294967295u},
                        {0.001f, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.fieldnorm_id});
    const Bm25Weight weight = Bm25Weight::for_one_term(7, 100, c.average);
    const Score longest = weight.score(255, fieldnorm::FIELDNORM_ID_TO_LENGTH[255]);
    EXPECT_LE(weight.score(c.fieldnorm_id, c.term_freq), weight.max_score());
    EXPECT_LE(longest, weight.max_score());
    if (c.average == 3.0f) {
      ASSERT_EQ(fieldnorm::FIELDNORM_ID_TO_LENGTH[44], 48u);
      // At average 3 the table entry for length 48 is (0.25 + 12) x 1.2 = 14.7, so 50 occurrences
      // give 50 / 64.7, about 0.773. For a length L with L occurrences the factor stays below 1 /
      // 1.3, about 0.769, so the longest length would be too low a bound.
      EXPECT_GT(weight.score(c.fieldnorm_id, c.term_freq), longest);
    }
  }
  // With a negative weight no score is above 0, and a frequency of 0 reaches it, so the maximum is
  // 0 and not the weight.
  EXPECT_EQ(w.boost_by(-1.0f).max_score(), 0.0f);

  // Unscored: 2.2 x t / (cache + t), the table built on an average of 1.
  const Bm25Weight unscored = Bm25Weight::unscored();
  EXPECT_EQ(unscored.weight(), 2.2f);
  // Id 40 stands for a length of exactly 40, giving 30.25 x 1.2 = 36.3; by id 44 ids and lengths
  // have parted, as the case above shows.
  EXPECT_EQ(unscored.cache()[40], (0.25f + 0.75f * 40.0f) * 1.2f);
  EXPECT_EQ(unscored.score(40, 3), 2.2f * (3.0f / (unscored.cache()[40] + 3.0f)));
  EXPECT_EQ(unscored.idf_explanation().debug(), "1 \"<no score>\"\n");
}

TEST(Bm25WeightTest, ExplainsAScoreAsATree) {
  FixedStatistics statistics(30, 10);
  statistics.set_doc_freq(TERM_A, 2);
  auto weight = Bm25Weight::for_terms(statistics, std::vector<Term>{TERM_A});
  ASSERT_THAT(weight, IsOk());
  const Bm25Weight boosted = weight->boost_by(3.0f);
  const Explanation explanation = boosted.explain(5, 2);
  EXPECT_EQ(bits(explanation.value()), bits(boosted.score(5, 2)));
  // The average is 30 / 10 = 3, so the entry for length 5 is (0.25 + 1.25) x 1.2 = 1.8 and the
  // factor is 2 / 3.8, about 0.526.
  const Score f = 2.0f / (boosted.cache()[5] + 2.0f);
  // The boost of 3 appears in the root's value only; the idf node keeps the plain idf(2, 10).
  EXPECT_EQ(explanation.debug(),
            fmt::format("{} \"TermQuery, product of...\"\n"
                        "  2.2 \"(K1+1)\"\n"
                        "  {} \"idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))\"\n"
                        "    2 \"n, number of docs containing this term\"\n"
                        "    10 \"N, total number of docs\"\n"
                        "  {} \"freq / (freq + k1 * (1 - b + b * dl / avgdl))\"\n"
                        "    2 \"freq, occurrences of term within document\"\n"
                        "    1.2 \"k1, term saturation parameter\"\n"
                        "    0.75 \"b, length normalization parameter\"\n"
                        "    5 \"dl, length of field\"\n"
                        "    3 \"avgdl, average length of field\"\n",
                        boosted.score(5, 2), idf(2, 10), f));

  // A phrase: one "idf" node of the summed idfs, no children.
  statistics.set_doc_freq(TERM_B, 7);
  auto phrase = Bm25Weight::for_terms(statistics, std::vector<Term>{TERM_A, TERM_B});
  ASSERT_THAT(phrase, IsOk());
  EXPECT_EQ(phrase->idf_explanation(), Explanation("idf", idf(2, 10) + idf(7, 10)));
  // Detail 0 is the (K1+1) constant, so the idf node is at index 1.
  EXPECT_EQ(phrase->explain(0, 1).details()[1], Explanation("idf", idf(2, 10) + idf(7, 10)));
}

TEST(Bm25WeightTest, AsksTheStatisticsInOrderAndStopsAtTheFirstError) {
  struct Case {
    const char* failing;
    std::vector<std::string> asked;
  };
  // Each row names the question that fails and the full log expected. No question is called
  // "none", so that row succeeds and asks for a frequency once per term; "doc_freq" fails at the
  // first of the three.
  const Case cases[] = {
      {"tokens Field(1)", {"tokens Field(1)"}},
      {"docs", {"tokens Field(1)", "docs"}},
      {"doc_freq", {"tokens Field(1)", "docs", "doc_freq"}},
      {"none", {"tokens Field(1)", "docs", "doc_freq", "doc_freq", "doc_freq"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    FixedStatistics statistics(100, 10);
    statistics.fail_at(c.failing);
    auto weight = Bm25Weight::for_terms(statistics, std::vector<Term>{TERM_A, TERM_B, TERM_C});
    if (std::string(c.failing) == "none") {
      EXPECT_THAT(weight, IsOk());
    } else {
      EXPECT_THAT(weight, IsErrWithText("System error.'" + std::string(c.failing) + "'"))
          << weight.error().to_string();
    }
    EXPECT_EQ(statistics.log(), c.asked);
  }
}

TEST(Bm25WeightDeathTest, BrokenPreconditionsStopTheProgram) {
  FixedStatistics statistics(100, 5);
  statistics.set_doc_freq(TERM_A, 7);
  // EXPECT_DEATH runs the statement in a child process and matches its error output as a regular
  // expression, which is why the parentheses further down are escaped.
  EXPECT_DEATH((void)Bm25Weight::for_one_term(7, 5, 1.0f), "5 >= 7");
  EXPECT_DEATH((void)Bm25Weight::for_terms(statistics, std::vector<Term>{TERM_A}), "5 >= 7");
  // TERM_B has no frequency set and passes with 0, so the panic shows that each term of a longer
  // list is checked, not just the first.
  EXPECT_DEATH((void)Bm25Weight::for_terms(statistics, std::vector<Term>{TERM_B, TERM_A}),
               "5 >= 7");
  EXPECT_DEATH((void)Bm25Weight::for_terms(statistics, std::vector<Term>{}),
               "Bm25 requires at least one term");
  // The fields are compared before any statistics are asked for, and the message names the first
  // term's field, then the one that differs.
  EXPECT_DEATH((void)Bm25Weight::for_terms(
                   statistics, std::vector<Term>{TERM_B, Term::from_field_text(Field(4), "b")}),
               "All terms must belong to the same field. Field\\(1\\) != Field\\(4\\)");
}

}  // namespace
}  // namespace bm25_test
}  // namespace kestrix::query
