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
  blocking_.reset();
  loops_.reset();
}

void Runtime::stop(std::span<DroppableContext* const> others) {
  if (is_stopped_) return;
  is_stopped_ = true;
  work_.reset();
  io_.stop();
  loops_->stop();
  workers_.clear();  // joins
  // Running blocking functions end first; the completions they post stay
  // queued on the loops and io_, and the functions never run, with the tasks
  // waiting on the pool (a database's writer calls), on the pool, all of
  // them to be dropped together.
  blocking_->stop();
  std::vector<DroppableContext*> contexts(others.begin(), others.end());
  contexts.push_back(&io_);
  contexts.push_back(&blocking_->context());
  loops_->drop_tasks(contexts);
}

}  // namespace openrpc
