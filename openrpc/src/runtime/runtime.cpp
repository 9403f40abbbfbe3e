#include "openrpc/runtime/runtime.h"

#include <algorithm>

#include "kx/thread.h"

namespace openrpc {

Runtime::Runtime(std::size_t threads, const std::string& name, std::size_t blocking_threads)
    : io_(static_cast<int>(std::max<std::size_t>(threads, 1))), work_(io_.get_executor()) {
  blocking_.emplace(blocking_threads, name + "-blocking");
  threads = std::max<std::size_t>(threads, 1);
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.push_back(kx::spawn_named(name + "-" + std::to_string(i), [this] { io_.run(); }));
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  workers_.clear();  // joins
  // Running blocking functions end first; the completions they and the
  // dropped ones post stay queued on io_, which destroys them unresumed.
  blocking_.reset();
}

}  // namespace openrpc
