// The one interface through which every consumer reads a document value:
// `as_value()` gives a borrowed ReferenceValue, a leaf (ReferenceValueLeaf)
// or an iterator over the elements of an array or the pairs of an object.
// OwnedValue and CompactDocValue implement it; resolved at build time (the
// concept Value), never through a table of operations. Views borrow from the
// value they view and live no longer than it; only a pre-tokenized leaf owns
// its (copied) tokens.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrix/tokenizer/tokenized_string.h"
#include "kestrix_common/datetime.h"
#include "kx/assert.h"
#include "kx/result.h"

namespace kestrix::schema::document {

using kestrix::tokenizer::PreTokenizedString;
using kestrix_common::DateTime;

// An IPv6 address as its 16 octets in network order (IPv4 addresses are held
// in their IPv4-mapped form).
using Ipv6Addr = std::array<uint8_t, 16>;

// The leaf tags, in this order; a compact document uses them as the node
// types of the same kinds.
enum class LeafType : uint8_t {
  Null = 0,
  Str = 1,
  U64 = 2,
  I64 = 3,
  F64 = 4,
  Date = 5,
  Facet = 6,
  Bytes = 7,
  IpAddr = 8,
  Bool = 9,
  PreTokStr = 10,
};

// The scalar part of a view. Text, facet text and bytes are borrowed; a
// pre-tokenized string is a separate copy owned by the leaf, hence move-only.
class ReferenceValueLeaf {
  using Storage = std::variant<std::monostate, std::string_view, uint64_t, int64_t, double,
                               DateTime, std::string_view, std::span<const uint8_t>, Ipv6Addr, bool,
                               std::unique_ptr<PreTokenizedString>>;

  template <size_t I>
  const std::variant_alternative_t<I, Storage>& get() const {
    KX_ASSERT_MSG(value_.index() == I, "leaf read as another kind");
    return std::get<I>(value_);
  }

 public:
  ReferenceValueLeaf() = default;  // Null

  static ReferenceValueLeaf null() { return ReferenceValueLeaf(); }
  static ReferenceValueLeaf str(std::string_view text) { return make<1>(text); }
  static ReferenceValueLeaf u64(uint64_t value) { return make<2>(value); }
  static ReferenceValueLeaf i64(int64_t value) { return make<3>(value); }
  static ReferenceValueLeaf f64(double value) { return make<4>(value); }
  static ReferenceValueLeaf date(DateTime value) { return make<5>(value); }
  // The facet in its encoded form (segments joined by the byte 0).
  static ReferenceValueLeaf facet(std::string_view encoded) { return make<6>(encoded); }
  static ReferenceValueLeaf bytes(std::span<const uint8_t> bytes) { return make<7>(bytes); }
  static ReferenceValueLeaf ip_addr(const Ipv6Addr& addr) { return make<8>(addr); }
  static ReferenceValueLeaf boolean(bool value) { return make<9>(value); }
  static ReferenceValueLeaf pre_tok_str(std::unique_ptr<PreTokenizedString> value) {
    KX_ASSERT(value != nullptr);
    return make<10>(std::move(value));
  }

  LeafType type() const { return static_cast<LeafType>(value_.index()); }
  bool is_null() const { return type() == LeafType::Null; }

  // Each accessor requires the leaf to be of its kind.
  std::string_view str() const { return get<1>(); }
  uint64_t u64() const { return get<2>(); }
  int64_t i64() const { return get<3>(); }
  double f64() const { return get<4>(); }
  DateTime date() const { return get<5>(); }
  std::string_view facet() const { return get<6>(); }
  std::span<const uint8_t> bytes() const { return get<7>(); }
  const Ipv6Addr& ip_addr() const { return get<8>(); }
  bool boolean() const { return get<9>(); }
  const PreTokenizedString& pre_tok_str() const { return *get<10>(); }
  // Hands the leaf's own copy over; the leaf keeps an empty string.
  std::unique_ptr<PreTokenizedString> take_pre_tok_str() {
    KX_ASSERT(type() == LeafType::PreTokStr);
    return std::move(std::get<10>(value_));
  }

  // The text of a Str leaf, nothing for every other kind.
  std::optional<std::string_view> as_str() const {
    if (type() != LeafType::Str) return std::nullopt;
    return str();
  }

 private:
  template <size_t I, class T>
  static ReferenceValueLeaf make(T&& value) {
    ReferenceValueLeaf leaf;
    leaf.value_.template emplace<I>(std::forward<T>(value));
    return leaf;
  }

  Storage value_;
};

// One pair of an object view: the key borrowed from the viewed value, the
// value valid until the iterator that gave it advances.
template <class V>
struct ObjectEntry {
  std::string_view key;
  const V* value;
};

// The borrowed view of one value of type V: a leaf, or an iterator over an
// array (`const V* next()`, null at the end) or over an object
// (`std::optional<ObjectEntry<V>> next()`). An element handed out by an
// iterator stays valid until that iterator advances; iterators are cheap to
// copy, and a copy iterates independently.
template <class V>
class ReferenceValue {
 public:
  using ArrayIter = typename V::ArrayIter;
  using ObjectIter = typename V::ObjectIter;

  ReferenceValue(ReferenceValueLeaf leaf) : value_(std::move(leaf)) {}  // NOLINT
  ReferenceValue(ArrayIter iter) : value_(std::move(iter)) {}           // NOLINT
  ReferenceValue(ObjectIter iter) : value_(std::move(iter)) {}          // NOLINT

  bool is_leaf() const { return value_.index() == 0; }
  bool is_array() const { return value_.index() == 1; }
  bool is_object() const { return value_.index() == 2; }

  // Null when the view is of another form.
  ReferenceValueLeaf* as_leaf() { return std::get_if<0>(&value_); }
  ArrayIter* as_array() { return std::get_if<1>(&value_); }
  ObjectIter* as_object() { return std::get_if<2>(&value_); }
  const ReferenceValueLeaf* as_leaf() const { return std::get_if<0>(&value_); }

 private:
  std::variant<ReferenceValueLeaf, ArrayIter, ObjectIter> value_;
};

// Anything that can be viewed.
template <class V>
concept Value = requires(const V& value, typename V::ArrayIter array,
                         typename V::ObjectIter object) {
  { value.as_value() } -> std::same_as<ReferenceValue<V>>;
  { array.next() } -> std::same_as<const V*>;
  { object.next() } -> std::same_as<std::optional<ObjectEntry<V>>>;
};

// Walks a viewed value depth first, children in order, without recursion, so
// that no depth exhausts the stack. The visitor has these members, each
// returning kx::Result<void, E> for one error type E of its choice (key:
// kx::Result<bool, E>); the first error ends the walk and is returned.
//   leaf(ReferenceValueLeaf&)      a scalar, which the visitor may take over;
//   begin_array(const ArrayIter&)  an array or object opens; the iterator
//   begin_object(const ObjectIter&) stands before its first child (a copy of
//                                  it can count them);
//   key(std::string_view)          a pair's key, before its value; false
//                                  skips the value and everything under it;
//   end_pair()                     the value of a pair whose key was taken
//                                  has been walked;
//   end()                          the innermost open array or object closes.
template <Value V, class Visitor>
auto walk_value(const V& value, Visitor& visitor) -> decltype(visitor.end()) {
  using Result = decltype(visitor.end());
  // Each open array or object is a frame with the iterator over its
  // remaining children; an object frame also knows whether its current
  // pair's key was taken.
  struct Frame {
    std::variant<typename V::ArrayIter, typename V::ObjectIter> iter;
    bool in_pair = false;
  };
  std::vector<Frame> stack;
  // A scalar is visited at once; an array or object opens a frame.
  const auto enter = [&](ReferenceValue<V> view) -> Result {
    if (ReferenceValueLeaf* leaf = view.as_leaf()) return visitor.leaf(*leaf);
    if (auto* array = view.as_array()) {
      KX_TRY(visitor.begin_array(std::as_const(*array)));
      stack.push_back(Frame{std::move(*array)});
    } else {
      auto* object = view.as_object();
      KX_TRY(visitor.begin_object(std::as_const(*object)));
      stack.push_back(Frame{std::move(*object)});
    }
    return {};
  };

  KX_TRY(enter(value.as_value()));
  while (!stack.empty()) {
    // `top` is not used after a call to enter(), which may move the stack.
    Frame& top = stack.back();
    if (auto* array = std::get_if<0>(&top.iter)) {
      if (const V* element = array->next()) {
        KX_TRY(enter(element->as_value()));
        continue;
      }
    } else {
      if (top.in_pair) {
        top.in_pair = false;
        KX_TRY(visitor.end_pair());
      }
      if (auto entry = std::get<1>(top.iter).next()) {
        KX_TRY(const bool take, visitor.key(entry->key));
        if (take) {
          top.in_pair = true;
          KX_TRY(enter(entry->value->as_value()));
        }
        continue;
      }
    }
    stack.pop_back();
    KX_TRY(visitor.end());
  }
  return {};
}

}  // namespace kestrix::schema::document
