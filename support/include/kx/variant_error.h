// The base of every error type whose variants carry payloads: the variants
// are small structs, the error holds one of them. The base gives the
// constructors, kind(), is<V>() and the default texts. Plain value type.
//
// A new error type, with its variants reachable as ParseError::BadDigit:
//
//   struct ParseErrorVariants {
//     struct Empty {};
//     struct BadDigit { size_t position; };
//     using Kind = std::variant<Empty, BadDigit>;
//   };
//   class ParseError : public kx::VariantError<ParseError, ParseErrorVariants> {
//    public:
//     using VariantError::VariantError;  // from Kind or from any one variant
//     std::string to_string() const;     // the display text; debug() defaults to it
//   };
//
// Define to_string(), debug() or both (std::visit over kind() with
// kx::Overloaded); the one left out returns the other. Extra conversions
// (an I/O error into a variant, say) are constructors of the derived type.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kx {

// V is one of the variants of Kind, or converts into one, and is not Kind.
template <class V, class Kind>
concept VariantOf =
    std::is_constructible_v<Kind, V> && !std::is_same_v<std::remove_cvref_t<V>, Kind>;

template <class Derived, class Variants>
class VariantError : public Variants {
 public:
  using Kind = typename Variants::Kind;

  VariantError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: converts implicitly
  // Any one variant converts into the error.
  template <VariantOf<Kind> V>
  VariantError(V&& variant) : kind_(std::forward<V>(variant)) {}  // NOLINT

  const Kind& kind() const { return kind_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(kind_);
  }

  // The display text; by default the debug form.
  std::string to_string() const {
    static_assert(!std::is_same_v<decltype(&Derived::debug), decltype(&VariantError::debug)>,
                  "an error type defines to_string(), debug() or both");
    return static_cast<const Derived&>(*this).debug();
  }
  // The debug form; by default the display text.
  std::string debug() const {
    static_assert(
        !std::is_same_v<decltype(&Derived::to_string), decltype(&VariantError::to_string)>,
        "an error type defines to_string(), debug() or both");
    return static_cast<const Derived&>(*this).to_string();
  }

  // Compares the variants held; usable where every variant compares.
  bool operator==(const VariantError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

}  // namespace kx
