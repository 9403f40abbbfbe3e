#include <condition_variable>
#include <deque>
#include <system_error>

#include "directory/thread_reaper_impl.h"
#include "kx/log.h"
#include "kx/mutex.h"
#include "kx/thread.h"

namespace kestrix::directory {
namespace {

class Reaper {
 public:
  // The log's state is built first, so that it is destroyed after the reaper
  // and threads joined at exit may still log.
  Reaper() { (void)kx::log::enabled(kx::log::Level::Error, "kestrix::directory"); }
  ~Reaper() {
    {
      kx::MutexLock lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
    // Whatever the worker could not take (it failed to start) is joined here.
    for (auto& t : pending_) {
      if (t.joinable()) t.join();
    }
  }

  void hand_over(std::jthread thread) {
    {
      kx::MutexLock lock(mutex_);
      if (!worker_.joinable() && !stopping_) {
        try {
          worker_ = kx::spawn_named("kestrix-thread-reaper", [this] { run(); });
        } catch (const std::system_error&) {
          // No reaper thread: join right here, which only waits for the end
          // of the broadcast the thread may be running.
        }
      }
      if (worker_.joinable()) {
        pending_.push_back(std::move(thread));
        changed_.notify_all();
        return;
      }
    }
    if (thread.joinable()) thread.join();
  }

 private:
  void run() {
    kx::MutexLock lock(mutex_);
    while (true) {
      while (!stopping_ && pending_.empty()) lock.wait(changed_);
      if (pending_.empty()) return;
      std::jthread next = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      if (next.joinable()) next.join();
      lock.lock();
    }
  }

  kx::Mutex mutex_;  // guards the three fields below
  std::condition_variable changed_;
  std::deque<std::jthread> pending_ KX_GUARDED_BY(mutex_);
  bool stopping_ KX_GUARDED_BY(mutex_) = false;
  std::jthread worker_ KX_GUARDED_BY(mutex_);
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

}  // namespace

void hand_over_for_join(std::jthread thread) { reaper().hand_over(std::move(thread)); }

}  // namespace kestrix::directory
