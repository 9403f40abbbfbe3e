// Mutexes and scoped locks that clang's thread-safety analysis understands
// (the standard ones carry no annotations): kx::Mutex with kx::MutexLock,
// kx::SharedMutex with kx::WriterLock and kx::ReaderLock. A field guarded by
// one is declared KX_GUARDED_BY(mutex_). Waiting on a condition variable goes
// through the lock, which stays held as far as the analysis is concerned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "kx/assert.h"
#include "kx/thread_annotations.h"

namespace kx {

namespace detail {
// Taking a mutex fails only on a broken invariant (a deadlock the system
// detected): fatal, with a fixed text.
template <class F>
void lock_or_panic(F take) {
  try {
    take();
  } catch (const std::system_error&) {
    KX_PANIC("Acquiring the lock should never fail");
  }
}
}  // namespace detail

class KX_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KX_ACQUIRE() {
    detail::lock_or_panic([&] { mutex_.lock(); });
  }
  void unlock() KX_RELEASE() { mutex_.unlock(); }
  bool try_lock() KX_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds the mutex from construction to destruction.
class KX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) KX_ACQUIRE(mutex) : lock_(mutex.mutex_, std::defer_lock) {
    lock();
  }
  ~MutexLock() KX_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Gives the mutex up for a while and takes it again, within the scope.
  void unlock() KX_RELEASE() { lock_.unlock(); }
  void lock() KX_ACQUIRE() {
    detail::lock_or_panic([&] { lock_.lock(); });
  }

  // Releases the mutex while waiting for a notification (or a spurious
  // wake-up) and holds it again on return. Callers loop on their condition.
  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Rep, class Period>
  std::cv_status wait_for(std::condition_variable& cv,
                          const std::chrono::duration<Rep, Period>& timeout) {
    return cv.wait_for(lock_, timeout);
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(std::condition_variable& cv,
                            const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(lock_, deadline);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

class KX_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() KX_ACQUIRE() {
    detail::lock_or_panic([&] { mutex_.lock(); });
  }
  void unlock() KX_RELEASE() { mutex_.unlock(); }
  void lock_shared() KX_ACQUIRE_SHARED() {
    detail::lock_or_panic([&] { mutex_.lock_shared(); });
  }
  void unlock_shared() KX_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds the shared mutex exclusively from construction to destruction.
class KX_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) KX_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriterLock() KX_RELEASE() { mutex_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Holds the shared mutex shared from construction to destruction.
class KX_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) KX_ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.lock_shared();
  }
  ~ReaderLock() KX_RELEASE() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
};

}  // namespace kx
