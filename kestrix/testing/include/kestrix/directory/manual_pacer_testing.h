// A pacer for the meta-file watcher that lets it make one pass per step(),
// so tests decide when "meta.json" is looked at and know when a pass (with
// the callbacks it ran) has ended. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kestrix/directory/file_watcher.h"

namespace kestrix::directory::testutil {

class ManualPacer final : public WatchPacer {
 public:
  // Only ever reached when a test fails.
  static constexpr std::chrono::seconds TIMEOUT{20};

  void pause() override {
    std::unique_lock lock(mutex_);
    ++pauses_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return is_stopped_ || permits_ > 0; });
    if (permits_ > 0) --permits_;
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    is_stopped_ = true;
    changed_.notify_all();
  }
  // Lets the watcher make one more pass.
  void step() {
    std::lock_guard lock(mutex_);
    ++permits_;
    changed_.notify_all();
  }
  // Waits until the watcher has finished `n` passes in all.
  bool await_pauses(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, TIMEOUT, [&] { return pauses_ >= n; });
  }
  // One more pass: lets it run and waits for it to end.
  bool next_pass() {
    int target;
    {
      std::lock_guard lock(mutex_);
      target = pauses_ + 1;
    }
    step();
    return await_pauses(target);
  }

 private:
  std::mutex mutex_;  // guards the three fields below
  std::condition_variable changed_;
  int pauses_ = 0;
  int permits_ = 0;
  bool is_stopped_ = false;
};

}  // namespace kestrix::directory::testutil
