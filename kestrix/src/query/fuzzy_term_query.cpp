// The fuzzy term query's weight: the text and the JSON path bytes are taken
// from the term's value, the DFA is built from the table's builder for the
// distance and the swap flag (once for the query and the queries that share
// its DFA), and the automaton weight walks the field's dictionary with it.
// The DFA of a JSON term reads the whole key (path, end byte, type code,
// leaf text); the walk is confined to the keys that begin with the same
// path, end byte and text type code, so every edit is spent on the leaf
// text and no key of a number or another path is ever offered.
#include "kestrix/query/fuzzy_term_query.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/schema/field_type.h"
#include "kestrix_common/byte_order.h"
#include "kx/assert.h"
#include "kx/debug.h"
#include "kx/utf8.h"

namespace kestrix::query {

template class AutomatonWeight<DfaWrapper>;

constinit LevenshteinBuilderTable AUTOMATON_BUILDER;

const kestrix_fst::levenshtein::LevenshteinAutomatonBuilder& LevenshteinBuilderTable::get(
    uint8_t distance, bool transposition_cost_one) const {
  KX_ASSERT(distance < NUM_DISTANCES);
  Entry& entry = entries_[distance][transposition_cost_one ? 1 : 0];
  std::call_once(entry.once, [&] { entry.builder.emplace(distance, transposition_cost_one); });
  return *entry.builder;
}

FuzzyTermQuery FuzzyTermQuery::with_field(schema::Field field) const {
  const schema::ValueBytes value = term_.value();
  kx::Result<schema::Type, KestrixError> type = value.typ();
  KX_ASSERT_MSG(type.is_ok(), "The term has an invalid type code");
  schema::Term term = schema::Term::with_capacity(term_.len_bytes());
  term.set_field_and_type(field, type.value());
  term.append_bytes(value.value_bytes());
  FuzzyTermQuery query(std::move(term), distance_, transposition_cost_one_, prefix_);
  query.shared_dfa_ = shared_dfa_;
  return query;
}

std::string FuzzyTermQuery::debug() const {
  return kx::DebugStruct("FuzzyTermQuery")
      .raw_field("term", term_.debug())
      .raw_field("distance", std::to_string(distance_))
      .field("transposition_cost_one", transposition_cost_one_)
      .field("prefix", prefix_)
      .finish();
}

namespace {

KestrixError invalid_argument(std::string text) {
  return KestrixError::InvalidArgument{std::move(text)};
}

KestrixError not_a_string_term() {
  return invalid_argument("The fuzzy term query requires a string term.");
}

// The DFA's text and, for a JSON term with a path, the bytes that every key
// of the walk starts with.
struct FuzzyText {
  std::string_view text;
  std::optional<std::vector<uint8_t>> json_path_bytes;
};

KestrixResult<FuzzyText> fuzzy_text(const schema::Term& term) {
  const schema::ValueBytes value = term.value();
  kx::Result<schema::Type, KestrixError> type = value.typ();
  KX_ASSERT_MSG(type.is_ok(), "The term has an invalid type code");
  const std::span<const uint8_t> bytes = value.value_bytes();
  const std::string_view text = kestrix_common::as_text(bytes);
  if (type.value() == schema::Type::Str) {
    if (!kx::is_valid_utf8(text)) return kx::Err(not_a_string_term());
    return FuzzyText{text, std::nullopt};
  }
  if (type.value() != schema::Type::Json) return kx::Err(not_a_string_term());
  const auto end_of_path = std::find(bytes.begin(), bytes.end(), schema::JSON_END_OF_PATH);
  std::optional<std::vector<uint8_t>> path_bytes;
  if (end_of_path != bytes.end()) {
    const size_t code_at = static_cast<size_t>(end_of_path - bytes.begin()) + 1;
    // A JSON value always carries its leaf's type code after the path.
    if (code_at >= bytes.size()) return kx::Err(not_a_string_term());
    const std::optional<schema::Type> leaf_type = schema::type_from_code(bytes[code_at]);
    KX_ASSERT_MSG(leaf_type.has_value(), "The term has an invalid type code");
    if (*leaf_type != schema::Type::Str) {
      return kx::Err(invalid_argument(
          "The fuzzy term query requires a string path type for a json term. Found " +
          std::string(schema::debug_name(*leaf_type))));
    }
    path_bytes.emplace(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(code_at) + 1);
  }
  if (!kx::is_valid_utf8(text)) {
    return kx::Err(invalid_argument("Failed to convert json term value bytes to utf8 string."));
  }
  return FuzzyText{text, std::move(path_bytes)};
}

}  // namespace

KestrixResult<std::unique_ptr<AutomatonWeight<DfaWrapper>>> FuzzyTermQuery::specialized_weight()
    const {
  if (distance_ >= LevenshteinBuilderTable::NUM_DISTANCES) {
    return kx::Err(invalid_argument(
        fmt::format("Levenshtein distance of {} is not allowed. Choose a value less than {}",
                    distance_, LevenshteinBuilderTable::NUM_DISTANCES)));
  }
  const kestrix_fst::levenshtein::LevenshteinAutomatonBuilder& builder =
      AUTOMATON_BUILDER.get(distance_, transposition_cost_one_);
  KX_TRY(FuzzyText text, fuzzy_text(term_));
  SharedDfa& shared = *shared_dfa_;
  std::call_once(shared.once, [&] {
    kx::Result<kestrix_fst::levenshtein::Dfa, kestrix_fst::levenshtein::Error> dfa =
        builder.build_dfa(text.text, prefix_);
    if (dfa.is_ok()) {
      shared.dfa = std::make_shared<const DfaWrapper>(std::move(dfa).value());
    } else {
      shared.error = dfa.error().to_string();
    }
  });
  if (shared.dfa == nullptr) return kx::Err(invalid_argument(shared.error));
  return std::make_unique<AutomatonWeight<DfaWrapper>>(term_.field(), shared.dfa,
                                                       std::move(text.json_path_bytes));
}

KestrixResult<std::unique_ptr<Weight>> FuzzyTermQuery::weight(const ScoringContext& context) const {
  (void)context;
  KX_TRY(std::unique_ptr<AutomatonWeight<DfaWrapper>> weight, specialized_weight());
  return std::unique_ptr<Weight>(std::move(weight));
}

}  // namespace kestrix::query
