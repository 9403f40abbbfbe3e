/*
 * Compiles a regex pattern into a shared automaton and hands it to an AutomatonWeight, which does
 * the matching.
 */
#include "kestrix/query/regex_query.h"

#include <utility>

#include "kx/debug.h"

namespace kestrix::query {

// The explicit instantiation emits the weight's members for regexes in this translation unit.
template class AutomatonWeight<kestrix_fst::regex::Regex>;

namespace {

KestrixError regex_query_error(const kestrix_fst::regex::Error& error) {
  return KestrixError::InvalidArgument{"RegexQueryError: " + error.to_string()};
}

}  // namespace

KestrixResult<RegexQuery> RegexQuery::from_pattern(std::string_view pattern, schema::Field field) {
  // The limit bounds the compiled program, so a short pattern with a large repetition is refused
  // here, as an invalid argument.
  KX_TRY(kestrix_fst::regex::Regex regex,
         kestrix_fst::regex::Regex::create(pattern, REGEX_PROGRAM_SIZE_LIMIT), regex_query_error);
  return RegexQuery(std::make_shared<const kestrix_fst::regex::Regex>(std::move(regex)), field);
}

std::string RegexQuery::debug() const {
  return kx::DebugStruct("RegexQuery")
      .raw_field("regex", regex_->debug())
      .raw_field("field", field_.debug())
      .finish();
}

std::unique_ptr<AutomatonWeight<kestrix_fst::regex::Regex>> RegexQuery::specialized_weight() const {
  return std::make_unique<AutomatonWeight<kestrix_fst::regex::Regex>>(field_, regex_);
}

// The context goes unused, as the weight is made from the field and the automaton alone.
KestrixResult<std::unique_ptr<Weight>> RegexQuery::weight(const ScoringContext& context) const {
  (void)context;
  return std::unique_ptr<Weight>(specialized_weight());
}

}  // namespace kestrix::query
