// SharedSlot: a slot holding one shared_ptr that any number of threads read
// while others replace it. A load takes no lock, allocates nothing and never
// waits for a store; stores are serialised among themselves by a mutex that
// loads never touch.
//
// How: the slot's one atomic word packs the address of the current node (the
// value's shared_ptr plus a count) in its low 48 bits and, in its high 16
// bits, the number of loads that announced themselves on that node and have
// not yet taken their own copy of the value. A load adds one to that count in
// the same atomic step that reads the address, copies the node's shared_ptr
// (one reference count increment) and then takes its announcement back. A
// store exchanges the word for a new node and moves the count it replaced
// into the old node's `pending`; each load still in progress on the old node
// finds the address changed and takes one off `pending` instead of off the
// word. Whoever brings `pending` to zero frees the old node, so it lives until
// the last of those loads has its copy. At most 65,535 loads may be in
// progress at once (one per thread at most).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "kx/assert.h"
#include "kx/mutex.h"

namespace kx {

template <class T>
class SharedSlot {
 public:
  // The slot is never empty: `initial` must not be null.
  explicit SharedSlot(std::shared_ptr<T> initial) : word_(pack(new_node(std::move(initial)))) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;
  // No load or store may be running.
  ~SharedSlot() {
    const uint64_t word = word_.load(std::memory_order_acquire);
    KX_ASSERT(count_of(word) == 0);
    delete node_of(word);
  }

  // A new reference to the current value.
  std::shared_ptr<T> load() const noexcept {
    const uint64_t word = word_.fetch_add(ONE_LOAD, std::memory_order_acquire);
    KX_ASSERT_MSG(count_of(word) != MAX_COUNT, "too many loads of a shared slot at once");
    Node* node = node_of(word);
    std::shared_ptr<T> value = node->value;
    release(node);
    return value;
  }

  // Replaces the value; loads in progress on the old one end with a copy of
  // it. The old value is released once those loads have their copies.
  void store(std::shared_ptr<T> value) {
    MutexLock lock(store_mutex_);
    swap_in(std::move(value));
  }

  // Stores `value` only when replaces(current value) holds; says whether it
  // did. The check and the store are one step among stores.
  template <class Pred>
  bool store_if(std::shared_ptr<T> value, Pred&& replaces) {
    MutexLock lock(store_mutex_);
    // Only stores retire nodes, and they wait for this mutex: the current
    // node stays alive while it is looked at.
    const Node* current = node_of(word_.load(std::memory_order_acquire));
    if (!replaces(*current->value)) return false;
    swap_in(std::move(value));
    return true;
  }

 private:
  struct Node {
    std::shared_ptr<T> value;
    // Loads in progress at the store that retired this node, minus those that
    // have since ended; zero frees the node.
    std::atomic<int64_t> pending{0};
  };

  static constexpr int COUNT_SHIFT = 48;
  static constexpr uint64_t ONE_LOAD = uint64_t{1} << COUNT_SHIFT;
  static constexpr uint64_t ADDRESS_MASK = ONE_LOAD - 1;
  static constexpr uint64_t MAX_COUNT = (uint64_t{1} << (64 - COUNT_SHIFT)) - 1;
  static_assert(std::atomic<uint64_t>::is_always_lock_free);

  static Node* new_node(std::shared_ptr<T> value) {
    KX_ASSERT_MSG(value != nullptr, "assertion failed: a shared slot holds a value");
    auto node = std::make_unique<Node>();
    node->value = std::move(value);
    return node.release();
  }
  static uint64_t pack(Node* node) {
    const auto address = reinterpret_cast<uintptr_t>(node);
    KX_ASSERT_MSG((address & ~ADDRESS_MASK) == 0, "node address beyond 48 bits");
    return static_cast<uint64_t>(address);
  }
  static Node* node_of(uint64_t word) {
    return reinterpret_cast<Node*>(static_cast<uintptr_t>(word & ADDRESS_MASK));
  }
  static uint64_t count_of(uint64_t word) { return word >> COUNT_SHIFT; }

  // Takes back one load's announcement on `node`.
  void release(Node* node) const noexcept {
    uint64_t word = word_.load(std::memory_order_relaxed);
    // While the node is current the announcement is still in the word. The
    // node cannot be freed and reused meanwhile (this load keeps it), so an
    // equal address is this node.
    while (node_of(word) == node) {
      if (word_.compare_exchange_weak(word, word - ONE_LOAD, std::memory_order_release,
                                      std::memory_order_relaxed)) {
        return;
      }
    }
    // A store moved the announcement into the node.
    if (node->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node;
  }

  void swap_in(std::shared_ptr<T> value) {
    Node* fresh = new_node(std::move(value));
    const uint64_t old = word_.exchange(pack(fresh), std::memory_order_acq_rel);
    Node* retired = node_of(old);
    const auto in_progress = static_cast<int64_t>(count_of(old));
    if (retired->pending.fetch_add(in_progress, std::memory_order_acq_rel) + in_progress == 0) {
      delete retired;
    }
  }

  mutable std::atomic<uint64_t> word_;
  Mutex store_mutex_;  // serialises stores; loads never take it
};

}  // namespace kx
