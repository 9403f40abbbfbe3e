// RegexQuery: the documents holding, in one field, a term that a regular
// expression matches whole (the prefix query: an escaped prefix and ".*").
// Compiled once, within fixed limits, into an automaton that copies and
// weights share from any thread; executed by automaton_weight.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kestrix/error.h"
#include "kestrix/query/automaton_weight.h"
#include "kestrix/query/query.h"
#include "kestrix/query/scoring_context.h"
#include "kestrix/query/weight.h"
#include "kestrix/schema/field.h"
#include "kestrix_fst/regex/regex.h"

namespace kestrix::query {

extern template class AutomatonWeight<kestrix_fst::regex::Regex>;

// The largest instruction program a pattern may compile into, in bytes.
inline constexpr uint64_t REGEX_PROGRAM_SIZE_LIMIT = 10485760;

class RegexQuery final : public QueryClone<RegexQuery> {
 public:
  // Every failure (syntax, program over REGEX_PROGRAM_SIZE_LIMIT, a DFA of
  // more than 1000 states, an operator the automaton refuses) is
  // InvalidArgument "RegexQueryError: " followed by the error's text.
  [[nodiscard]] static KestrixResult<RegexQuery> from_pattern(std::string_view pattern,
                                                              schema::Field field);

  const std::shared_ptr<const kestrix_fst::regex::Regex>& regex() const { return regex_; }
  schema::Field field() const { return field_; }
  // The same compiled pattern over another field: a pattern searched in
  // several fields is compiled once.
  RegexQuery with_field(schema::Field field) const { return RegexQuery(regex_, field); }

  // "RegexQuery { regex: " + the regex's debug text + ", field: Field(n) }".
  std::string debug() const override;

  // An AutomatonWeight over the shared regex; reads nothing of the context
  // and never fails.
  [[nodiscard]] KestrixResult<std::unique_ptr<Weight>> weight(
      const ScoringContext& context) const override;
  std::unique_ptr<AutomatonWeight<kestrix_fst::regex::Regex>> specialized_weight() const;

 private:
  RegexQuery(std::shared_ptr<const kestrix_fst::regex::Regex> regex, schema::Field field)
      : regex_(std::move(regex)), field_(field) {}

  std::shared_ptr<const kestrix_fst::regex::Regex> regex_;
  schema::Field field_;
};

}  // namespace kestrix::query
