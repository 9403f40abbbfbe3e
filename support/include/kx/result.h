// Errors as values: kx::Result<T, E> holds either a value or an error of the
// subsystem's error type. kx::Err(e) builds the error side; KX_TRY passes an
// error up, converting it once where the error type changes.
// Plain value type: no locking, no allocation beyond T and E themselves.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "kx/assert.h"

namespace kx {

// The error side of a result, before it is bound to a value type.
template <class E>
struct ErrValue {
  E error;
};

template <class E>
ErrValue<std::decay_t<E>> Err(E&& error) {
  return ErrValue<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                  !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT

  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(ErrValue<F>&& err) : state_(std::in_place_index<1>, std::move(err.error)) {}  // NOLINT

  template <class F, class = std::enable_if_t<std::is_constructible_v<E, const F&>>>
  Result(const ErrValue<F>& err) : state_(std::in_place_index<1>, err.error) {}  // NOLINT

  bool is_ok() const { return state_.index() == 0; }
  bool is_err() const { return state_.index() == 1; }
  explicit operator bool() const { return is_ok(); }

  T& value() & {
    KX_ASSERT_MSG(is_ok(), "value() called on an error result");
    return std::get<0>(state_);
  }
  const T& value() const& {
    KX_ASSERT_MSG(is_ok(), "value() called on an error result");
    return std::get<0>(state_);
  }
  T&& value() && {
    KX_ASSERT_MSG(is_ok(), "value() called on an error result");
    return std::get<0>(std::move(state_));
  }
  E& error() & {
    KX_ASSERT_MSG(is_err(), "error() called on an ok result");
    return std::get<1>(state_);
  }
  const E& error() const& {
    KX_ASSERT_MSG(is_err(), "error() called on an ok result");
    return std::get<1>(state_);
  }
  E&& error() && {
    KX_ASSERT_MSG(is_err(), "error() called on an ok result");
    return std::get<1>(std::move(state_));
  }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return is_ok() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }

  // Applies f to the error, keeping the value: converts between error types
  // where no implicit conversion exists.
  template <class F>
  auto map_err(F&& f) && -> Result<T, std::decay_t<std::invoke_result_t<F, E&&>>> {
    if (is_ok()) return std::get<0>(std::move(state_));
    return Err(std::forward<F>(f)(std::get<1>(std::move(state_))));
  }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;

  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(ErrValue<F>&& err) : error_(std::in_place, std::move(err.error)) {}  // NOLINT

  template <class F, class = std::enable_if_t<std::is_constructible_v<E, const F&>>>
  Result(const ErrValue<F>& err) : error_(std::in_place, err.error) {}  // NOLINT

  bool is_ok() const { return !error_.has_value(); }
  bool is_err() const { return error_.has_value(); }
  explicit operator bool() const { return is_ok(); }

  void value() const { KX_ASSERT_MSG(is_ok(), "value() called on an error result"); }
  E& error() & {
    KX_ASSERT_MSG(is_err(), "error() called on an ok result");
    return *error_;
  }
  const E& error() const& {
    KX_ASSERT_MSG(is_err(), "error() called on an ok result");
    return *error_;
  }
  E&& error() && {
    KX_ASSERT_MSG(is_err(), "error() called on an ok result");
    return std::move(*error_);
  }

  template <class F>
  auto map_err(F&& f) && -> Result<void, std::decay_t<std::invoke_result_t<F, E&&>>> {
    if (is_ok()) return {};
    return Err(std::forward<F>(f)(std::move(*error_)));
  }

 private:
  std::optional<E> error_;
};

}  // namespace kx

#define KX_CONCAT_INNER_(a, b) a##b
#define KX_CONCAT_(a, b) KX_CONCAT_INNER_(a, b)
#define KX_TRY_PICK_(_1, _2, _3, name, ...) name

// KX_TRY(expr): returns the error of expr from the enclosing function.
// KX_TRY(decl, expr): the same, and on success moves the value into decl.
// KX_TRY(decl, expr, convert): the same, returning convert(error) instead:
// convert is a function, a lambda or a type built from the error. Leave decl
// empty where expr has no value: KX_TRY(, writer.flush(), Error).
// A declaration or a lambda with a comma outside parentheses needs a name of
// its own (a type alias, a function).
#define KX_TRY(...)                                                                \
  KX_TRY_PICK_(__VA_ARGS__, KX_TRY_CONVERT_, KX_TRY_ASSIGN_, KX_TRY_VOID_, unused) \
  (return, __VA_ARGS__)

// KX_CO_TRY: KX_TRY in a coroutine whose result is a kx::Result, leaving it
// with co_return. expr may co_await: KX_CO_TRY(Handle h, co_await open(name)).
#define KX_CO_TRY(...)                                                             \
  KX_TRY_PICK_(__VA_ARGS__, KX_TRY_CONVERT_, KX_TRY_ASSIGN_, KX_TRY_VOID_, unused) \
  (co_return, __VA_ARGS__)

// Every expansion names its temporary apart, so a KX_TRY in a lambda inside
// another KX_TRY's expression shadows nothing. `ret` is return or co_return.
#define KX_TRY_VOID_(ret, expr) \
  KX_TRY_VOID_IMPL_(ret, KX_CONCAT_(kx_try_result_, __COUNTER__), expr)

#define KX_TRY_VOID_IMPL_(ret, tmp, expr)    \
  do {                                       \
    auto&& tmp = (expr);                     \
    if (tmp.is_err()) {                      \
      ret ::kx::Err(std::move(tmp).error()); \
    }                                        \
  } while (false)

#define KX_TRY_ASSIGN_(ret, decl, expr) \
  KX_TRY_ASSIGN_IMPL_(ret, KX_CONCAT_(kx_try_tmp_, __COUNTER__), decl, expr)

#define KX_TRY_ASSIGN_IMPL_(ret, tmp, decl, expr) \
  auto tmp = (expr);                              \
  if (tmp.is_err()) {                             \
    ret ::kx::Err(std::move(tmp).error());        \
  }                                               \
  decl = std::move(tmp).value()

#define KX_TRY_CONVERT_(ret, decl, expr, convert) \
  KX_TRY_CONVERT_IMPL_(ret, KX_CONCAT_(kx_try_tmp_, __COUNTER__), decl, expr, convert)

#define KX_TRY_CONVERT_IMPL_(ret, tmp, decl, expr, convert) \
  auto tmp = (expr);                                        \
  if (tmp.is_err()) {                                       \
    ret ::kx::Err(convert(std::move(tmp).error()));         \
  }                                                         \
  KX_TRY_BIND_(tmp, decl)

// Nothing when decl is empty, else decl = value.
#define KX_TRY_BIND_(tmp, ...) __VA_OPT__(__VA_ARGS__ = std::move(tmp).value())
