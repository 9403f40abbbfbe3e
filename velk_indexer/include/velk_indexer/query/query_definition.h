// Query definitions: the `query` parameter of search.query and search.count,
// read from its JSON value (object or array form) into a tree of ten kinds.
// Reading checks only the shape; fields are resolved when the definition is
// translated. Plain values; reading and destroying walk the tree without
// recursion, so nesting depth costs heap, never stack.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "kx/result.h"
#include "kx/variant_error.h"
#include "velk_indexer/error/error.h"

namespace kestrix::schema {
class Schema;
}
namespace kestrix::query {
class Query;
}

namespace velk_indexer {

// Why a definition could not be read. The display text names what was found
// and what was expected, followed by " at <path>" when the failure lies in a
// nested definition (path as must[0].query).
struct QueryReadErrorVariants {
  // A value of a JSON type the definition does not accept there.
  struct InvalidType {
    std::string found;     // "string \"abc\"", "array", "null", ...
    std::string member;    // the member's name, or "" for the definition itself
    std::string expected;  // "a string", "a query definition (an object or an array)", ...
  };
  // A value of the right type outside what the member accepts.
  struct InvalidValue {
    std::string found;
    std::string member;
    std::string expected;
  };
  // An array form with too few or too many elements.
  struct InvalidLength {
    size_t length;
    std::string expected;  // "3 to 4 elements (\"match\", field, value, boost)"
  };
  struct MissingField {
    std::string field;
  };
  // A tag string that names no kind.
  struct UnknownVariant {
    std::string tag;
  };
  using Kind = std::variant<InvalidType, InvalidValue, InvalidLength, MissingField, UnknownVariant>;
};

class QueryReadError : public kx::VariantError<QueryReadError, QueryReadErrorVariants> {
 public:
  using VariantError::VariantError;

  // Where the failure lies: "" for the top-level definition, else a path such
  // as "must[0].query".
  const std::string& path() const { return path_; }
  QueryReadError&& at(std::string path) && {
    path_ = std::move(path);
    return std::move(*this);
  }

  std::string to_string() const;

 private:
  std::string path_;
};

// One query of ten kinds; the variant index (0 to 9) is the kind's number on
// the wire. Move-only: a boost definition owns its nested definition.
class QueryDefinition {
 public:
  struct All {};
  struct Match {
    std::string field;
    std::string value;
    std::optional<float> boost;
  };
  struct Term {
    std::string field;
    nlohmann::json value;  // any JSON value, null included; number kinds kept
  };
  struct Phrase {
    std::string field;
    std::string value;
    std::optional<uint32_t> slop;
  };
  struct Fuzzy {
    std::string field;
    std::string value;
    uint8_t distance = 1;
    bool prefix = false;
  };
  struct Range {
    std::string field;
    std::optional<nlohmann::json> gt;  // never holds null: null reads as absent
    std::optional<nlohmann::json> gte;
    std::optional<nlohmann::json> lt;
    std::optional<nlohmann::json> lte;
  };
  struct Regex {
    std::string field;
    std::string value;
  };
  struct Prefix {
    std::string field;
    std::string value;
  };
  struct Boolean {
    std::vector<QueryDefinition> must;
    std::vector<QueryDefinition> should;
    std::vector<QueryDefinition> must_not;
  };
  struct Boost {
    std::unique_ptr<QueryDefinition> query;  // never null once read
    float boost = 1.0f;
  };
  using Variant =
      std::variant<All, Match, Term, Phrase, Fuzzy, Range, Regex, Prefix, Boolean, Boost>;

  // The tags in variant order, as the wire form names them.
  static constexpr std::array<std::string_view, 10> TAGS = {
      "all", "match", "term", "phrase", "fuzzy", "range", "regex", "prefix", "boolean", "boost"};

  QueryDefinition() = default;  // an all definition
  // From one of the variants (or the Variant itself).
  template <class V>
  requires(!std::is_same_v<std::remove_cvref_t<V>, QueryDefinition>) &&
      std::is_constructible_v<Variant, V&&> QueryDefinition(V&& value)
      : value_(std::forward<V>(value)) {}  // NOLINT: converts implicitly
  ~QueryDefinition();
  QueryDefinition(QueryDefinition&&) noexcept = default;
  QueryDefinition& operator=(QueryDefinition&&) noexcept = default;
  QueryDefinition(const QueryDefinition&) = delete;
  QueryDefinition& operator=(const QueryDefinition&) = delete;

  // Reads a definition from the JSON value of the `query` parameter. At the
  // top level the tag must be a string; nested definitions may also give the
  // kind's number 0 to 9. No effect beyond the returned value.
  [[nodiscard]] static kx::Result<QueryDefinition, QueryReadError> from_json(
      const nlohmann::json& value);

  // The engine query of this definition against a database's schema
  // (query_translation.h, which callers include for the complete types).
  [[nodiscard]] AppResult<std::unique_ptr<kestrix::query::Query>> to_kestrix_query(
      const kestrix::schema::Schema& schema) const;

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }
  size_t kind() const { return value_.index(); }
  std::string_view tag() const { return TAGS[value_.index()]; }

 private:
  Variant value_;
};

}  // namespace velk_indexer
