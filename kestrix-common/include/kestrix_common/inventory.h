// Inventory: the set of live objects of one kind (segment metas, merge
// operations, searcher generations). track() registers an object and returns
// a shared handle on it; the object is listed exactly while a handle on it
// exists, and list() takes a consistent list from any thread. Inventories and
// handles are cheap to copy and thread-safe; listing costs one pass over the
// live objects under the inventory's mutex.
#pragma once

#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "kx/mutex.h"
#include "kx/thread_annotations.h"

namespace kestrix_common {

template <class T>
class Inventory;

namespace inventory_impl {

template <class T>
struct Record;

template <class T>
struct State {
  kx::Mutex mutex;
  std::list<std::weak_ptr<const Record<T>>> records KX_GUARDED_BY(mutex);
};

template <class T>
struct Record {
  Record(T v, std::shared_ptr<State<T>> s) : value(std::move(v)), state(std::move(s)) {}
  // Runs when the last handle goes. It takes the inventory's mutex, so no
  // handle may be released while that mutex is held (see Inventory::list).
  ~Record() {
    kx::MutexLock lock(state->mutex);
    state->records.erase(slot);
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  const T value;
  const std::shared_ptr<State<T>> state;
  // Where the record is listed; set once, under the mutex, on registration.
  typename std::list<std::weak_ptr<const Record<T>>>::iterator slot KX_GUARDED_BY(state->mutex);
};

}  // namespace inventory_impl

// A shared handle on one registered object; the object itself is immutable.
template <class T>
class TrackedObject {
 public:
  const T& operator*() const { return record_->value; }
  const T* operator->() const { return &record_->value; }

  // A new object registered in the same inventory, made from this one.
  template <class F>
  TrackedObject map(F&& f) const {
    return Inventory<T>(record_->state).track(std::forward<F>(f)(record_->value));
  }

  // Whether both handles are on the same registered object.
  bool same_object(const TrackedObject& other) const { return record_ == other.record_; }

 private:
  friend class Inventory<T>;
  explicit TrackedObject(std::shared_ptr<const inventory_impl::Record<T>> record)
      : record_(std::move(record)) {}

  std::shared_ptr<const inventory_impl::Record<T>> record_;
};

template <class T>
class Inventory {
 public:
  // A new, empty inventory; copies share it.
  Inventory() : state_(std::make_shared<inventory_impl::State<T>>()) {}

  TrackedObject<T> track(T value) const {
    auto record = std::make_shared<inventory_impl::Record<T>>(std::move(value), state_);
    kx::MutexLock lock(record->state->mutex);
    record->slot = record->state->records.insert(record->state->records.end(), record);
    return TrackedObject<T>(std::move(record));
  }

  // Handles on every object alive at one moment, in registration order.
  std::vector<TrackedObject<T>> list() const {
    std::vector<TrackedObject<T>> alive;
    kx::MutexLock lock(state_->mutex);
    alive.reserve(state_->records.size());
    for (const auto& weak : state_->records) {
      // An expired record is being destroyed and waits for the mutex to
      // leave the list. The handles taken here are released by the caller,
      // after the mutex: releasing a last one under it would deadlock.
      if (auto record = weak.lock()) alive.push_back(TrackedObject<T>(std::move(record)));
    }
    return alive;
  }

  bool operator==(const Inventory& other) const { return state_ == other.state_; }

 private:
  friend class TrackedObject<T>;
  explicit Inventory(std::shared_ptr<inventory_impl::State<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<inventory_impl::State<T>> state_;
};

}  // namespace kestrix_common
