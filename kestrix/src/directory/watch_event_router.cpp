/*
 * Runs registered callbacks on a new thread per broadcast, for as long as their subscribers hold
 * on to the handles. The list keeps weak references; broadcast locks them, drops the dead ones and
 * passes the rest to the thread, which reports through a shared flag. wait joins that thread and
 * turns the flag into a result.
 */
#include "kestrix/directory/watch_event_router.h"

#include <exception>
#include <system_error>

#include "kx/log.h"
#include "kx/thread.h"

namespace kestrix::directory {
namespace {

constexpr const char* LOG_TARGET = "kestrix::directory::watch_event_router";
constexpr const char* CALLBACK_FAILED = "One of the callback panicked.";

}  // namespace

KestrixResult<void> BroadcastResult::wait() && {
  if (thread_.joinable()) thread_.join();
  // A null succeeded_ without a failed start means there was nothing to run, which counts as
  // success.
  if (failed_before_start_ || (succeeded_ != nullptr && !succeeded_->load())) {
    return kx::Err(KestrixError(KestrixError::SystemError{CALLBACK_FAILED}));
  }
  return {};
}

WatchHandle WatchCallbackList::subscribe(WatchCallback callback) {
  auto cell = std::make_shared<WatchCallback>(std::move(callback));
  kx::WriterLock lock(mutex_);
  router_.push_back(cell);
  return WatchHandle(std::move(cell));
}

// Entries whose handles are gone still count until the next broadcast removes them.
size_t WatchCallbackList::num_entries() const {
  kx::ReaderLock lock(mutex_);
  return router_.size();
}

BroadcastResult WatchCallbackList::broadcast() {
  std::vector<std::shared_ptr<WatchCallback>> callbacks;
  {
    kx::WriterLock lock(mutex_);
    size_t i = 0;
    while (i < router_.size()) {
      if (auto live = router_[i].lock()) {
        callbacks.push_back(std::move(live));
        ++i;
      } else {
        // Dead entry: the last one takes its place and is examined next.
        router_[i] = std::move(router_.back());
        router_.pop_back();
      }
    }
  }
  // The lock is released by now, so a callback may subscribe to this list without deadlock.
  BroadcastResult result;
  if (callbacks.empty()) return result;

  // Starts false, so a thread that leaves early through the catch reads as failed.
  auto succeeded = std::make_shared<std::atomic<bool>>(false);
  try {
    result.thread_ =
        kx::spawn_named("watch-callbacks", [callbacks = std::move(callbacks), succeeded]() mutable {
          for (auto& callback : callbacks) {
            try {
              (*callback)();
            } catch (...) {
              // A failing callback ends the broadcast: the rest are skipped.
              return;
            }
            // Releases this callback at once instead of when the whole broadcast ends.
            callback.reset();
          }
          succeeded->store(true);
        });
  } catch (const std::system_error& e) {
    KX_ERROR(LOG_TARGET, "Failed to spawn thread to call watch callbacks. Cause: {}",
             kx::IoError::from_errno(e.code().value()).debug());
    result.failed_before_start_ = true;
    return result;
  }
  result.succeeded_ = std::move(succeeded);
  return result;
}

}  // namespace kestrix::directory
