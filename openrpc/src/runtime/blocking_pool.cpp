/*
 * Runs an io_context on 1 to MAX_THREADS named threads; destruction joins them before it drops
 * handlers still queued.
 */
#include "openrpc/runtime/blocking_pool.h"

#include <algorithm>

#include "kx/thread.h"

namespace openrpc {

BlockingPool::BlockingPool(std::size_t threads, const std::string& name)
    : io_(static_cast<int>(std::clamp<std::size_t>(threads, 1, MAX_THREADS))),
      work_(io_.get_executor()) {
  threads = std::clamp<std::size_t>(threads, 1, MAX_THREADS);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.push_back(kx::spawn_named(name + "-" + std::to_string(i), [this] { io_.run(); }));
  }
}

BlockingPool::~BlockingPool() {
  stop();
  io_.drop_queued();
}

void BlockingPool::stop() {
  work_.reset();
  // Without this, the join below would wait until every queued handler had run.
  io_.stop();
  threads_.clear();  // joins
}

}  // namespace openrpc
