// Translating a definition walks it with an explicit stack of frames, one per
// definition on the path from the root to the one being translated. A leaf
// (every kind but boolean and boost) is translated at once into its query,
// which is handed to the frame below: a boost frame keeps its one inner
// query, a boolean frame appends a clause. A boolean frame pushes its
// definitions one at a time, must, then should, then must_not, each only
// after the previous one has been translated, so definitions are translated
// in the order a recursive walk would take and the first failure in that
// order is the one reported. A frame is finished (its query built, the frame
// popped) once every definition inside it has been handed over. The stack
// never holds more than MAX_QUERY_DEPTH frames.
#include "velk_indexer/query/query_translation.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <climits>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "kestrix/query/all_query.h"
#include "kestrix/query/boolean_query.h"
#include "kestrix/query/boost_query.h"
#include "kestrix/query/fuzzy_term_query.h"
#include "kestrix/query/phrase_query.h"
#include "kestrix/query/range_query.h"
#include "kestrix/query/regex_query.h"
#include "kestrix/query/term_query.h"
#include "kestrix/schema/field_type.h"
#include "kestrix/schema/index_record_option.h"
#include "kx/assert.h"
#include "kx/overloaded.h"
#include "velk_indexer/schema/field_value.h"

namespace velk_indexer {

namespace {

using kestrix::query::AllQuery;
using kestrix::query::BooleanQuery;
using kestrix::query::BoostQuery;
using kestrix::query::FuzzyTermQuery;
using kestrix::query::Occur;
using kestrix::query::PhraseQuery;
using kestrix::query::Query;
using kestrix::query::RangeQuery;
using kestrix::query::RegexQuery;
using kestrix::query::TermBound;
using kestrix::query::TermQuery;
using kestrix::schema::Field;
using kestrix::schema::FieldEntry;
using kestrix::schema::FieldType;
using kestrix::schema::IndexRecordOption;
using kestrix::schema::Schema;
using kestrix::schema::Term;
using kestrix::schema::document::ReferenceValueLeaf;
using Kind = FieldType::Kind;

using QueryPtr = std::unique_ptr<Query>;

// ICU counts in 32-bit lengths, and lowercasing may lengthen a text a few
// times over; texts come from request bodies of at most 2 MiB.
constexpr size_t MAX_TEXT_BYTES = INT32_MAX / 16;

AppError invalid_query(std::string text) { return AppError::InvalidQuery{std::move(text)}; }

// The field a definition names, with its entry.
struct ResolvedField {
  Field field;
  const FieldEntry* entry;
};

AppResult<ResolvedField> resolve_field(const Schema& schema, const std::string& name) {
  kx::Result<Field, kestrix::KestrixError> field = schema.get_field(name);
  if (field.is_err()) return kx::Err(AppError::FieldNotFound{name});
  return ResolvedField{field.value(), &schema.get_field_entry(field.value())};
}

// A JSON field's dictionary keys are a path, the byte 0x00, then the leaf's
// type code and value; a user's text holding that byte would be read as a
// path and a typed leaf, so texts searched in JSON fields may not hold it.
AppResult<void> check_json_field_text(const ResolvedField& resolved, std::string_view text) {
  if (resolved.entry->field_type().kind() == Kind::JsonObject &&
      text.find('\0') != std::string_view::npos) {
    return kx::Err(invalid_query("A NUL byte is not allowed in a query on the JSON field: " +
                                 resolved.entry->name()));
  }
  return {};
}

QueryPtr word_term_query(Field field, std::string_view word) {
  return std::make_unique<TermQuery>(Term::from_field_text(field, to_lowercase(word)),
                                     IndexRecordOption::WithFreqs);
}

AppResult<QueryPtr> translate_match(const Schema& schema, const QueryDefinition::Match& match) {
  KX_TRY(const ResolvedField resolved, resolve_field(schema, match.field));
  KX_TRY(check_json_field_text(resolved, match.value));
  const std::vector<std::string_view> words = split_words(match.value);
  if (words.empty()) return QueryPtr(std::make_unique<AllQuery>());
  QueryPtr query;
  if (words.size() == 1) {
    query = word_term_query(resolved.field, words[0]);
  } else {
    std::vector<BooleanQuery::Clause> clauses;
    clauses.reserve(words.size());
    for (std::string_view word : words) {
      clauses.emplace_back(Occur::Should, word_term_query(resolved.field, word));
    }
    query = std::make_unique<BooleanQuery>(std::move(clauses));
  }
  if (match.boost.has_value()) query = std::make_unique<BoostQuery>(std::move(query), *match.boost);
  return query;
}

AppResult<QueryPtr> translate_term(const Schema& schema, const QueryDefinition::Term& term) {
  KX_TRY(const ResolvedField resolved, resolve_field(schema, term.field));
  KX_TRY(Term built, json_to_term(resolved.field, *resolved.entry, term.value));
  return QueryPtr(std::make_unique<TermQuery>(std::move(built), IndexRecordOption::Basic));
}

AppResult<QueryPtr> translate_phrase(const Schema& schema, const QueryDefinition::Phrase& phrase) {
  KX_TRY(const ResolvedField resolved, resolve_field(schema, phrase.field));
  KX_TRY(check_json_field_text(resolved, phrase.value));
  const std::vector<std::string_view> words = split_words(phrase.value);
  if (words.empty()) return kx::Err(invalid_query("Phrase query requires at least one term"));
  // One word: the term query a one-word match builds. Its phrase frequency
  // would be the term's frequency, so the scores agree; the slop means
  // nothing for one term.
  if (words.size() == 1) return word_term_query(resolved.field, words[0]);
  std::vector<PhraseQuery::PhraseTerm> terms;
  terms.reserve(words.size());
  for (size_t position = 0; position < words.size(); ++position) {
    terms.emplace_back(position,
                       Term::from_field_text(resolved.field, to_lowercase(words[position])));
  }
  // Two or more terms of one field: the engine cannot refuse them.
  KX_TRY(PhraseQuery query,
         PhraseQuery::create_with_offset_and_slop(std::move(terms), phrase.slop.value_or(0)),
         AppError);
  return QueryPtr(std::make_unique<PhraseQuery>(std::move(query)));
}

AppResult<QueryPtr> translate_range(const Schema& schema, const QueryDefinition::Range& range) {
  KX_TRY(const ResolvedField resolved, resolve_field(schema, range.field));
  const Kind kind = resolved.entry->field_type().kind();
  if (kind != Kind::U64 && kind != Kind::I64 && kind != Kind::F64) {
    return kx::Err(invalid_query("Range query not supported for field: " + resolved.entry->name()));
  }
  // The bound given first of each pair wins; the other is not looked at.
  const auto bound = [&](const std::optional<Json>& inclusive,
                         const std::optional<Json>& exclusive) -> AppResult<TermBound> {
    const std::optional<Json>& given = inclusive.has_value() ? inclusive : exclusive;
    if (!given.has_value()) return TermBound::unbounded();
    KX_TRY(Term term, json_to_term(resolved.field, *resolved.entry, *given));
    return inclusive.has_value() ? TermBound::included(std::move(term))
                                 : TermBound::excluded(std::move(term));
  };
  // Each bound stays in its result until both are known: a bound held on its
  // own across the second KX_TRY is, to g++ 12 at -O3, a term that may be
  // destroyed uninitialised on that early return (it never is).
  AppResult<TermBound> lower = bound(range.gte, range.gt);
  KX_TRY(lower);
  AppResult<TermBound> upper = bound(range.lte, range.lt);
  KX_TRY(upper);
  return QueryPtr(std::make_unique<RangeQuery>(std::move(lower).value(), std::move(upper).value()));
}

// The patterns one translation has compiled and the fuzzy queries it has
// built: a pattern met again (a prefix over several fields) shares the
// compiled automaton, a fuzzy text met again with the same distance and
// prefix flag shares its DFA.
struct SharedAutomata {
  std::map<std::string, RegexQuery, std::less<>> regex;
  // By lower-cased text, distance and prefix flag.
  std::map<std::tuple<std::string, uint8_t, bool>, FuzzyTermQuery> fuzzy;
};

AppResult<QueryPtr> regex_query(const ResolvedField& resolved, std::string_view pattern,
                                SharedAutomata& compiled) {
  auto it = compiled.regex.find(pattern);
  if (it == compiled.regex.end()) {
    KX_TRY(RegexQuery query, RegexQuery::from_pattern(pattern, resolved.field), AppError);
    it = compiled.regex.emplace(std::string(pattern), std::move(query)).first;
  }
  return QueryPtr(std::make_unique<RegexQuery>(it->second.with_field(resolved.field)));
}

AppResult<QueryPtr> translate_fuzzy(const Schema& schema, const QueryDefinition::Fuzzy& fuzzy,
                                    SharedAutomata& compiled) {
  KX_TRY(const ResolvedField resolved, resolve_field(schema, fuzzy.field));
  KX_TRY(check_json_field_text(resolved, fuzzy.value));
  std::tuple<std::string, uint8_t, bool> key(to_lowercase(fuzzy.value), fuzzy.distance,
                                             fuzzy.prefix);
  auto it = compiled.fuzzy.find(key);
  if (it == compiled.fuzzy.end()) {
    // `prefix` asks for the terms that begin with a near match; a swap of
    // two neighbouring characters always costs two edits.
    FuzzyTermQuery query(Term::from_field_text(resolved.field, std::get<0>(key)), fuzzy.distance,
                         /*transposition_cost_one=*/false, /*prefix=*/fuzzy.prefix);
    it = compiled.fuzzy.emplace(std::move(key), std::move(query)).first;
  }
  return QueryPtr(std::make_unique<FuzzyTermQuery>(it->second.with_field(resolved.field)));
}

// One leaf definition (every kind but boolean and boost).
AppResult<QueryPtr> translate_leaf(const Schema& schema, const QueryDefinition& definition,
                                   SharedAutomata& compiled) {
  return std::visit(
      kx::Overloaded{
          [](const QueryDefinition::All&) -> AppResult<QueryPtr> {
            return QueryPtr(std::make_unique<AllQuery>());
          },
          [&](const QueryDefinition::Match& d) { return translate_match(schema, d); },
          [&](const QueryDefinition::Term& d) { return translate_term(schema, d); },
          [&](const QueryDefinition::Phrase& d) { return translate_phrase(schema, d); },
          [&](const QueryDefinition::Fuzzy& d) { return translate_fuzzy(schema, d, compiled); },
          [&](const QueryDefinition::Range& d) { return translate_range(schema, d); },
          [&](const QueryDefinition::Regex& d) -> AppResult<QueryPtr> {
            KX_TRY(const ResolvedField resolved, resolve_field(schema, d.field));
            return regex_query(resolved, d.value, compiled);
          },
          [&](const QueryDefinition::Prefix& d) -> AppResult<QueryPtr> {
            KX_TRY(const ResolvedField resolved, resolve_field(schema, d.field));
            KX_TRY(check_json_field_text(resolved, d.value));
            return regex_query(resolved, escape_regex(d.value) + ".*", compiled);
          },
          [](const QueryDefinition::Boolean&) -> AppResult<QueryPtr> {
            KX_ASSERT(false);
            return QueryPtr();
          },
          [](const QueryDefinition::Boost&) -> AppResult<QueryPtr> {
            KX_ASSERT(false);
            return QueryPtr();
          },
      },
      definition.value());
}

// A boolean or boost definition being translated.
struct Frame {
  explicit Frame(const QueryDefinition* d) : definition(d) {}

  const QueryDefinition* definition;
  size_t next = 0;                            // definitions inside pushed so far
  std::vector<BooleanQuery::Clause> clauses;  // boolean: the clauses handed over
  QueryPtr inner;                             // boost: the query handed over
};

// The boolean's definitions in clause order: must, should, must_not.
std::pair<Occur, const QueryDefinition*> boolean_part(const QueryDefinition::Boolean& boolean,
                                                      size_t index) {
  if (index < boolean.must.size()) return {Occur::Must, &boolean.must[index]};
  index -= boolean.must.size();
  if (index < boolean.should.size()) return {Occur::Should, &boolean.should[index]};
  index -= boolean.should.size();
  return {Occur::MustNot, &boolean.must_not[index]};
}

size_t boolean_parts(const QueryDefinition::Boolean& boolean) {
  return boolean.must.size() + boolean.should.size() + boolean.must_not.size();
}

bool is_composite(const QueryDefinition& definition) {
  return std::holds_alternative<QueryDefinition::Boolean>(definition.value()) ||
         std::holds_alternative<QueryDefinition::Boost>(definition.value());
}

AppError too_deep() {
  return invalid_query("Query definitions may not be nested more than " +
                       std::to_string(MAX_QUERY_DEPTH) + " levels deep");
}

}  // namespace

AppResult<Term> json_to_term(Field field, const FieldEntry& entry, const Json& value) {
  const Kind kind = entry.field_type().kind();
  std::string_view expected;
  switch (kind) {
    case Kind::Str: expected = "Expected string value"; break;
    case Kind::U64: expected = "Expected unsigned integer value"; break;
    case Kind::I64: expected = "Expected integer value"; break;
    case Kind::F64: expected = "Expected floating point value"; break;
    case Kind::Bool: expected = "Expected boolean value"; break;
    case Kind::Date:
    case Kind::Facet:
    case Kind::Bytes:
    case Kind::JsonObject:
    case Kind::IpAddr:
      return kx::Err(invalid_query("Unsupported field type for term query: " + entry.name()));
  }
  KX_TRY(const ReferenceValueLeaf leaf, json_to_leaf(kind, value),
         [&](FieldValueError) { return invalid_query(std::string(expected)); });
  return leaf_term(field, leaf);
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  KX_ASSERT(text.size() <= MAX_TEXT_BYTES);
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  int32_t word_start = -1;
  while (i < length) {
    const int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);  // c < 0 for bytes that are not UTF-8: part of a word
    const bool is_space = c >= 0 && u_isUWhiteSpace(c);
    if (is_space && word_start >= 0) {
      words.push_back(
          text.substr(static_cast<size_t>(word_start), static_cast<size_t>(at - word_start)));
      word_start = -1;
    } else if (!is_space && word_start < 0) {
      word_start = at;
    }
  }
  if (word_start >= 0) {
    words.push_back(
        text.substr(static_cast<size_t>(word_start), static_cast<size_t>(length - word_start)));
  }
  return words;
}

std::string to_lowercase(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  KX_ASSERT(text.size() <= MAX_TEXT_BYTES);
  // Through UTF-16, ICU's whole-string mapping (the root locale's rules, so
  // the final sigma looks at the characters around it).
  const auto length = static_cast<int32_t>(text.size());
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &utf16_length, text.data(), length, 0xFFFD, nullptr, &status);
  std::u16string utf16(static_cast<size_t>(utf16_length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), utf16_length, &utf16_length, text.data(), length, 0xFFFD,
                       nullptr, &status);
  KX_ASSERT(U_SUCCESS(status));
  // Lowercasing can lengthen a text (U+0130 becomes two characters); ask for
  // the length first when the first try does not fit.
  std::u16string lowered(utf16.size() + 8, u'\0');
  status = U_ZERO_ERROR;
  int32_t lowered_length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()),
                                        utf16.data(), utf16_length, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lowered.assign(static_cast<size_t>(lowered_length), u'\0');
    status = U_ZERO_ERROR;
    lowered_length =
        u_strToLower(lowered.data(), lowered_length, utf16.data(), utf16_length, "", &status);
  }
  KX_ASSERT(U_SUCCESS(status));
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &out_length, lowered.data(), lowered_length, &status);
  std::string out(static_cast<size_t>(out_length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out_length, &out_length, lowered.data(), lowered_length, &status);
  KX_ASSERT(U_SUCCESS(status));
  return out;
}

std::string escape_regex(std::string_view text) {
  constexpr std::string_view SPECIAL = "#$&()*+-.?[\\]^{|}~";
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (SPECIAL.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

AppResult<QueryPtr> to_kestrix_query(const QueryDefinition& definition, const Schema& schema) {
  SharedAutomata compiled;
  if (!is_composite(definition)) return translate_leaf(schema, definition, compiled);
  std::vector<Frame> stack;
  stack.emplace_back(&definition);
  QueryPtr built;  // the query of the frame or leaf last finished, for the frame below
  while (!stack.empty()) {
    Frame& top = stack.back();
    const QueryDefinition* next = nullptr;
    if (const auto* boost = std::get_if<QueryDefinition::Boost>(&top.definition->value())) {
      if (built != nullptr) {
        top.inner = std::move(built);
      } else if (top.next == 0) {
        KX_ASSERT(boost->query != nullptr);
        next = boost->query.get();
      }
      if (next == nullptr) built = std::make_unique<BoostQuery>(std::move(top.inner), boost->boost);
    } else {
      const auto& boolean = std::get<QueryDefinition::Boolean>(top.definition->value());
      if (built != nullptr) {
        top.clauses.emplace_back(boolean_part(boolean, top.next - 1).first, std::move(built));
      }
      if (top.next < boolean_parts(boolean)) {
        next = boolean_part(boolean, top.next).second;
      } else {
        built = std::make_unique<BooleanQuery>(std::move(top.clauses));
      }
    }
    if (next == nullptr) {  // top is finished; `built` holds its query
      stack.pop_back();
      continue;
    }
    ++top.next;
    if (is_composite(*next)) {
      if (stack.size() >= MAX_QUERY_DEPTH) return kx::Err(too_deep());
      stack.emplace_back(next);
    } else {
      KX_TRY(built, translate_leaf(schema, *next, compiled));
    }
  }
  return built;
}

AppResult<std::unique_ptr<Query>> QueryDefinition::to_kestrix_query(const Schema& schema) const {
  return velk_indexer::to_kestrix_query(*this, schema);
}

}  // namespace velk_indexer
