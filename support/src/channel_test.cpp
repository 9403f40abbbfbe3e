// labels: threaded
#include "kx/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kx/thread.h"

namespace kx::channel {
namespace {

TEST(ChannelTest, DeliversInOrderAndEndsWhenSendersAreGone) {
  auto [tx, rx] = bounded<std::string>(3);
  Sender<std::string> second = tx.clone();
  // spawn_named takes a copyable body: the sender moves in behind a shared pointer.
  auto first = std::make_shared<Sender<std::string>>(std::move(tx));
  std::jthread producer = spawn_named("channel-test", [first] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(first->send(std::to_string(i)).is_ok());
    first->close();
  });
  ASSERT_TRUE(second.send("last").is_ok());
  second.close();
  std::vector<std::string> got;
  while (std::optional<std::string> v = rx.recv()) got.push_back(*v);
  // Both senders are gone and the queue is drained: recv() ended.
  ASSERT_EQ(got.size(), 101u);
  std::vector<std::string> from_producer;
  for (const std::string& v : got) {
    if (v != "last") from_producer.push_back(v);
  }
  for (int i = 0; i < 100; ++i) EXPECT_EQ(from_producer[i], std::to_string(i));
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
