// Callbacks run when "meta.json" changes: WatchCallback (a shared callable),
// WatchHandle (keeps one registration alive) and WatchCallbackList, which holds
// weak references to the registrations and runs the live ones on a short-lived
// "watch-callbacks" thread. Thread-safe; the list's lock is never held while a
// callback runs, so a callback may register further callbacks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "kestrix/error.h"
#include "kx/mutex.h"

namespace kestrix::directory {

// A thread-safe callable taking and returning nothing; copies share it.
class WatchCallback {
 public:
  explicit WatchCallback(std::function<void()> fn)
      : fn_(std::make_shared<const std::function<void()>>(std::move(fn))) {}
  void operator()() const { (*fn_)(); }

 private:
  std::shared_ptr<const std::function<void()>> fn_;
};

// Keeps one registered callback alive: it is called while at least one copy of
// its handle lives, and never after the last copy is gone.
class WatchHandle {
 public:
  explicit WatchHandle(std::shared_ptr<WatchCallback> cell) : cell_(std::move(cell)) {}
  // A handle that keeps nothing registered.
  static WatchHandle empty() { return WatchHandle(nullptr); }

 private:
  std::shared_ptr<WatchCallback> cell_;
};

// The outcome of one broadcast. wait() blocks until every callback it listed
// has run and joins the "watch-callbacks" thread; destroying an unwaited result
// waits the same way.
class BroadcastResult {
 public:
  BroadcastResult(BroadcastResult&&) noexcept = default;
  BroadcastResult& operator=(BroadcastResult&&) noexcept = default;

  // Success, or SystemError "One of the callback panicked." when a callback
  // failed (the rest of the broadcast was skipped) or no thread could run them.
  KestrixResult<void> wait() &&;

 private:
  friend class WatchCallbackList;
  BroadcastResult() = default;

  std::shared_ptr<std::atomic<bool>> succeeded_;  // set by the callbacks thread
  std::jthread thread_;
  bool failed_before_start_ = false;
};

class WatchCallbackList {
 public:
  WatchCallbackList() = default;
  WatchCallbackList(const WatchCallbackList&) = delete;
  WatchCallbackList& operator=(const WatchCallbackList&) = delete;

  // Registers the callback; it stays registered while the handle lives.
  WatchHandle subscribe(WatchCallback callback);

  // Runs every live callback once, in list order, on a new "watch-callbacks"
  // thread; entries whose handles are gone are dropped (the last entry moves
  // into their place). With no live callback no thread is started.
  BroadcastResult broadcast();

  // The number of entries, live or not yet dropped (for tests).
  size_t num_entries() const;

 private:
  mutable kx::SharedMutex mutex_;  // guards the vector below
  std::vector<std::weak_ptr<WatchCallback>> router_ KX_GUARDED_BY(mutex_);
};

}  // namespace kestrix::directory
