// OwnedValue: a self-contained tree of document values that owns all its
// text, bytes and children; the stored-document reader produces it, and the
// service converts client JSON into it. Copying, comparing and destroying
// work without recursion, so arbitrarily deep trees never exhaust the stack.
// Plain value; one thread at a time.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrix/schema/document/value.h"
#include "kestrix/schema/facet.h"
#include "kestrix_common/datetime.h"

namespace kestrix::schema::document {

class OwnedValue;
using OwnedArray = std::vector<OwnedValue>;
using OwnedObject = std::vector<std::pair<std::string, OwnedValue>>;

class OwnedValue {
 public:
  // The variants in their declared order.
  enum class Kind : uint8_t {
    Null,
    Str,
    PreTokStr,
    U64,
    I64,
    F64,
    Bool,
    Date,
    Facet,
    Bytes,
    Array,
    Object,
    IpAddr,
  };

  OwnedValue() = default;  // Null
  OwnedValue(const OwnedValue& other);
  OwnedValue(OwnedValue&& other) noexcept = default;
  OwnedValue& operator=(const OwnedValue& other);
  OwnedValue& operator=(OwnedValue&& other) noexcept;
  ~OwnedValue();

  static OwnedValue null() { return OwnedValue(); }
  static OwnedValue str(std::string text) { return make<1>(std::move(text)); }
  static OwnedValue pre_tok_str(PreTokenizedString value) { return make<2>(std::move(value)); }
  static OwnedValue u64(uint64_t value) { return make<3>(value); }
  static OwnedValue i64(int64_t value) { return make<4>(value); }
  static OwnedValue f64(double value) { return make<5>(value); }
  static OwnedValue boolean(bool value) { return make<6>(value); }
  static OwnedValue date(DateTime value) { return make<7>(value); }
  static OwnedValue facet(Facet value) { return make<8>(std::move(value)); }
  static OwnedValue bytes(std::vector<uint8_t> value) { return make<9>(std::move(value)); }
  static OwnedValue array(OwnedArray elements) { return make<10>(std::move(elements)); }
  // Keys keep their order and need not be unique.
  static OwnedValue object(OwnedObject pairs) { return make<11>(std::move(pairs)); }
  static OwnedValue ip_addr(const Ipv6Addr& addr) { return make<12>(addr); }

  // From a JSON value: numbers by range (non-negative integers up to the
  // largest signed 64-bit value and negative integers as I64, larger ones as
  // U64, fractions as F64), RFC 3339 date-time strings as Date (see
  // parse_rfc3339), other strings as Str, objects in the order the JSON
  // value holds their members. Never fails; iterative.
  static OwnedValue from_json(const nlohmann::json& json);

  // A deep copy of any viewed value (an owned one or a compact-document
  // value); pre-tokenized leaves take over the view's own copy. Iterative.
  template <class V>
  static OwnedValue from_value(const V& value);
  // A copy of a leaf's text or bytes; a pre-tokenized string is taken over.
  static OwnedValue from_leaf(ReferenceValueLeaf leaf);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  // Null when the value is of another kind.
  const std::string* as_str() const { return std::get_if<1>(&value_); }
  const PreTokenizedString* as_pre_tok_str() const { return std::get_if<2>(&value_); }
  const uint64_t* as_u64() const { return std::get_if<3>(&value_); }
  const int64_t* as_i64() const { return std::get_if<4>(&value_); }
  const double* as_f64() const { return std::get_if<5>(&value_); }
  const bool* as_bool() const { return std::get_if<6>(&value_); }
  const DateTime* as_date() const { return std::get_if<7>(&value_); }
  const Facet* as_facet() const { return std::get_if<8>(&value_); }
  const std::vector<uint8_t>* as_bytes() const { return std::get_if<9>(&value_); }
  const OwnedArray* as_array() const { return std::get_if<10>(&value_); }
  const OwnedObject* as_object() const { return std::get_if<11>(&value_); }
  const Ipv6Addr* as_ip_addr() const { return std::get_if<12>(&value_); }
  OwnedArray* as_array_mut() { return std::get_if<10>(&value_); }
  OwnedObject* as_object_mut() { return std::get_if<11>(&value_); }

  // The Value interface. A borrowed OwnedValue views as itself; text, facet
  // text and bytes are borrowed, a pre-tokenized string is copied into the
  // leaf.
  class ArrayIter {
   public:
    explicit ArrayIter(std::span<const OwnedValue> elements) : rest_(elements) {}
    const OwnedValue* next() {
      if (rest_.empty()) return nullptr;
      const OwnedValue* first = &rest_.front();
      rest_ = rest_.subspan(1);
      return first;
    }

   private:
    std::span<const OwnedValue> rest_;
  };
  class ObjectIter {
   public:
    explicit ObjectIter(std::span<const std::pair<std::string, OwnedValue>> pairs) : rest_(pairs) {}
    std::optional<ObjectEntry<OwnedValue>> next() {
      if (rest_.empty()) return std::nullopt;
      const auto& first = rest_.front();
      rest_ = rest_.subspan(1);
      return ObjectEntry<OwnedValue>{first.first, &first.second};
    }

   private:
    std::span<const std::pair<std::string, OwnedValue>> rest_;
  };
  ReferenceValue<OwnedValue> as_value() const;

  // Structural equality; floats compare by value (so NaN differs from
  // itself and -0.0 equals 0.0, as for double). Iterative.
  bool operator==(const OwnedValue& other) const;

  // A readable form for test failures: Str("a"), Array([I64(1), Null]), ...
  // Nesting past 64 levels shows as "...".
  std::string debug() const;

 private:
  using Storage =
      std::variant<std::monostate, std::string, PreTokenizedString, uint64_t, int64_t, double, bool,
                   DateTime, Facet, std::vector<uint8_t>, OwnedArray, OwnedObject, Ipv6Addr>;

  template <size_t I, class T>
  static OwnedValue make(T&& value) {
    OwnedValue v;
    v.value_.template emplace<I>(std::forward<T>(value));
    return v;
  }

  Storage value_;
};

void PrintTo(const OwnedValue& value, std::ostream* out);

// The engine's date-time test of the JSON conversion (the service's
// conversion of documents has rules of its own and does not use it): the whole text must be
// YYYY-MM-DD, any one byte, hh:mm:ss, an optional fraction ("." and at least
// one digit; digits past the ninth are ignored) and "Z", "z" or an offset
// +hh:mm / -hh:mm. A second of 60 is taken as 23:59:59.999999999 when the UTC
// instant is 23:59:60 on the last day of a month. Instants that 64-bit
// nanoseconds cannot hold stay text. Nothing for any other text.
std::optional<DateTime> parse_rfc3339(std::string_view text);

// Builds one value from its parts in stored order, with the members a
// visitor of a value's events has: a scalar, the opening of an array or
// object (`room` elements or pairs reserved), an object's key before its
// value, the closing of the innermost open one. The open arrays and objects
// wait on a stack; a finished value goes into the one on top, or is the
// result.
class OwnedValueBuilder {
 public:
  void leaf(ReferenceValueLeaf& leaf) { add(OwnedValue::from_leaf(std::move(leaf))); }
  void begin_array(size_t room) {
    OwnedArray elements;
    elements.reserve(room);
    open_.push_back(OwnedValue::array(std::move(elements)));
  }
  void begin_object(size_t room) {
    OwnedObject pairs;
    pairs.reserve(room);
    open_.push_back(OwnedValue::object(std::move(pairs)));
  }
  // The key goes in first; its value fills the pair once built.
  void key(std::string_view key) { open_.back().as_object_mut()->emplace_back(key, OwnedValue()); }
  void end() {
    OwnedValue finished = std::move(open_.back());
    open_.pop_back();
    add(std::move(finished));
  }

  // The value built, once every array and object opened was closed.
  OwnedValue take() && { return std::move(done_); }

 private:
  void add(OwnedValue value) {
    if (open_.empty()) {
      done_ = std::move(value);
    } else if (OwnedArray* elements = open_.back().as_array_mut()) {
      elements->push_back(std::move(value));
    } else {
      open_.back().as_object_mut()->back().second = std::move(value);
    }
  }

  std::vector<OwnedValue> open_;
  OwnedValue done_;
};

template <class V>
OwnedValue OwnedValue::from_value(const V& value) {
  // The walk's events handed to a builder. Copying cannot fail: the walk's
  // error type is std::monostate.
  struct Copy {
    kx::Result<void, std::monostate> leaf(ReferenceValueLeaf& leaf) {
      built.leaf(leaf);
      return {};
    }
    kx::Result<void, std::monostate> begin_array(const typename V::ArrayIter&) {
      built.begin_array(0);
      return {};
    }
    kx::Result<void, std::monostate> begin_object(const typename V::ObjectIter&) {
      built.begin_object(0);
      return {};
    }
    kx::Result<bool, std::monostate> key(std::string_view key) {
      built.key(key);
      return true;
    }
    kx::Result<void, std::monostate> end_pair() { return {}; }
    kx::Result<void, std::monostate> end() {
      built.end();
      return {};
    }

    OwnedValueBuilder built;
  };
  Copy copy;
  KX_ASSERT(walk_value(value, copy).is_ok());
  return std::move(copy.built).take();
}

}  // namespace kestrix::schema::document
