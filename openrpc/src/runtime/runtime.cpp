#include "openrpc/runtime/runtime.h"

#include <algorithm>

#include "kx/thread.h"

namespace openrpc {

Runtime::Runtime(std::size_t threads, const std::string& name, std::size_t blocking_threads,
                 std::size_t loops)
    : io_(static_cast<int>(std::max<std::size_t>(threads, 1))), work_(io_.get_executor()) {
  loops_.emplace(loops, name + "-loop");
  blocking_.emplace(blocking_threads, name + "-blocking");
  threads = std::max<std::size_t>(threads, 1);
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.push_back(kx::spawn_named(name + "-" + std::to_string(i), [this] { io_.run(); }));
  }
}

Runtime::~Runtime() {
  stop();
  loops_.reset();
}

void Runtime::stop(std::span<DroppableContext* const> others) {
  if (is_stopped_) return;
  is_stopped_ = true;
  work_.reset();
  io_.stop();
  loops_->stop();
  workers_.clear();  // joins
  // Running blocking functions end first; the completions they and the
  // dropped ones post stay queued on the loops and io_, to be dropped with
  // the rest.
  blocking_.reset();
  std::vector<DroppableContext*> contexts(others.begin(), others.end());
  contexts.push_back(&io_);
  loops_->drop_tasks(contexts);
}

}  // namespace openrpc
