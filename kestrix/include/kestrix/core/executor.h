// Executor: where the per-segment tasks of a search (and the warmers of a new
// searcher) run. The single-thread executor runs them one after the other on
// the calling thread; the thread-pool executor runs one pool job per task and
// gathers the results through a channel. Copies share the pool; map() may be
// called from several threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrix/error.h"
#include "kx/channel.h"
#include "kx/debug.h"
#include "kx/log.h"
#include "kx/thread_pool.h"

namespace kestrix::core {

namespace executor_impl {
template <class R>
struct ResultValue;
template <class T>
struct ResultValue<KestrixResult<T>> {
  using type = T;
};
inline constexpr std::string_view LOG_TARGET = "kestrix::core::executor";
}  // namespace executor_impl

class Executor {
 public:
  static Executor single_thread() { return Executor(nullptr); }
  // A pool of `num_threads` threads named `prefix` and their index from 0;
  // SystemError with the OS error's text when a thread cannot be started.
  [[nodiscard]] static KestrixResult<Executor> multi_thread(size_t num_threads,
                                                            std::string_view prefix);

  bool is_single_thread() const { return pool_ == nullptr; }

  // Applies task (const Arg& -> KestrixResult<T>) to every argument: the
  // results in argument order, or the first error. The single-thread variant
  // stops at the first error; the pool runs every task (concurrently, so the
  // task must be safe to call from several threads) and returns the first
  // error received.
  template <class Arg, class F,
            class T = typename executor_impl::ResultValue<
                std::invoke_result_t<const F&, const Arg&>>::type>
  KestrixResult<std::vector<T>> map(const F& task, const std::vector<Arg>& args) const {
    if (pool_ == nullptr) {
      std::vector<T> results;
      results.reserve(args.size());
      for (const Arg& arg : args) {
        KX_TRY(T value, task(arg));
        results.push_back(std::move(value));
      }
      return results;
    }
    return map_on_pool<Arg, F, T>(task, args);
  }

 private:
  explicit Executor(std::shared_ptr<kx::ThreadPool> pool) : pool_(std::move(pool)) {}

  template <class Arg, class F, class T>
  KestrixResult<std::vector<T>> map_on_pool(const F& task, const std::vector<Arg>& args) const {
    using Message = std::pair<size_t, KestrixResult<T>>;
    // Room for every result: a job never waits to send.
    auto channel = kx::channel::bounded<Message>(args.empty() ? 1 : args.size());
    kx::channel::Sender<Message>& sender = channel.first;
    pool_->scope([&](kx::PoolScope& scope) {
      for (size_t position = 0; position < args.size(); ++position) {
        scope.spawn([&task, &args, position,
                     tx = std::make_shared<kx::channel::Sender<Message>>(sender.clone())] {
          auto sent = tx->send(Message(position, task(args[position])));
          if (sent.is_err()) {
            KX_ERROR(executor_impl::LOG_TARGET,
                     "Failed to send search task. It probably means all search threads have "
                     "panicked. {}",
                     "SendError { .. }");
          }
        });
      }
    });
    // Every job has sent by now (or failed to).
    std::vector<std::optional<T>> slots(args.size());
    while (std::optional<Message> message = channel.second.try_recv()) {
      if (message->second.is_err()) return kx::Err(std::move(message->second).error());
      slots[message->first].emplace(std::move(message->second).value());
    }
    std::vector<T> results;
    results.reserve(args.size());
    for (std::optional<T>& slot : slots) {
      if (!slot.has_value()) {
        return kx::Err(KestrixError::InternalError{"One of the mapped execution failed."});
      }
      results.push_back(std::move(*slot));
    }
    return results;
  }

  std::shared_ptr<kx::ThreadPool> pool_;  // none: the calling thread
};

}  // namespace kestrix::core
