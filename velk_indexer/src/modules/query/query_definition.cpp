// Reading a query definition walks the JSON tree with an explicit stack, so a
// definition nested as deep as a request can carry needs no deeper call
// stack. Each definition is read in two steps: its tag and scalar members are
// checked and stored in the slot its parent reserved for it, and the JSON
// values of its nested definitions (the elements of must/should/must_not, the
// query of a boost) are pushed as new work with slots of their own. Work is
// taken in document order (a definition before its children, children in
// member and array order), so the failure reported is the first one in that
// order. Every work item remembers its parent, which is all a failure needs to
// name its path; the items live until the read ends, one per definition.
#include "velk_indexer/query/query_definition.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "kx/overloaded.h"
#include "velk_indexer/rpc/json.h"

namespace velk_indexer {

namespace {

using nlohmann::json;
using Errors = QueryReadErrorVariants;

constexpr std::string_view DEFINITION_EXPECTED = "a query definition (an object or an array)";
constexpr std::string_view TOP_TAG_EXPECTED = "a string naming the query kind";
constexpr std::string_view NESTED_TAG_EXPECTED = "a query kind name or a number from 0 to 9";
constexpr size_t SHOWN_TEXT_BYTES = 64;  // longer strings are cut in messages

// The members of each kind in declaration order (the array form's positions
// after the tag); the first `required` of them must be given.
struct KindShape {
  size_t required;
  size_t count;
  std::array<std::string_view, 5> members;
};
constexpr std::array<KindShape, 10> SHAPES = {{
    {0, 0, {}},                                        // all
    {2, 3, {"field", "value", "boost"}},               // match
    {2, 2, {"field", "value"}},                        // term
    {2, 3, {"field", "value", "slop"}},                // phrase
    {2, 4, {"field", "value", "distance", "prefix"}},  // fuzzy
    {1, 5, {"field", "gt", "gte", "lt", "lte"}},       // range
    {2, 2, {"field", "value"}},                        // regex
    {2, 2, {"field", "value"}},                        // prefix
    {0, 3, {"must", "should", "must_not"}},            // boolean
    {2, 2, {"query", "boost"}},                        // boost
}};

static_assert(SHAPES.size() == QueryDefinition::TAGS.size() &&
              SHAPES.size() == std::variant_size_v<QueryDefinition::Variant>);

// The kind number (variant index) of one variant.
template <class T, size_t I = 0>
constexpr size_t kind_of() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, QueryDefinition::Variant>, T>) {
    return I;
  } else {
    return kind_of<T, I + 1>();
  }
}

// A text as a message shows it: quoted and escaped as JSON, long ones cut.
std::string shown_text(std::string_view text) {
  std::string_view shown = text;
  if (text.size() > SHOWN_TEXT_BYTES) {
    size_t cut = SHOWN_TEXT_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    shown = text.substr(0, cut);
  }
  std::string out = write_json(json(shown));
  if (shown.size() < text.size()) out.insert(out.size() - 1, "...");
  return out;
}

// What a message shows of a value: its JSON type, and its text for scalars.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "boolean true" : "boolean false";
    case json::value_t::number_unsigned: return "integer " + value.dump();
    case json::value_t::number_integer: return "integer " + value.dump();
    case json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) return "floating point NaN";
      if (std::isinf(d)) return d > 0 ? "floating point inf" : "floating point -inf";
      return "floating point " + value.dump();
    }
    case json::value_t::string: return "string " + shown_text(value.get_ref<const std::string&>());
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "binary value";
  }
}

std::string in_quotes(std::string_view name) {
  std::string out = "\"";
  out += name;
  out += '"';
  return out;
}

// "3 to 4 elements (\"match\", field, value, boost)"
std::string length_expected(size_t kind) {
  const KindShape& shape = SHAPES[kind];
  const size_t min = 1 + shape.required;
  const size_t max = 1 + shape.count;
  std::string out = std::to_string(min);
  if (max != min) out += " to " + std::to_string(max);
  out += max == 1 ? " element (" : " elements (";
  out += in_quotes(QueryDefinition::TAGS[kind]);
  for (size_t i = 0; i < shape.count; ++i) {
    out += ", ";
    out += shape.members[i];
  }
  out += ')';
  return out;
}

// Rounds to the nearest 32-bit float; magnitudes past the largest float round
// to it or to infinity as IEEE rounding does (a plain cast would be undefined).
float to_f32(double d) {
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  // FLT_MAX plus half its ulp: from here on the nearest float is infinity.
  constexpr double OVERFLOW_AT = static_cast<double>(FLT_MAX) + 0x1p103;
  if (std::fabs(d) > static_cast<double>(FLT_MAX)) {
    const float max = std::fabs(d) < OVERFLOW_AT ? FLT_MAX : std::numeric_limits<float>::infinity();
    return d < 0 ? -max : max;
  }
  return static_cast<float>(d);
}

float number_to_f32(const json& value) {
  switch (value.type()) {
    case json::value_t::number_unsigned: return static_cast<float>(value.get<uint64_t>());
    case json::value_t::number_integer: return static_cast<float>(value.get<int64_t>());
    default: return to_f32(value.get<double>());
  }
}

// A number written without fraction or exponent. Values built in code may hold
// a non-negative integer as signed; it is the same number.
bool is_integer(const json& value) {
  return value.is_number_unsigned() || value.is_number_integer();
}
bool is_non_negative_integer(const json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

// The members of one definition, by name (object form) or by position after
// the tag (array form).
class Members {
 public:
  Members(const json& definition, size_t kind) : definition_(definition), kind_(kind) {}

  std::string_view name(size_t position) const { return SHAPES[kind_].members[position]; }

  // The member's value, or nullptr when it is not given.
  const json* get(size_t position) const {
    if (definition_.is_array()) {
      return position + 1 < definition_.size() ? &definition_[position + 1] : nullptr;
    }
    const auto it = definition_.find(name(position));
    return it == definition_.end() ? nullptr : &*it;
  }

  kx::Result<const json*, QueryReadError> required(size_t position) const {
    const json* value = get(position);
    if (value == nullptr) return kx::Err(Errors::MissingField{std::string(name(position))});
    return value;
  }

  QueryReadError invalid_type(size_t position, const json& value, std::string_view expected) const {
    return Errors::InvalidType{describe(value), std::string(name(position)), std::string(expected)};
  }
  QueryReadError invalid_value(size_t position, const json& value,
                               std::string_view expected) const {
    return Errors::InvalidValue{describe(value), std::string(name(position)),
                                std::string(expected)};
  }

  kx::Result<std::string, QueryReadError> string(size_t position) const {
    KX_TRY(const json* value, required(position));
    if (!value->is_string()) return kx::Err(invalid_type(position, *value, "a string"));
    return value->get<std::string>();
  }

  kx::Result<std::optional<float>, QueryReadError> optional_f32(size_t position) const {
    const json* value = get(position);
    if (value == nullptr || value->is_null()) return std::optional<float>();
    if (!value->is_number()) return kx::Err(invalid_type(position, *value, "a number or null"));
    return std::optional<float>(number_to_f32(*value));
  }

  kx::Result<float, QueryReadError> f32(size_t position) const {
    KX_TRY(const json* value, required(position));
    if (!value->is_number()) return kx::Err(invalid_type(position, *value, "a number"));
    return number_to_f32(*value);
  }

  // An integer from 0 to max, written without fraction or exponent.
  kx::Result<uint64_t, QueryReadError> integer(size_t position, const json& value, uint64_t max,
                                               std::string_view expected) const {
    if (!is_integer(value)) return kx::Err(invalid_type(position, value, expected));
    if (!is_non_negative_integer(value) || value.get<uint64_t>() > max) {
      return kx::Err(invalid_value(position, value, expected));
    }
    return value.get<uint64_t>();
  }

  kx::Result<std::optional<uint32_t>, QueryReadError> optional_u32(size_t position) const {
    const json* value = get(position);
    if (value == nullptr || value->is_null()) return std::optional<uint32_t>();
    KX_TRY(uint64_t n, integer(position, *value, std::numeric_limits<uint32_t>::max(),
                               "an integer from 0 to 4294967295 or null"));
    return std::optional<uint32_t>(static_cast<uint32_t>(n));
  }

  kx::Result<uint8_t, QueryReadError> u8_or(size_t position, uint8_t fallback) const {
    const json* value = get(position);
    if (value == nullptr) return fallback;
    KX_TRY(uint64_t n, integer(position, *value, 255, "an integer from 0 to 255"));
    return static_cast<uint8_t>(n);
  }

  kx::Result<bool, QueryReadError> bool_or(size_t position, bool fallback) const {
    const json* value = get(position);
    if (value == nullptr) return fallback;
    if (!value->is_boolean()) return kx::Err(invalid_type(position, *value, "a boolean"));
    return value->get<bool>();
  }

  // Any JSON value; null reads as absent.
  std::optional<json> optional_value(size_t position) const {
    const json* value = get(position);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return *value;
  }

 private:
  const json& definition_;
  size_t kind_;
};

kx::Result<size_t, QueryReadError> read_tag(const json& tag, bool nested) {
  if (tag.is_string()) {
    const std::string& text = tag.get_ref<const std::string&>();
    for (size_t kind = 0; kind < QueryDefinition::TAGS.size(); ++kind) {
      if (text == QueryDefinition::TAGS[kind]) return kind;
    }
    return kx::Err(Errors::UnknownVariant{text});
  }
  if (nested && is_non_negative_integer(tag)) {
    const uint64_t kind = tag.get<uint64_t>();
    if (kind < QueryDefinition::TAGS.size()) return static_cast<size_t>(kind);
    return kx::Err(Errors::InvalidValue{describe(tag), "type", std::string(NESTED_TAG_EXPECTED)});
  }
  return kx::Err(Errors::InvalidType{describe(tag), "type",
                                     std::string(nested ? NESTED_TAG_EXPECTED : TOP_TAG_EXPECTED)});
}

// A kind whose only members are a field and a text.
template <class T>
kx::Result<T, QueryReadError> field_and_text(const Members& m) {
  KX_TRY(std::string field, m.string(0));
  KX_TRY(std::string value, m.string(1));
  return T{std::move(field), std::move(value)};
}

// A nested definition still to read: its JSON value and the slot its parent
// reserved for it.
struct Child {
  const json* value;
  QueryDefinition* slot;
  std::string_view member;  // "must", "should", "must_not" or "query"
  size_t index;             // position in the list; unused for "query"
};

// A list member with one default slot per element; absent gives an empty list.
kx::Result<std::vector<QueryDefinition>, QueryReadError> reserve_list(const Members& members,
                                                                      size_t position) {
  std::vector<QueryDefinition> list;
  const json* value = members.get(position);
  if (value == nullptr) return list;
  if (!value->is_array()) {
    return kx::Err(members.invalid_type(position, *value, "an array of query definitions"));
  }
  list.resize(value->size());
  return list;
}

void add_children(const json& array, std::string_view member, std::vector<QueryDefinition>& list,
                  std::vector<Child>& children) {
  for (size_t i = 0; i < list.size(); ++i) {
    children.push_back(Child{&array[i], &list[i], member, i});
  }
}

// Reads one definition's tag and scalar members into `out` and lists its
// nested definitions, in document order, in `children`.
kx::Result<void, QueryReadError> read_one(const json& definition, bool nested, QueryDefinition& out,
                                          std::vector<Child>& children) {
  if (!definition.is_object() && !definition.is_array()) {
    return kx::Err(Errors::InvalidType{describe(definition), "", std::string(DEFINITION_EXPECTED)});
  }
  const json* tag = nullptr;
  if (definition.is_array()) {
    if (!definition.empty()) tag = &definition[0];
  } else {
    const auto it = definition.find("type");
    if (it != definition.end()) tag = &*it;
  }
  if (tag == nullptr) return kx::Err(Errors::MissingField{"type"});
  KX_TRY(const size_t kind, read_tag(*tag, nested));
  if (definition.is_array()) {
    const KindShape& shape = SHAPES[kind];
    if (definition.size() < 1 + shape.required || definition.size() > 1 + shape.count) {
      return kx::Err(Errors::InvalidLength{definition.size(), length_expected(kind)});
    }
  }

  const Members m(definition, kind);
  using Q = QueryDefinition;
  switch (kind) {
    case kind_of<Q::All>(): out = Q::All{}; break;
    case kind_of<Q::Match>(): {
      KX_TRY(std::string field, m.string(0));
      KX_TRY(std::string value, m.string(1));
      KX_TRY(std::optional<float> boost, m.optional_f32(2));
      out = Q::Match{std::move(field), std::move(value), boost};
      break;
    }
    case kind_of<Q::Term>(): {
      KX_TRY(std::string field, m.string(0));
      KX_TRY(const json* value, m.required(1));
      out = Q::Term{std::move(field), *value};
      break;
    }
    case kind_of<Q::Phrase>(): {
      KX_TRY(std::string field, m.string(0));
      KX_TRY(std::string value, m.string(1));
      KX_TRY(std::optional<uint32_t> slop, m.optional_u32(2));
      out = Q::Phrase{std::move(field), std::move(value), slop};
      break;
    }
    case kind_of<Q::Fuzzy>(): {
      KX_TRY(std::string field, m.string(0));
      KX_TRY(std::string value, m.string(1));
      KX_TRY(uint8_t distance, m.u8_or(2, 1));
      KX_TRY(bool prefix, m.bool_or(3, false));
      out = Q::Fuzzy{std::move(field), std::move(value), distance, prefix};
      break;
    }
    case kind_of<Q::Range>(): {
      KX_TRY(std::string field, m.string(0));
      out = Q::Range{std::move(field), m.optional_value(1), m.optional_value(2),
                     m.optional_value(3), m.optional_value(4)};
      break;
    }
    case kind_of<Q::Regex>(): {
      KX_TRY(out, field_and_text<Q::Regex>(m));
      break;
    }
    case kind_of<Q::Prefix>(): {
      KX_TRY(out, field_and_text<Q::Prefix>(m));
      break;
    }
    case kind_of<Q::Boolean>(): {
      KX_TRY(std::vector<Q> must, reserve_list(m, 0));
      KX_TRY(std::vector<Q> should, reserve_list(m, 1));
      KX_TRY(std::vector<Q> must_not, reserve_list(m, 2));
      out = Q::Boolean{std::move(must), std::move(should), std::move(must_not)};
      // The lists' buffers moved with them, so the slots below stay valid.
      auto& lists = std::get<Q::Boolean>(out.value());
      if (!lists.must.empty()) add_children(*m.get(0), "must", lists.must, children);
      if (!lists.should.empty()) add_children(*m.get(1), "should", lists.should, children);
      if (!lists.must_not.empty()) add_children(*m.get(2), "must_not", lists.must_not, children);
      break;
    }
    case kind_of<Q::Boost>(): {
      KX_TRY(const json* query, m.required(0));
      KX_TRY(float boost, m.f32(1));
      out = Q::Boost{std::make_unique<Q>(), boost};
      children.push_back(Child{query, std::get<Q::Boost>(out.value()).query.get(), "query", 0});
      break;
    }
    default: KX_ASSERT(false);
  }
  return {};
}

// One definition read or to read, and how it hangs below its parent.
struct Work {
  static constexpr size_t NO_PARENT = std::numeric_limits<size_t>::max();
  const json* value;
  QueryDefinition* slot;
  size_t parent;
  std::string_view member;
  size_t index;
};

std::string path_of(const std::vector<Work>& work, size_t at) {
  std::vector<size_t> chain;
  for (size_t i = at; work[i].parent != Work::NO_PARENT; i = work[i].parent) chain.push_back(i);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Work& w = work[*it];
    if (!path.empty()) path += '.';
    path += w.member;
    if (w.member != "query") {
      path += '[';
      path += std::to_string(w.index);
      path += ']';
    }
  }
  return path;
}

bool has_children(const QueryDefinition::Variant& value) {
  if (const auto* b = std::get_if<QueryDefinition::Boolean>(&value)) {
    return !b->must.empty() || !b->should.empty() || !b->must_not.empty();
  }
  if (const auto* b = std::get_if<QueryDefinition::Boost>(&value)) return b->query != nullptr;
  return false;
}

void take_children(QueryDefinition::Variant& value, std::vector<QueryDefinition>& out) {
  if (auto* b = std::get_if<QueryDefinition::Boolean>(&value)) {
    for (auto* list : {&b->must, &b->should, &b->must_not}) {
      for (QueryDefinition& child : *list) out.push_back(std::move(child));
      list->clear();
    }
  } else if (auto* boost = std::get_if<QueryDefinition::Boost>(&value)) {
    if (boost->query != nullptr) {
      out.push_back(std::move(*boost->query));
      boost->query.reset();
    }
  }
}

}  // namespace

std::string QueryReadError::to_string() const {
  std::string text = std::visit(
      kx::Overloaded{
          [](const InvalidType& e) {
            std::string out = "invalid type: " + e.found;
            if (!e.member.empty()) out += " for " + in_quotes(e.member);
            return out + ", expected " + e.expected;
          },
          [](const InvalidValue& e) {
            std::string out = "invalid value: " + e.found;
            if (!e.member.empty()) out += " for " + in_quotes(e.member);
            return out + ", expected " + e.expected;
          },
          [](const InvalidLength& e) {
            return "invalid length " + std::to_string(e.length) + ", expected " + e.expected;
          },
          [](const MissingField& e) { return "missing field " + in_quotes(e.field); },
          [](const UnknownVariant& e) {
            std::string out = "unknown variant " + shown_text(e.tag) + ", expected one of ";
            for (size_t i = 0; i < QueryDefinition::TAGS.size(); ++i) {
              if (i > 0) out += ", ";
              out += in_quotes(QueryDefinition::TAGS[i]);
            }
            return out;
          },
      },
      kind());
  if (!path_.empty()) text += " at " + path_;
  return text;
}

QueryDefinition::~QueryDefinition() {
  // Nested definitions are released one at a time from a flat list, so a deep
  // tree does not recurse through the destructors.
  if (!has_children(value_)) return;
  std::vector<QueryDefinition> pending;
  take_children(value_, pending);
  while (!pending.empty()) {
    QueryDefinition last = std::move(pending.back());
    pending.pop_back();
    take_children(last.value_, pending);
  }
}

kx::Result<QueryDefinition, QueryReadError> QueryDefinition::from_json(const json& value) {
  QueryDefinition root;
  std::vector<Work> work = {Work{&value, &root, Work::NO_PARENT, "", 0}};
  std::vector<size_t> stack = {0};
  std::vector<Child> children;
  while (!stack.empty()) {
    const size_t at = stack.back();
    stack.pop_back();
    children.clear();
    auto read = read_one(*work[at].value, at != 0, *work[at].slot, children);
    if (read.is_err()) return kx::Err(std::move(read).error().at(path_of(work, at)));
    // Pushed last to first, so the first child is read next.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      stack.push_back(work.size());
      work.push_back(Work{it->value, it->slot, at, it->member, it->index});
    }
  }
  return root;
}

}  // namespace velk_indexer
