// Grants in line order: the head of the queue is granted when the holders
// allow it (an exclusive request needs no holder at all, a shared one needs no
// writer), and shared requests right behind a granted shared one join it. A
// request that cannot be granted stops the scan, so nothing behind it is
// granted before it. Waiters are resumed after the mutex is released.
#include "openrpc/runtime/fifo_lock.h"

#include <algorithm>

namespace openrpc::detail {

bool FifoLockCore::can_grant(LockMode mode) const {
  return mode == LockMode::Shared ? !writer_ : !writer_ && readers_ == 0;
}

void FifoLockCore::grant(LockMode mode) {
  if (mode == LockMode::Shared) {
    ++readers_;
  } else {
    writer_ = true;
  }
}

std::shared_ptr<FifoLockCore::Request> FifoLockCore::enqueue(LockMode mode) {
  auto request = std::make_shared<Request>(mode);
  kx::MutexLock lock(mutex_);
  if (queue_.empty() && can_grant(mode)) {
    grant(mode);
    request->granted = true;
  } else {
    queue_.push_back(request);
  }
  return request;
}

bool FifoLockCore::try_acquire(LockMode mode) {
  kx::MutexLock lock(mutex_);
  if (!queue_.empty() || !can_grant(mode)) return false;
  grant(mode);
  return true;
}

void FifoLockCore::attach(const std::shared_ptr<Request>& request,
                          std::unique_ptr<Completion> completion) {
  {
    kx::MutexLock lock(mutex_);
    if (!request->granted) {
      request->completion = std::move(completion);
      return;
    }
  }
  completion->complete(shared_from_this());
}

void FifoLockCore::release(LockMode mode) {
  std::vector<std::unique_ptr<Completion>> ready;
  {
    kx::MutexLock lock(mutex_);
    if (mode == LockMode::Shared) {
      KX_ASSERT(readers_ > 0);
      --readers_;
    } else {
      KX_ASSERT(writer_);
      writer_ = false;
    }
    ready = grant_from_front();
  }
  resume(std::move(ready));
}

void FifoLockCore::abandon(const std::shared_ptr<Request>& request) {
  std::vector<std::unique_ptr<Completion>> ready;
  {
    kx::MutexLock lock(mutex_);
    if (request->granted) {
      if (request->mode == LockMode::Shared) {
        --readers_;
      } else {
        writer_ = false;
      }
    } else {
      auto it = std::find(queue_.begin(), queue_.end(), request);
      KX_ASSERT(it != queue_.end());
      queue_.erase(it);
    }
    ready = grant_from_front();
  }
  resume(std::move(ready));
}

std::vector<std::unique_ptr<FifoLockCore::Completion>> FifoLockCore::grant_from_front() {
  std::vector<std::unique_ptr<Completion>> ready;
  while (!queue_.empty() && can_grant(queue_.front()->mode)) {
    std::shared_ptr<Request> head = std::move(queue_.front());
    queue_.pop_front();
    grant(head->mode);
    head->granted = true;
    if (head->completion) ready.push_back(std::move(head->completion));
  }
  return ready;
}

void FifoLockCore::resume(std::vector<std::unique_ptr<Completion>> ready) {
  if (ready.empty()) return;
  std::shared_ptr<FifoLockCore> self = shared_from_this();
  for (auto& completion : ready) completion->complete(self);
}

std::size_t FifoLockCore::queued() const {
  kx::MutexLock lock(mutex_);
  return queue_.size();
}

}  // namespace openrpc::detail
