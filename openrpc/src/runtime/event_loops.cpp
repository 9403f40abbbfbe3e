// Event loops and their watch. A loop's own thread runs its io_context and
// counts the handlers it ran. While any loop is shared by two tasks or has
// helpers (it rests otherwise, until a loop gets a second lease), every
// WATCH_PERIOD the watch looks at each loop that other tasks share and that
// has a step under way: when its own thread ran nothing since the last
// look, the watch posts a probe; a probe
// still waiting at the next look sits behind a handler that has run for a
// whole period, and the watch starts a helper thread that runs the loop's
// handlers too (the context takes any number of threads; its hint of one
// only keeps a thread's own posts on that thread, so each helper that
// leaves posts once from outside, which wakes a thread waiting for work).
// The helpers leave once the own thread has run a handler again; a probe
// that waits while helpers run means they are stuck too, and another one
// starts, up to MAX_HELPERS_PER_LOOP. Loop threads and helpers ask for short
// scheduler slices: woken with a request, they run before the indexing and
// merge threads that use whole slices.
#include "openrpc/runtime/event_loops.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "kx/thread.h"

namespace openrpc {

namespace {

// How long a loop keeps looking for more work after it ran some, before its
// thread sleeps in the reactor: the next request of a client that just got
// its answer, or a write that completes, is then taken without waking the
// thread, which saves the wake-up on both sides of the socket. Between two
// looks the thread yields its processor to any other thread waiting for it;
// when that keeps it off the processor for SPIN_TIME, looking costs more
// than it saves and the loop rests (see look_for_work).
constexpr std::chrono::microseconds SPIN_TIME{50};
// Looks that found nothing in a row after which a loop stops looking (its
// clients take longer than SPIN_TIME between requests), but for one look
// every LOOK_AGAIN_EVERY handlers, which starts it again when they speed up.
constexpr unsigned MISSES_BEFORE_REST = 2;
constexpr unsigned LOOK_AGAIN_EVERY = 16;

}  // namespace

struct EventLoops::Loop {
  // Told that one thread runs it: a handler that completes at once is
  // queued for the same thread, and no other thread is woken for it.
  DroppableContext io{1};
  std::optional<boost::asio::executor_work_guard<Executor>> work{io.get_executor()};
  // Handlers run by the loop's own thread, its probes included, and of
  // those the probes; the last probe run by any thread.
  std::atomic<std::uint64_t> handled{0};
  std::atomic<std::uint64_t> own_probes{0};
  std::atomic<std::uint64_t> probe_seen{0};
};

namespace {

// The loop whose own thread this is, if any.
thread_local const void* t_own_loop = nullptr;

// What a look for more work saw.
enum class Look {
  FOUND,    // something came
  NOTHING,  // nothing came for SPIN_TIME
  CROWDED,  // a yield kept the thread off its processor for SPIN_TIME or more
};

// Polls the reactor without waiting, and runs what is ready, until nothing
// came for SPIN_TIME or the loop was stopped. A yield that returns only after
// SPIN_TIME means other threads wait for the processors: a thread that
// yields stays runnable and waits behind them, so a request that comes
// meanwhile waits a scheduler's slice, while a thread asleep in the reactor
// is woken and run at once. The look ends there, and the loop rests.
Look look_for_work(boost::asio::io_context& io, std::atomic<std::uint64_t>& handled) {
  using Clock = std::chrono::steady_clock;
  bool found = false;
  auto until = Clock::now() + SPIN_TIME;
  while (!io.stopped()) {
    if (const std::size_t ran = io.poll(); ran > 0) {
      handled.fetch_add(ran, std::memory_order_relaxed);
      found = true;
      until = Clock::now() + SPIN_TIME;
      continue;
    }
    const auto now = Clock::now();
    if (now >= until) break;
    std::this_thread::yield();
    if (Clock::now() - now >= SPIN_TIME) return Look::CROWDED;
  }
  return found ? Look::FOUND : Look::NOTHING;
}

// Runs the loop until it is stopped: a handler at a time, each followed by
// a look for more while looking pays.
void run_loop(boost::asio::io_context& io, std::atomic<std::uint64_t>& handled) {
  unsigned misses = 0;
  unsigned resting = 0;  // handlers run without a look since the loop rests
  while (io.run_one() > 0) {
    handled.fetch_add(1, std::memory_order_relaxed);
    if (misses >= MISSES_BEFORE_REST && ++resting % LOOK_AGAIN_EVERY != 0) continue;
    switch (look_for_work(io, handled)) {
      case Look::FOUND: misses = 0; break;
      case Look::NOTHING: ++misses; break;
      case Look::CROWDED: misses = MISSES_BEFORE_REST; break;
    }
  }
}

}  // namespace

// The watch thread and the helpers it starts, which it owns; every field
// but the thread's own state is touched by the watch thread only.
class EventLoops::Watch {
 public:
  Watch(EventLoops& loops, const std::string& name) : loops_(loops), name_(name) {
    seen_.resize(loops.loops_.size());
    thread_ = kx::spawn_named_stoppable(name + "-watch",
                                        [this](std::stop_token stop) { run(std::move(stop)); });
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    stop_looking();
    join_helpers();
  }

  // Ends the watch thread; the helpers run on until their loops stop.
  void stop_looking() {
    thread_.request_stop();
    thread_ = std::jthread();  // joins
  }
  // Once the loops are stopped: joins the helpers.
  void join_helpers() {
    for (Seen& seen : seen_) {
      seen.helpers.clear();
      seen.leaving.clear();
    }
  }

  struct Helper {
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
  };
  // What the watch knows of one loop.
  struct Seen {
    std::uint64_t own = 0;  // handlers the own thread ran, probes left out
    bool is_probing = false;
    std::uint64_t probe = 0;
    std::vector<Helper> helpers;
    std::uint64_t own_at_help = 0;
    std::vector<Helper> leaving;  // released, not yet ended
  };

  // Called when a loop gets its second lease: a resting watch looks again.
  void wake() {
    const std::lock_guard lock(mutex_);
    woken_ = true;
    tick_.notify_one();
  }

 private:
  // Looks every WATCH_PERIOD while some loop is shared or has helpers, and
  // rests until woken otherwise.
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (needs_looks()) {
        tick_.wait_for(lock, stop, WATCH_PERIOD, [] { return false; });
      } else {
        tick_.wait(lock, stop, [this] { return woken_; });
      }
      woken_ = false;
      if (stop.stop_requested()) break;
      lock.unlock();
      for (std::size_t i = 0; i < seen_.size(); ++i) look(i);
      lock.lock();
    }
  }

  bool needs_looks() const {
    for (std::size_t i = 0; i < seen_.size(); ++i) {
      const Seen& seen = seen_[i];
      if (loops_.presence_[i]->leases.load(std::memory_order_relaxed) >= 2 ||
          !seen.helpers.empty() || !seen.leaving.empty()) {
        return true;
      }
    }
    return false;
  }

  void look(std::size_t i) {
    Loop& loop = *loops_.loops_[i];
    const Presence& presence = *loops_.presence_[i];
    Seen& seen = seen_[i];
    std::erase_if(seen.leaving, [](const Helper& h) { return h.done->load(); });
    const std::uint64_t own = loop.handled.load(std::memory_order_relaxed) -
                              loop.own_probes.load(std::memory_order_relaxed);
    if (!seen.helpers.empty() && own != seen.own_at_help) {
      // The own thread is back: the helpers leave after their handler.
      for (Helper& helper : seen.helpers) {
        helper.released->store(true);
        boost::asio::post(loop.io, [] {});
        seen.leaving.push_back(std::move(helper));
      }
      seen.helpers.clear();
    }
    if (seen.helpers.empty() && own != seen.own) {
      seen.own = own;
      seen.is_probing = false;
      return;
    }
    if (presence.steps.load(std::memory_order_relaxed) == 0 ||
        presence.leases.load(std::memory_order_relaxed) < 2) {
      seen.is_probing = false;
      return;
    }
    if (!seen.is_probing) {
      seen.probe = ++probes_;
      seen.is_probing = true;
      boost::asio::post(loop.io, [&loop, probe = seen.probe] {
        loop.probe_seen.store(probe, std::memory_order_relaxed);
        if (t_own_loop == &loop) loop.own_probes.fetch_add(1, std::memory_order_relaxed);
      });
      return;
    }
    seen.is_probing = false;
    if (loop.probe_seen.load(std::memory_order_relaxed) >= seen.probe) return;
    // The probe waited a whole period behind the handlers that run now.
    if (seen.helpers.size() >= MAX_HELPERS_PER_LOOP) return;
    if (seen.helpers.empty()) seen.own_at_help = own;
    start_helper(i, loop, seen);
  }

  void start_helper(std::size_t i, Loop& loop, Seen& seen) {
    Helper helper;
    const std::uint64_t number = loops_.rescues_.fetch_add(1);
    helper.thread = kx::spawn_named(
        name_ + "-help-" + std::to_string(i) + "-" + std::to_string(number),
        [&loop, released = helper.released, done = helper.done] { help(loop, *released, *done); });
    seen.helpers.push_back(std::move(helper));
  }

  // A helper's thread: runs the loop's handlers until released.
  static void help(Loop& loop, const std::atomic<bool>& released, std::atomic<bool>& done) {
    kx::ask_for_short_slices();
    while (!released.load() && loop.io.run_one() > 0) {
    }
    // Handlers this thread queued for itself went to the shared queue
    // unannounced: a post from outside the loop wakes its own thread.
    boost::asio::post(loop.io, [] {});
    done.store(true);
  }

  EventLoops& loops_;
  const std::string name_;
  std::vector<Seen> seen_;
  std::uint64_t probes_ = 0;
  std::mutex mutex_;
  std::condition_variable_any tick_;
  bool woken_ = false;   // under mutex_
  std::jthread thread_;  // last: starts once the rest is built
};

EventLoops::Lease::Lease(Presence& presence, Executor executor)
    : presence_(&presence), executor_(executor) {
  if (presence_->leases.fetch_add(1) == 1 && presence_->wake) presence_->wake();
}

EventLoops::Lease& EventLoops::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (presence_ != nullptr) presence_->leases.fetch_sub(1);
    presence_ = std::exchange(other.presence_, nullptr);
    executor_ = other.executor_;
  }
  return *this;
}

EventLoops::Lease::~Lease() {
  if (presence_ != nullptr) presence_->leases.fetch_sub(1);
}

EventLoops::EventLoops(std::size_t loops, const std::string& name) {
  loops = std::max<std::size_t>(loops, 1);
  presence_.reserve(loops);
  loops_.reserve(loops);
  threads_.reserve(loops);
  for (std::size_t i = 0; i < loops; ++i) {
    presence_.push_back(std::make_unique<Presence>());
    loops_.push_back(std::make_unique<Loop>());
  }
  for (std::size_t i = 0; i < loops; ++i) {
    threads_.push_back(kx::spawn_named(name + "-" + std::to_string(i), [loop = loops_[i].get()] {
      t_own_loop = loop;
      kx::ask_for_short_slices();
      run_loop(loop->io, loop->handled);
    }));
  }
  watch_ = std::make_unique<Watch>(*this, name);
  for (const std::unique_ptr<Presence>& presence : presence_) {
    presence->wake = [watch = watch_.get()] { watch->wake(); };
  }
}

EventLoops::~EventLoops() {
  stop();
  drop_tasks();
  watch_.reset();
  loops_.clear();
}

EventLoops::Lease EventLoops::lease() {
  std::size_t chosen = 0;
  std::size_t fewest = presence_[0]->leases.load();
  for (std::size_t i = 1; i < presence_.size(); ++i) {
    const std::size_t held = presence_[i]->leases.load();
    if (held < fewest) {
      chosen = i;
      fewest = held;
    }
  }
  return Lease(*presence_[chosen], loops_[chosen]->io.get_executor());
}

void EventLoops::stop() {
  if (watch_) watch_->stop_looking();
  for (const std::unique_ptr<Loop>& loop : loops_) {
    loop->work.reset();
    loop->io.stop();
  }
  threads_.clear();  // joins
  if (watch_) watch_->join_helpers();
}

void EventLoops::drop_tasks(std::span<DroppableContext* const> others) {
  std::vector<DroppableContext*> contexts(others.begin(), others.end());
  for (const std::unique_ptr<Loop>& loop : loops_) contexts.push_back(&loop->io);
  drop_all_queued(contexts);
}

}  // namespace openrpc
