// FunctionRef<R(Args...)>: a non-owning view of a callable, for callbacks
// that an operation calls before it returns (iteration over matches, term
// visitors). Two words, no allocation; the callable must outlive the view,
// so take one as a parameter and never keep it: a view initialised from a
// lambda written in place (FunctionRef<void()> f = [] {};) dangles at once.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace kx {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F&, Args...>)
      FunctionRef(F&& callable)  // NOLINT: implicit, as a parameter type
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
        call_([](void* object, Args... args) -> R {
          auto& target = *static_cast<std::add_pointer_t<F>>(object);
          // A void view drops what the callable returns.
          if constexpr (std::is_void_v<R>) {
            std::invoke(target, std::forward<Args>(args)...);
          } else {
            return std::invoke(target, std::forward<Args>(args)...);
          }
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace kx
