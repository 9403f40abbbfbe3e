// The one way the service components include Boost.Asio. Boost 1.74's
// awaitable.hpp uses std::exchange without including <utility>, which g++ 12
// no longer pulls in on its own; including it first keeps every user building.
// Boost 1.74 also looks for <experimental/coroutine> under clang, which
// libstdc++ does not have: clang's standard coroutines serve (tsan, fuzz).
//
// g++ 12 mis-copies an aggregate temporary built inside a co_await expression
// (`co_await f(Params{"x"})` frees the string's inline buffer): name such an
// argument first, then `co_await f(std::move(params))`.
#pragma once

#if defined(__clang__) && !defined(BOOST_ASIO_HAS_CO_AWAIT) && defined(__cpp_impl_coroutine)
#if __cpp_impl_coroutine >= 201902 && __has_include(<coroutine>)
#define BOOST_ASIO_HAS_CO_AWAIT 1
#endif
#endif

// g++ 12 takes the sized operator delete of Asio's coroutine frames for a
// mismatch with their operator new (both are Asio's own, and they match); the
// warning lands on every coroutine of the including file, so it is off there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// clang-format off
#include <utility>
#include <boost/asio.hpp>
// clang-format on
#include <optional>

namespace openrpc {

// The task's result in an optional, so that it can pass through co_spawn,
// which needs a default-constructible result; Result values are not.
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

}  // namespace openrpc
