// labels: threaded
#include "kx/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "kx/thread.h"

namespace kx::channel {
namespace {

TEST(ChannelTest, DeliversInOrderAndEndsWhenSendersAreGone) {
  auto [tx, rx] = bounded<std::string>(3);
  // spawn_named takes a copyable body: each sender moves in behind a shared pointer.
  auto a = std::make_shared<Sender<std::string>>(tx.clone());
  auto b = std::make_shared<Sender<std::string>>(std::move(tx));
  auto produce = [](std::shared_ptr<Sender<std::string>> sender, std::string prefix) {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(sender->send(prefix + std::to_string(i)).is_ok());
    sender->close();
  };
  std::jthread first = spawn_named("channel-test", [=] { produce(a, "a"); });
  std::jthread second = spawn_named("channel-test", [=] { produce(b, "b"); });
  std::vector<std::string> from_a;
  std::vector<std::string> from_b;
  while (std::optional<std::string> v = rx.recv())
    (v->front() == 'a' ? from_a : from_b).push_back(*v);
  // Both senders are gone and the queue is drained: recv() ended.
  ASSERT_EQ(from_a.size(), 100u);
  ASSERT_EQ(from_b.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(from_a[i], "a" + std::to_string(i));
    EXPECT_EQ(from_b[i], "b" + std::to_string(i));
  }
}

TEST(ChannelTest, SendWaitsWhileFull) {
  auto [tx, rx] = bounded<int>(3);
  std::atomic<int> sent = 0;
  auto sender = std::make_shared<Sender<int>>(std::move(tx));
  std::jthread producer = spawn_named("channel-test", [&sent, sender] {
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(sender->send(i).is_ok());
      sent.fetch_add(1);
    }
    sender->close();
  });
  while (rx.len() < 3) std::this_thread::yield();
  // Nothing was received: the fourth send cannot have returned.
  EXPECT_LE(sent.load(), 3);
  EXPECT_EQ(rx.len(), 3u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(rx.recv(), std::optional<int>(i));
  EXPECT_EQ(rx.recv(), std::nullopt);
}

// Taking several values at once from a full channel delivers every value
// once, in order, never more than asked for, and wakes the sender waiting for
// room; once the senders are gone and the queue is drained it takes none.
TEST(ChannelTest, RecvUpToTakesQueuedValuesInOrderAndWakesTheSender) {
  for (const size_t max : {size_t{1}, size_t{3}, size_t{4}, size_t{10}}) {
    SCOPED_TRACE("up to " + std::to_string(max));
    auto [tx, rx] = bounded<int>(4);
    auto sender = std::make_shared<Sender<int>>(std::move(tx));
    std::jthread producer = spawn_named("channel-test", [sender] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(sender->send(i).is_ok());
      sender->close();
    });
    while (rx.len() < 4) std::this_thread::yield();
    std::vector<int> got;
    while (true) {
      const size_t before = got.size();
      const size_t taken = rx.recv_up_to(max, got);
      ASSERT_EQ(got.size(), before + taken);
      ASSERT_LE(taken, std::min<size_t>(max, 4));
      if (taken == 0) break;
    }
    std::vector<int> expected(1000);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(rx.recv_up_to(max, got), 0u);
  }
  auto [tx, rx] = bounded<int>(2);
  std::vector<int> got;
  ASSERT_TRUE(tx.send(1).is_ok());
  EXPECT_EQ(rx.recv_up_to(0, got), 0u);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(rx.recv_up_to(5, got), 1u);
  EXPECT_EQ(got, std::vector<int>{1});
}

TEST(ChannelTest, SendFailsOnceTheReceiverIsGoneAndQueuedValuesAreDestroyed) {
  auto [tx, rx] = bounded<std::shared_ptr<int>>(2);
  auto value = std::make_shared<int>(7);
  ASSERT_TRUE(tx.send(value).is_ok());
  EXPECT_EQ(value.use_count(), 2);
  rx.close();
  EXPECT_EQ(value.use_count(), 1);
  Result<void, std::shared_ptr<int>> refused = tx.send(value);
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error(), value);
}

TEST(ChannelTest, ClosingTheReceiverWakesABlockedSender) {
  auto [tx, rx] = bounded<int>(1);
  ASSERT_TRUE(tx.send(1).is_ok());
  std::atomic<bool> refused = false;
  auto sender = std::make_shared<Sender<int>>(std::move(tx));
  std::jthread producer =
      spawn_named("channel-test", [&refused, sender] { refused = sender->send(2).is_err(); });
  rx.close();
  producer.join();
  EXPECT_TRUE(refused.load());
}

}  // namespace
}  // namespace kx::channel
