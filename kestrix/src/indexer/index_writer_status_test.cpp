// labels: threaded
#include "kestrix/indexer/index_writer_status.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kx/thread.h"

namespace kestrix::indexer {
namespace {

OperationBatch batch_of(Opstamp opstamp) {
  OperationBatch batch;
  batch.push_back(AddOperation{opstamp, {}});
  return batch;
}

TEST(OperationBatchTest, HoldsFourOperationsInline) {
  OperationBatch batch;
  for (Opstamp s = 0; s < 4; ++s) batch.push_back(AddOperation{s, {}});
  const auto* begin = reinterpret_cast<const char*>(&batch);
  const auto* data = reinterpret_cast<const char*>(batch.data());
  EXPECT_GE(data, begin);
  EXPECT_LT(data, begin + sizeof(batch));
  batch.push_back(AddOperation{4, {}});  // the fifth goes to the heap
  EXPECT_EQ(batch.size(), 5u);
  EXPECT_EQ(batch[4].opstamp, 4u);
}

TEST(WriterStatusTest, ADefusedBombLeavesTheStatusAlive) {
  auto [sender, receiver] = kx::channel::bounded<OperationBatch>(OPERATION_QUEUE_CAPACITY);
  const WriterStatus status(std::move(receiver));
  {
    IndexWriterBomb bomb = status.create_bomb();
    IndexWriterBomb moved = std::move(bomb);  // the moved-from guard is empty
    moved.defuse();
  }
  EXPECT_TRUE(status.is_alive());
  std::optional<OperationReceiver> own = status.operation_receiver();
  ASSERT_TRUE(own.has_value());
  ASSERT_TRUE(sender.send(batch_of(7)).is_ok());
  auto received = own->recv();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ((*received)[0].opstamp, 7u);
}

// Indexing threads take receivers and bombs; one of them fails. The status is
// killed, no new thread gets a receiver, and once the threads' own ends are
// gone the queue refuses sends, so add_document cannot wait for ever.
TEST(WriterStatusTest, AThreadEndingArmedKillsTheStatusAndClosesTheQueue) {
  auto [sender, receiver] = kx::channel::bounded<OperationBatch>(OPERATION_QUEUE_CAPACITY);
  const WriterStatus status(std::move(receiver));
  constexpr int THREADS = 3;
  std::vector<int> taken(THREADS, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      std::optional<OperationReceiver> own = status.operation_receiver();
      ASSERT_TRUE(own.has_value());
      threads.push_back(
          kx::spawn_named("thrd-kestrix-index" + std::to_string(t),
                          [&taken, t, own = std::make_shared<OperationReceiver>(std::move(*own)),
                           bomb = std::make_shared<IndexWriterBomb>(status.create_bomb())] {
                            while (std::optional<OperationBatch> batch = own->recv()) {
                              ++taken[t];
                              // The thread that takes opstamp 0 fails: it ends armed.
                              if ((*batch)[0].opstamp == 0) return;
                            }
                            bomb->defuse();
                          }));
    }
    for (Opstamp s = 1; s <= 30; ++s) ASSERT_TRUE(sender.send(batch_of(s)).is_ok());
    ASSERT_TRUE(sender.send(batch_of(0)).is_ok());
    // The failing thread kills the status; the others drain until the sender
    // closes.
    OperationSender closing = std::move(sender);
    closing.close();
  }
  EXPECT_FALSE(status.is_alive());
  EXPECT_FALSE(status.operation_receiver().has_value());
  int total = 0;
  for (int n : taken) total += n;
  EXPECT_EQ(total, 31);
}

TEST(WriterStatusTest, AKilledStatusWithoutThreadsRefusesSends) {
  auto [sender, receiver] = kx::channel::bounded<OperationBatch>(2);
  const WriterStatus status(std::move(receiver));
  ASSERT_TRUE(sender.send(batch_of(1)).is_ok());
  { IndexWriterBomb bomb = status.create_bomb(); }  // a thread that failed to start
  EXPECT_FALSE(status.is_alive());
  EXPECT_FALSE(status.operation_receiver().has_value());
  EXPECT_TRUE(sender.send(batch_of(2)).is_err());
}

}  // namespace
}  // namespace kestrix::indexer
