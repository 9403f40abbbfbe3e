// Debug forms shared by every error type of the engine: quoted texts and paths
// with escapes, Some(..)/None, Name(..) tuples and Name { field: .. } records.
// Plain functions over values; thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace kx {

// Double quotes around the text, with quotes, backslashes and control
// characters escaped (\", \\, \n, \r, \t, \0, others as \u{1b}); bytes that
// are not valid UTF-8 print as \x{ff}.
std::string quote(std::string_view text);
std::string quote_path(const std::filesystem::path& path);

template <class T>
concept HasDebug = requires(const T& v) {
  { v.debug() } -> std::convertible_to<std::string>;
};

// The debug form of a value: texts and paths quoted, numbers in decimal,
// booleans as true/false, optionals as Some(..)/None, and any type with a
// debug() member by that member.
template <class T>
std::string debug(const T& value);

inline std::string debug(std::string_view text) { return quote(text); }
inline std::string debug(const std::string& text) { return quote(text); }
inline std::string debug(const char* text) { return quote(std::string_view(text)); }
inline std::string debug(const std::filesystem::path& path) { return quote_path(path); }
inline std::string debug(bool value) { return value ? "true" : "false"; }

template <class T>
std::string debug(const std::optional<T>& value) {
  if (!value.has_value()) return "None";
  return "Some(" + debug(*value) + ")";
}

template <class T>
std::string debug(const T& value) {
  if constexpr (HasDebug<T>) {
    return value.debug();
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else {
    static_assert(HasDebug<T>, "no debug form for this type");
    return {};
  }
}

// Builds "Name(a, b)".
class DebugTuple {
 public:
  explicit DebugTuple(std::string_view name) : out_(name) {}
  template <class T>
  DebugTuple& field(const T& value) {
    return raw_field(debug(value));
  }
  DebugTuple& raw_field(std::string_view text);
  std::string finish();

 private:
  std::string out_;
  bool has_fields_ = false;
};

// Builds "Name { a: x, b: y }" (just "Name" without fields).
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}
  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    return raw_field(name, debug(value));
  }
  DebugStruct& raw_field(std::string_view name, std::string_view text);
  std::string finish();

 private:
  std::string out_;
  bool has_fields_ = false;
};

}  // namespace kx
