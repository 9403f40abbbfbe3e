// labels: threaded
#include "kx/shared_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "kx/thread.h"

namespace kx {
namespace {

// Counts live values, and marks a destroyed one so a use after free shows.
struct Value {
  // Written when the object is built and cleared by the destructor, so a loader can tell a live
  // value from a destroyed one by comparing magic with it.
  static constexpr uint64_t ALIVE = 0xA11FEA11FEA11FEull;
  explicit Value(uint64_t i, std::atomic<int64_t>& n) : id(i), live(n) { live.fetch_add(1); }
  ~Value() {
    magic = 0;
    live.fetch_sub(1);
  }
  uint64_t id;
  uint64_t magic = ALIVE;
  std::atomic<int64_t>& live;
};

TEST(SharedSlotTest, LoadsSeeTheLastStoreAndKeepOldValues) {
  std::atomic<int64_t> live{0};
  {
    SharedSlot<const Value> slot(std::make_shared<const Value>(0, live));
    std::shared_ptr<const Value> held = slot.load();
    // held shares ownership of value 0, so replacing it in the slot leaves two values alive: 0
    // through held and 1 through the slot. Resetting held then destroys 0 and brings the count
    // down to 1.
    slot.store(std::make_shared<const Value>(1, live));
    EXPECT_EQ(held->id, 0u);
    EXPECT_EQ(slot.load()->id, 1u);
    EXPECT_EQ(live.load(), 2);
    held.reset();
    EXPECT_EQ(live.load(), 1);

    // The predicate sees the value now in the slot, whose id is 1. Here 1 < 1 is false, so the
    // store is refused and candidate 2 is freed. For candidate 3 the test is 1 < 3, so it goes in
    // and value 1 is dropped, which keeps live at 1.
    EXPECT_FALSE(slot.store_if(std::make_shared<const Value>(2, live),
                               [](const Value& current) { return current.id < 1; }));
    EXPECT_EQ(slot.load()->id, 1u);
    EXPECT_TRUE(slot.store_if(std::make_shared<const Value>(3, live),
                              [](const Value& current) { return current.id < 3; }));
    EXPECT_EQ(slot.load()->id, 3u);
    EXPECT_EQ(live.load(), 1);
    EXPECT_EQ(slot.load().use_count(), 2);  // the slot's and this one
  }
  EXPECT_EQ(live.load(), 0);
}

TEST(SharedSlotTest, ConcurrentLoadsAndStoresFreeEveryValueOnce) {
  std::atomic<int64_t> live{0};
  constexpr int LOADERS = 6;
  constexpr int STORERS = 2;
  constexpr int STORES = 3000;
  {
    SharedSlot<const Value> slot(std::make_shared<const Value>(0, live));
    std::atomic<int> storers_left{STORERS};
    std::atomic<uint64_t> bad{0};
    // Declared after the slot and the counters that the threads use by reference, so the threads
    // are joined before any of those is destroyed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < LOADERS; ++t) {
      threads.push_back(spawn_named("loader", [&] {
        std::vector<std::shared_ptr<const Value>> kept;
        while (storers_left.load() > 0) {
          std::shared_ptr<const Value> v = slot.load();
          if (v->magic != Value::ALIVE) bad.fetch_add(1);
          // Keeping up to 64 loaded values makes them outlive their replacement in the slot.
          // Clearing the list drops them on a loader thread, so the last reference can go on
          // either side.
          if (kept.size() < 64)
            kept.push_back(std::move(v));
          else
            kept.clear();
        }
      }));
    }
    for (int t = 0; t < STORERS; ++t) {
      threads.push_back(spawn_named("storer", [&, t] {
        for (int i = 1; i <= STORES; ++i) {
          // The storers' ids do not overlap: thread 0 makes 1 to 3000 and thread 1 makes 3001 to
          // 6000.
          slot.store(std::make_shared<const Value>(static_cast<uint64_t>(t * STORES + i), live));
        }
        storers_left.fetch_sub(1);
      }));
    }
    // Destroying a jthread joins it, and each loader's kept list goes when its function returns.
    // The counts below are therefore read when no thread holds a value any more.
    threads.clear();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(live.load(), 1);  // only the slot's value is left
  }
  EXPECT_EQ(live.load(), 0);
}

}  // namespace
}  // namespace kx
