#include "openrpc/runtime/event_loops.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "kx/thread.h"

namespace openrpc {

namespace {

// How long a loop keeps looking for more work after it ran some, before its
// thread sleeps in the reactor: the next request of a client that just got
// its answer, or a write that completes, is then taken without waking the
// thread, which saves the wake-up on both sides of the socket. Between two
// looks the thread yields its processor to any other thread waiting for it.
constexpr std::chrono::microseconds SPIN_TIME{50};
// Looks that found nothing in a row after which a loop stops looking (its
// clients take longer than SPIN_TIME between requests), but for one look
// every LOOK_AGAIN_EVERY handlers, which starts it again when they speed up.
constexpr unsigned MISSES_BEFORE_REST = 2;
constexpr unsigned LOOK_AGAIN_EVERY = 16;

// Polls the reactor without waiting, and runs what is ready, until nothing
// came for SPIN_TIME or the loop was stopped: whether anything came.
bool look_for_work(boost::asio::io_context& io) {
  using Clock = std::chrono::steady_clock;
  bool found = false;
  auto until = Clock::now() + SPIN_TIME;
  while (!io.stopped()) {
    if (io.poll() > 0) {
      found = true;
      until = Clock::now() + SPIN_TIME;
    } else if (Clock::now() >= until) {
      break;
    } else {
      std::this_thread::yield();
    }
  }
  return found;
}

// Runs the loop until it is stopped: a handler at a time, each followed by
// a look for more while looking pays.
void run_loop(boost::asio::io_context& io) {
  unsigned misses = 0;
  unsigned resting = 0;  // handlers run without a look since the loop rests
  while (io.run_one() > 0) {
    if (misses >= MISSES_BEFORE_REST && ++resting % LOOK_AGAIN_EVERY != 0) continue;
    misses = look_for_work(io) ? 0 : misses + 1;
  }
}

}  // namespace

EventLoops::Lease::Lease(std::atomic<std::size_t>& count, Executor executor)
    : count_(&count), executor_(executor) {
  count_->fetch_add(1);
}

EventLoops::Lease& EventLoops::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (count_ != nullptr) count_->fetch_sub(1);
    count_ = std::exchange(other.count_, nullptr);
    executor_ = other.executor_;
  }
  return *this;
}

EventLoops::Lease::~Lease() {
  if (count_ != nullptr) count_->fetch_sub(1);
}

EventLoops::EventLoops(std::size_t loops, const std::string& name)
    : leases_(std::max<std::size_t>(loops, 1)) {
  loops = leases_.size();
  loops_.reserve(loops);
  threads_.reserve(loops);
  for (std::size_t i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>());
  for (std::size_t i = 0; i < loops; ++i) {
    threads_.push_back(kx::spawn_named(name + "-" + std::to_string(i),
                                       [loop = loops_[i].get()] { run_loop(loop->io); }));
  }
}

EventLoops::~EventLoops() {
  stop();
  drop_tasks();
  loops_.clear();
}

EventLoops::Lease EventLoops::lease() {
  std::size_t chosen = 0;
  std::size_t fewest = leases_[0].load();
  for (std::size_t i = 1; i < leases_.size(); ++i) {
    const std::size_t held = leases_[i].load();
    if (held < fewest) {
      chosen = i;
      fewest = held;
    }
  }
  return Lease(leases_[chosen], loops_[chosen]->io.get_executor());
}

void EventLoops::stop() {
  for (const std::unique_ptr<Loop>& loop : loops_) {
    loop->work.reset();
    loop->io.stop();
  }
  threads_.clear();  // joins
}

void EventLoops::drop_tasks(std::span<DroppableContext* const> others) {
  std::vector<DroppableContext*> contexts(others.begin(), others.end());
  for (const std::unique_ptr<Loop>& loop : loops_) contexts.push_back(&loop->io);
  drop_all_queued(contexts);
}

}  // namespace openrpc
