/*
 * Holds a document value that owns its whole tree, and converts it to and from views, leaves and
 * parsed JSON. Trees may be nested very deeply, so destroying, comparing and building from JSON
 * use an explicit stack or work list; the debug text recurses instead, up to a fixed depth.
 * Copying goes through the value's own view, and assignment leaves the old tree to the destructor.
 * JSON strings pass through parse_rfc3339, so those that spell a timestamp become dates, worked
 * out by the calendar helpers near the end.
 */
#include "kestrix/schema/document/owned_value.h"

#include <fmt/core.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "kx/debug.h"

namespace kestrix::schema::document {
namespace {

bool is_nonempty_container(const OwnedValue& value) {
  if (const OwnedArray* a = value.as_array()) return !a->empty();
  if (const OwnedObject* o = value.as_object()) return !o->empty();
  return false;
}

// Moves the non-empty containers among the children of `value` into
// `pending`; what stays behind has no children and is destroyed flat.
void detach_nested(OwnedValue& value, std::vector<OwnedValue>& pending) {
  if (OwnedArray* elements = value.as_array_mut()) {
    for (OwnedValue& e : *elements) {
      if (is_nonempty_container(e)) pending.push_back(std::move(e));
    }
  } else if (OwnedObject* pairs = value.as_object_mut()) {
    for (auto& [key, v] : *pairs) {
      if (is_nonempty_container(v)) pending.push_back(std::move(v));
    }
  }
}

// Lets the destructor leave early for scalars and flat containers. An empty nested container also
// counts as nested, at little cost: detach_nested then finds nothing to move.
bool has_nested_container(const OwnedValue& value) {
  if (const OwnedArray* elements = value.as_array()) {
    for (const OwnedValue& e : *elements) {
      if (e.as_array() != nullptr || e.as_object() != nullptr) return true;
    }
  } else if (const OwnedObject* pairs = value.as_object()) {
    for (const auto& [key, v] : *pairs) {
      if (v.as_array() != nullptr || v.as_object() != nullptr) return true;
    }
  }
  return false;
}

size_t child_count(const OwnedValue& value) {
  if (const OwnedArray* a = value.as_array()) return a->size();
  if (const OwnedObject* o = value.as_object()) return o->size();
  return 0;
}

}  // namespace

OwnedValue::~OwnedValue() {
  // Children that hold children of their own are taken out and destroyed one
  // at a time from a work list, so depth never turns into recursion.
  if (!has_nested_container(*this)) return;
  std::vector<OwnedValue> pending;
  detach_nested(*this, pending);
  while (!pending.empty()) {
    // The value is moved out before detach_nested pushes more, as a push may reallocate `pending`.
    // When `current` is destroyed at the end of the round, only flat children are left in it. For
    // [[[1]]] the list holds [[1]], then [1], then nothing.
    OwnedValue current = std::move(pending.back());
    pending.pop_back();
    detach_nested(current, pending);
  }
}

OwnedValue& OwnedValue::operator=(OwnedValue&& other) noexcept {
  if (this != &other) {
    // This order also covers a source that sits inside *this: it then lives within `old`, which is
    // destroyed at the end of the block, after the value has been taken from it.
    OwnedValue old = std::move(*this);  // destroyed through the flat destructor
    value_ = std::move(other.value_);
  }
  return *this;
}

// Through the value's own view: iterative, and the same deep copy that any
// viewed value gets.
OwnedValue::OwnedValue(const OwnedValue& other) : OwnedValue(from_value(other)) {}

OwnedValue& OwnedValue::operator=(const OwnedValue& other) {
  // The full copy is made before anything is replaced, so a copy that throws leaves *this as it
  // was.
  if (this != &other) *this = OwnedValue(other);
  return *this;
}

bool OwnedValue::operator==(const OwnedValue& other) const {
  // Two containers already known to match in kind and child count, with the index of the next
  // child to compare.
  struct Frame {
    const OwnedValue* a;
    const OwnedValue* b;
    size_t next;
  };
  auto shallow_equal = [](const OwnedValue& a, const OwnedValue& b) {
    // Values of different kinds are unequal even for the same number, as U64 5 and I64 5.
    // Containers match here on child count alone; their children are left to the stack.
    if (a.value_.index() != b.value_.index()) return false;
    if (a.as_array() != nullptr || a.as_object() != nullptr) {
      return child_count(a) == child_count(b);
    }
    return a.value_ == b.value_;
  };
  if (!shallow_equal(*this, other)) return false;
  std::vector<Frame> stack;
  if (child_count(*this) > 0) stack.push_back({this, &other, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == child_count(*top.a)) {
      stack.pop_back();
      continue;
    }
    // The index is advanced now because the push_back at the end of the round may move the frames,
    // after which `top` must not be used.
    const size_t i = top.next++;
    const OwnedValue* a;
    const OwnedValue* b;
    if (const OwnedArray* elements = top.a->as_array()) {
      a = &(*elements)[i];
      b = &(*top.b->as_array())[i];
    } else {
      const auto& pa = (*top.a->as_object())[i];
      const auto& pb = (*top.b->as_object())[i];
      // Keys are compared by position, so {a: 1, b: 2} differs from {b: 2, a: 1}.
      if (pa.first != pb.first) return false;
      a = &pa.second;
      b = &pb.second;
    }
    if (!shallow_equal(*a, *b)) return false;
    if (child_count(*a) > 0) stack.push_back({a, b, 0});
  }
  return true;
}

// The leaf comes in by value because the PreTokStr case takes the string out of it. Text and bytes
// that it merely points to are copied.
OwnedValue OwnedValue::from_leaf(ReferenceValueLeaf leaf) {
  switch (leaf.type()) {
    case LeafType::Null: return OwnedValue();
    case LeafType::Str: return str(std::string(leaf.str()));
    case LeafType::U64: return u64(leaf.u64());
    case LeafType::I64: return i64(leaf.i64());
    case LeafType::F64: return f64(leaf.f64());
    case LeafType::Date: return date(leaf.date());
    case LeafType::Facet: return facet(Facet::from_encoded_string(std::string(leaf.facet())));
    case LeafType::Bytes: {
      const auto b = leaf.bytes();
      return bytes(std::vector<uint8_t>(b.begin(), b.end()));
    }
    case LeafType::IpAddr: return ip_addr(leaf.ip_addr());
    case LeafType::Bool: return boolean(leaf.boolean());
    case LeafType::PreTokStr: return pre_tok_str(std::move(*leaf.take_pre_tok_str()));
  }
  return OwnedValue();
}

// The std::get indices follow the order of the alternatives in value_, so reordering those means
// renumbering here. The PreTokStr case copies the string, because its leaf is handed an object of
// its own.
ReferenceValue<OwnedValue> OwnedValue::as_value() const {
  switch (kind()) {
    case Kind::Null: return ReferenceValueLeaf::null();
    case Kind::Str: return ReferenceValueLeaf::str(std::get<1>(value_));
    case Kind::PreTokStr:
      return ReferenceValueLeaf::pre_tok_str(
          std::make_unique<PreTokenizedString>(std::get<2>(value_)));
    case Kind::U64: return ReferenceValueLeaf::u64(std::get<3>(value_));
    case Kind::I64: return ReferenceValueLeaf::i64(std::get<4>(value_));
    case Kind::F64: return ReferenceValueLeaf::f64(std::get<5>(value_));
    case Kind::Bool: return ReferenceValueLeaf::boolean(std::get<6>(value_));
    case Kind::Date: return ReferenceValueLeaf::date(std::get<7>(value_));
    case Kind::Facet: return ReferenceValueLeaf::facet(std::get<8>(value_).encoded_str());
    case Kind::Bytes: return ReferenceValueLeaf::bytes(std::get<9>(value_));
    case Kind::Array: return ArrayIter(std::get<10>(value_));
    case Kind::Object: return ObjectIter(std::get<11>(value_));
    case Kind::IpAddr: return ReferenceValueLeaf::ip_addr(std::get<12>(value_));
  }
  return ReferenceValueLeaf::null();
}

namespace {

// append_debug calls itself for children, so this bounds its use of the stack. Depths 0 to 64 are
// written out, and a value at depth 65 becomes "...".
constexpr int MAX_DEBUG_DEPTH = 64;

void append_debug(const OwnedValue& value, int depth, std::string& out) {
  if (depth > MAX_DEBUG_DEPTH) {
    out += "...";
    return;
  }
  switch (value.kind()) {
    case OwnedValue::Kind::Null: out += "Null"; return;
    case OwnedValue::Kind::Str: out += "Str(" + kx::quote(*value.as_str()) + ")"; return;
    case OwnedValue::Kind::PreTokStr: {
      const PreTokenizedString& p = *value.as_pre_tok_str();
      out += fmt::format("PreTokStr({}, {} tokens)", kx::quote(p.text), p.tokens.size());
      return;
    }
    case OwnedValue::Kind::U64: out += fmt::format("U64({})", *value.as_u64()); return;
    case OwnedValue::Kind::I64: out += fmt::format("I64({})", *value.as_i64()); return;
    case OwnedValue::Kind::F64: out += fmt::format("F64({})", *value.as_f64()); return;
    case OwnedValue::Kind::Bool: out += *value.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case OwnedValue::Kind::Date: out += "Date(" + value.as_date()->debug() + ")"; return;
    case OwnedValue::Kind::Facet: out += value.as_facet()->debug(); return;
    case OwnedValue::Kind::Bytes: {
      out += "Bytes([";
      bool first = true;
      for (uint8_t b : *value.as_bytes()) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(b);
      }
      out += "])";
      return;
    }
    case OwnedValue::Kind::Array: {
      out += "Array([";
      bool first = true;
      for (const OwnedValue& e : *value.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_debug(e, depth + 1, out);
      }
      out += "])";
      return;
    }
    case OwnedValue::Kind::Object: {
      out += "Object([";
      bool first = true;
      for (const auto& [key, v] : *value.as_object()) {
        if (!first) out += ", ";
        first = false;
        out += '(';
        out += kx::quote(key);
        out += ", ";
        append_debug(v, depth + 1, out);
        out += ")";
      }
      out += "])";
      return;
    }
    case OwnedValue::Kind::IpAddr: {
      out += "IpAddr(";
      const Ipv6Addr& a = *value.as_ip_addr();
      for (size_t i = 0; i < a.size(); i += 2) {
        if (i > 0) out += ":";
        // Two bytes form one group, high byte first, and runs of zeros are not shortened: ::1
        // prints as 0:0:0:0:0:0:0:1.
        out += fmt::format("{:x}", (a[i] << 8) | a[i + 1]);
      }
      out += ")";
      return;
    }
  }
}

}  // namespace

std::string OwnedValue::debug() const {
  std::string out;
  append_debug(*this, 0, out);
  return out;
}

// GoogleTest finds this by argument-dependent lookup and prints values in failure messages with
// it.
void PrintTo(const OwnedValue& value, std::ostream* out) { *out << value.debug(); }

namespace {

// A JSON scalar as a value; containers come back empty.
OwnedValue json_scalar(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return OwnedValue::null();
    case nlohmann::json::value_t::boolean: return OwnedValue::boolean(json.get<bool>());
    case nlohmann::json::value_t::number_integer: return OwnedValue::i64(json.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const uint64_t n = json.get<uint64_t>();
      // The parser reports non-negative integers as unsigned, so they become I64 wherever they
      // fit: 5 is I64, while 9223372036854775808, one past INT64_MAX, is U64.
      if (n <= static_cast<uint64_t>(INT64_MAX)) return OwnedValue::i64(static_cast<int64_t>(n));
      return OwnedValue::u64(n);
    }
    case nlohmann::json::value_t::number_float: return OwnedValue::f64(json.get<double>());
    case nlohmann::json::value_t::string: {
      const std::string& text = json.get_ref<const std::string&>();
      // "1970-01-01T00:00:01Z" becomes a Date of 1,000,000,000 ns. Text that parse_rfc3339
      // refuses, a date out of range included, stays a string.
      if (auto date = parse_rfc3339(text)) return OwnedValue::date(*date);
      return OwnedValue::str(text);
    }
    case nlohmann::json::value_t::binary: return OwnedValue::bytes(json.get_binary());
    case nlohmann::json::value_t::array: {
      OwnedArray elements;
      // from_json relies on this reservation, and on the one for pairs below: it keeps pointers to
      // children while adding siblings, and growth past the capacity would move them.
      elements.reserve(json.size());
      return OwnedValue::array(std::move(elements));
    }
    case nlohmann::json::value_t::object: {
      OwnedObject pairs;
      pairs.reserve(json.size());
      return OwnedValue::object(std::move(pairs));
    }
  }
  return OwnedValue::null();
}

}  // namespace

OwnedValue OwnedValue::from_json(const nlohmann::json& json) {
  // The containers are reserved to their final size, so the addresses of the
  // children taken below stay put while their siblings are added.
  struct Frame {
    nlohmann::json::const_iterator next;
    nlohmann::json::const_iterator end;
    OwnedValue* dst;
  };
  OwnedValue root = json_scalar(json);
  std::vector<Frame> stack;
  if (json.is_structured() && !json.empty()) stack.push_back({json.cbegin(), json.cend(), &root});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.end) {
      stack.pop_back();
      continue;
    }
    const auto it = top.next++;
    const nlohmann::json& child = it.value();
    OwnedValue* child_dst;
    if (OwnedArray* elements = top.dst->as_array_mut()) {
      elements->push_back(json_scalar(child));
      child_dst = &elements->back();
    } else {
      // dst was made by json_scalar from the same JSON container, so if it is not an array it is
      // an object, and it.key() is valid.
      OwnedObject& pairs = *top.dst->as_object_mut();
      pairs.emplace_back(it.key(), json_scalar(child));
      child_dst = &pairs.back().second;
    }
    // An empty container is already complete as json_scalar made it.
    if (child.is_structured() && !child.empty()) {
      stack.push_back({child.cbegin(), child.cend(), child_dst});
    }
  }
  return root;
}

namespace {

bool is_leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table; parse_rfc3339 tests it before calling.
uint32_t days_in_month(int64_t year, uint32_t month) {
  static constexpr uint32_t DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return DAYS[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, uint32_t m, uint32_t d) {
  // Years are counted from March, which puts the leap day at the very end, so the month offsets
  // need no leap case. January 1970 belongs to year 1969 here, with mp 10.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to round down and keep yoe
  // in 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 400 * 365 + 97 = 146097 days. For 1970-01-01, four eras give 584388
  // and doe is 135080; their sum, 719468, is subtracted to make that day 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  uint32_t month;
  uint32_t day;
};

// The inverse of days_from_civil. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which
// is 1970-01-01 again.
Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365; otherwise they would add up and push late days
  // into the next year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Rounds toward minus infinity where / truncates: floor_div(-1, 86400) is -1, so the second before
// 1970 falls on the day before.
int64_t floor_div(int64_t a, int64_t b) {
  return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number written by the `n` digits at `pos`, or nothing.
std::optional<uint32_t> digits(std::string_view text, size_t pos, size_t n) {
  if (pos + n > text.size()) return std::nullopt;
  uint32_t value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<DateTime> parse_rfc3339(std::string_view t) {
  // The shortest form, such as 1970-01-01T00:00:00Z, has 20 characters, so this test also covers
  // the fixed indices up to t[19] below.
  if (t.size() < 20) return std::nullopt;
  const auto year = digits(t, 0, 4);
  const auto month = digits(t, 5, 2);
  const auto day = digits(t, 8, 2);
  const auto hour = digits(t, 11, 2);
  const auto minute = digits(t, 14, 2);
  const auto second = digits(t, 17, 2);
  if (!year || t[4] != '-' || !month || t[7] != '-' || !day) return std::nullopt;
  if (!hour || t[13] != ':' || !minute || t[16] != ':' || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) {
    return std::nullopt;
  }
  // Second 60 is let through for now and judged once the time is known in UTC.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  size_t pos = 19;
  uint32_t nanos = 0;
  if (t[pos] == '.') {
    ++pos;
    const size_t first_digit = pos;
    while (pos < t.size() && is_digit(t[pos])) {
      // Digits past the ninth are read but dropped, which truncates and keeps nanos within
      // uint32_t. ".5" gives 5, which the loop below scales by eight tens to 500,000,000.
      if (pos - first_digit < 9) nanos = nanos * 10 + static_cast<uint32_t>(t[pos] - '0');
      ++pos;
    }
    const size_t count = pos - first_digit;
    if (count == 0) return std::nullopt;
    for (size_t i = count; i < 9; ++i) nanos *= 10;
  }

  int64_t offset_seconds = 0;
  // The length is tested before t[pos] is read, since a fraction may have run to the end of the
  // text. A text with no zone, or with anything after it, is refused.
  if (pos + 1 == t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    offset_seconds = 0;
  } else if (pos + 6 == t.size() && (t[pos] == '+' || t[pos] == '-')) {
    const auto oh = digits(t, pos + 1, 2);
    const auto om = digits(t, pos + 4, 2);
    if (!oh || t[pos + 3] != ':' || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset_seconds = static_cast<int64_t>(*oh) * 3600 + static_cast<int64_t>(*om) * 60;
    if (t[pos] == '-') offset_seconds = -offset_seconds;
  } else {
    return std::nullopt;
  }

  const bool leap_second = *second == 60;
  const int64_t local = days_from_civil(*year, *month, *day) * 86400 +
                        static_cast<int64_t>(*hour) * 3600 + static_cast<int64_t>(*minute) * 60 +
                        (leap_second ? 59 : *second);
  // A zone ahead of UTC is subtracted: 1970-01-01T02:00:00+02:00 gives 7200 - 7200 = 0.
  const int64_t utc = local - offset_seconds;
  if (leap_second) {
    const int64_t utc_day = floor_div(utc, 86400);
    const Civil date = civil_from_days(utc_day);
    // A leap second must be the last second of a month in UTC: 2016-12-31T15:59:60-08:00 is
    // 23:59:60 UTC and passes. It is stored as the last nanosecond of 23:59:59, whatever its
    // fraction was.
    if (utc - utc_day * 86400 != 86399 || date.day != days_in_month(date.year, date.month)) {
      return std::nullopt;
    }
    nanos = 999'999'999;
  }
  __extension__ using i128 = __int128;
  // Four-digit years reach far beyond what 64 bits of nanoseconds can hold, which ends in 2262, so
  // the product is formed in 128 bits and checked before it is narrowed.
  const i128 total = static_cast<i128>(utc) * 1'000'000'000 + nanos;
  if (total < INT64_MIN || total > INT64_MAX) return std::nullopt;
  return DateTime::from_timestamp_nanos(static_cast<int64_t>(total));
}

}  // namespace kestrix::schema::document
