// Runs a task on another executor (a strand of the pool for blocking work,
// the runtime's workers) and resumes the awaiting coroutine on its own
// executor with the task's value. Costs one co_spawn: a frame and two posts.
// At the runtime's stop the task is dropped with the context it waits on,
// and its caller with it.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "openrpc/asio.h"

namespace openrpc {

template <class Executor, class T>
boost::asio::awaitable<T> run_on(const Executor& executor, boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::co_spawn(executor, std::move(task), boost::asio::use_awaitable);
  } else {
    std::optional<T> value = co_await boost::asio::co_spawn(executor, as_optional(std::move(task)),
                                                            boost::asio::use_awaitable);
    co_return std::move(*value);
  }
}

}  // namespace openrpc
