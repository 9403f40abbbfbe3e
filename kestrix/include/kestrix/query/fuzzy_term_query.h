// FuzzyTermQuery: the documents holding a term within an edit distance of 0
// to 2 of the query's text (optionally swaps as one edit, optionally any term
// that begins with a near match). The first weight builds a Levenshtein DFA
// from one of six process-wide builders; the query, its copies and the
// queries made by with_field share it. All of it is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kestrix/error.h"
#include "kestrix/query/automaton_weight.h"
#include "kestrix/query/query.h"
#include "kestrix/query/scoring_context.h"
#include "kestrix/query/weight.h"
#include "kestrix/schema/term.h"
#include "kestrix_fst/levenshtein/levenshtein.h"

namespace kestrix::query {

// A Levenshtein DFA as an automaton: a state matches when its distance is
// exact, and only state 0, the sink, can no longer lead to a match.
class DfaWrapper {
 public:
  using State = uint32_t;

  explicit DfaWrapper(kestrix_fst::levenshtein::Dfa dfa) : dfa_(std::move(dfa)) {}

  const kestrix_fst::levenshtein::Dfa& dfa() const { return dfa_; }

  State start_state() const { return dfa_.initial_state(); }
  bool is_match_state(State s) const { return dfa_.distance(s).is_exact(); }
  bool can_still_match(State s) const { return s != kestrix_fst::levenshtein::Dfa::SINK; }
  State step(State s, uint8_t byte) const { return dfa_.transition(s, byte); }
  kestrix_fst::LiveBytes live_bytes(State s) const { return dfa_.live_bytes(s); }

 private:
  kestrix_fst::levenshtein::Dfa dfa_;
};

static_assert(kestrix_fst::Automaton<DfaWrapper>);

extern template class AutomatonWeight<DfaWrapper>;

// The Levenshtein builders by distance (0 to 2) and swap flag, each built on
// its first use, once, however many threads ask at the same time, and kept
// for the life of the process.
class LevenshteinBuilderTable {
 public:
  static constexpr uint8_t NUM_DISTANCES = 3;

  // distance below NUM_DISTANCES (asserted).
  const kestrix_fst::levenshtein::LevenshteinAutomatonBuilder& get(
      uint8_t distance, bool transposition_cost_one) const;

 private:
  struct Entry {
    std::once_flag once;
    std::optional<kestrix_fst::levenshtein::LevenshteinAutomatonBuilder> builder;
  };
  mutable std::array<std::array<Entry, 2>, NUM_DISTANCES> entries_;
};

extern LevenshteinBuilderTable AUTOMATON_BUILDER;

class FuzzyTermQuery final : public QueryClone<FuzzyTermQuery> {
 public:
  // The term's field is the field searched; its type must be text, or JSON
  // with a text leaf (checked when the weight is built).
  FuzzyTermQuery(schema::Term term, uint8_t distance, bool transposition_cost_one,
                 bool prefix = false)
      : term_(std::move(term)),
        distance_(distance),
        transposition_cost_one_(transposition_cost_one),
        prefix_(prefix),
        shared_dfa_(std::make_shared<SharedDfa>()) {}

  // The same query over another field, sharing this query's DFA: a text
  // searched in several fields builds its DFA once. Its weight succeeds or
  // fails as a fresh query over that field would.
  FuzzyTermQuery with_field(schema::Field field) const;
  // Whether the two share one DFA (one was made from the other by
  // with_field, or copied from it).
  bool shares_dfa_with(const FuzzyTermQuery& other) const {
    return shared_dfa_ == other.shared_dfa_;
  }

  const schema::Term& term() const { return term_; }
  uint8_t distance() const { return distance_; }
  bool transposition_cost_one() const { return transposition_cost_one_; }
  bool prefix() const { return prefix_; }

  // "FuzzyTermQuery { term: ..., distance: 1, transposition_cost_one: true,
  // prefix: false }".
  std::string debug() const override;

  // The weight of specialized_weight; reads nothing of the context.
  [[nodiscard]] KestrixResult<std::unique_ptr<Weight>> weight(
      const ScoringContext& context) const override;
  // InvalidArgument, before any segment is read, for a distance above 2, a
  // term that is neither text nor JSON with a text leaf, text that is not
  // UTF-8, or a text whose DFA would exceed the automaton's size limit.
  // The DFA (or its refusal) is built on the first call and kept.
  [[nodiscard]] KestrixResult<std::unique_ptr<AutomatonWeight<DfaWrapper>>> specialized_weight()
      const;

 private:
  schema::Term term_;
  uint8_t distance_;
  bool transposition_cost_one_;
  bool prefix_;

  // The DFA of the term's value bytes, distance, swap flag and prefix flag,
  // built once; the field plays no part in it.
  struct SharedDfa {
    std::once_flag once;
    std::shared_ptr<const DfaWrapper> dfa;  // null when the build was refused
    std::string error;                      // the refusal's text
  };
  std::shared_ptr<SharedDfa> shared_dfa_;
};

}  // namespace kestrix::query
