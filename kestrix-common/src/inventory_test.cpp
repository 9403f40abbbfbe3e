// labels: threaded
#include "kestrix_common/inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kx/thread.h"

namespace kestrix_common {
namespace {

std::vector<int> values(const std::vector<TrackedObject<int>>& list) {
  std::vector<int> out;
  for (const TrackedObject<int>& object : list) out.push_back(*object);
  return out;
}

TEST(InventoryTest, ListsAnObjectExactlyWhileAHandleExists) {
  Inventory<int> inventory;
  std::optional<TrackedObject<int>> one = inventory.track(1);
  std::optional<TrackedObject<int>> two = inventory.track(2);
  std::optional<TrackedObject<int>> copy = one;
  EXPECT_THAT(values(inventory.list()), ::testing::ElementsAre(1, 2));
  one.reset();
  EXPECT_THAT(values(inventory.list()), ::testing::ElementsAre(1, 2));
  copy.reset();
  EXPECT_THAT(values(inventory.list()), ::testing::ElementsAre(2));
  // A handle taken from a list keeps the object listed on its own.
  std::vector<TrackedObject<int>> listed = inventory.list();
  two.reset();
  EXPECT_THAT(values(inventory.list()), ::testing::ElementsAre(2));
  listed.clear();
  EXPECT_TRUE(inventory.list().empty());
}

TEST(InventoryTest, MappedObjectsJoinTheSameInventory) {
  Inventory<int> inventory;
  const Inventory<int> copy = inventory;
  const TrackedObject<int> three = inventory.track(3);
  const TrackedObject<int> four = three.map([](int v) { return v + 1; });
  EXPECT_FALSE(four.same_object(three));
  EXPECT_THAT(values(copy.list()), ::testing::ElementsAre(3, 4));
  EXPECT_TRUE(Inventory<int>().list().empty());
}

TEST(InventoryTest, OutlivesNothingItLists) {
  std::optional<TrackedObject<std::string>> object;
  {
    Inventory<std::string> inventory;
    object = inventory.track("kept");
  }
  EXPECT_EQ(**object, "kept");
  object.reset();
}

// Threads drop their handles, some of them last ones, while another thread
// lists; once every handle is gone nothing is listed. A last handle dropped
// under the inventory's mutex would deadlock here.
TEST(InventoryTest, HandlesDroppedOnManyThreadsWhileListing) {
  constexpr int THREADS = 6;
  constexpr int PER_THREAD = 2000;
  Inventory<int> inventory;
  std::vector<std::vector<TrackedObject<int>>> handles(THREADS);
  for (int t = 0; t < THREADS; ++t) {
    for (int i = 0; i < PER_THREAD; ++i) handles[t].push_back(inventory.track(t * PER_THREAD + i));
  }
  std::atomic<int> done{0};
  {
    std::jthread lister = kx::spawn_named("inventory-lister", [&] {
      while (done.load() < THREADS) {
        EXPECT_LE(inventory.list().size(), static_cast<size_t>(THREADS * PER_THREAD));
      }
    });
    std::vector<std::jthread> droppers;
    for (int t = 0; t < THREADS; ++t) {
      droppers.push_back(kx::spawn_named("inventory-dropper-" + std::to_string(t), [&, t] {
        // Half the handles go one by one, the rest at once.
        for (int i = 0; i < PER_THREAD / 2; ++i) handles[t].pop_back();
        handles[t].clear();
        ++done;
      }));
    }
  }
  EXPECT_TRUE(inventory.list().empty());
}

}  // namespace
}  // namespace kestrix_common
