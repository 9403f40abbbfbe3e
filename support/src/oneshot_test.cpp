// labels: threaded
#include "kx/oneshot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "kx/testkit/matchers.h"

namespace kx::oneshot {
namespace {

using testkit::IsErrWithText;
using testkit::IsOkAndEq;

TEST(OneshotTest, DeliversOneValueAcrossThreads) {
  auto [sender, receiver] = channel<std::string>();
  // The sender is moved into the lambda, which is mutable because send() consumes it. The main
  // thread may reach recv() before or after the send; both orders must give the value.
  std::jthread producer(
      [s = std::move(sender)]() mutable { EXPECT_TRUE(std::move(s).send("done").is_ok()); });
  EXPECT_THAT(std::move(receiver).recv(), IsOkAndEq(std::string("done")));
}

TEST(OneshotTest, ValueSentBeforeTheWaitIsKept) {
  auto [sender, receiver] = channel<std::unique_ptr<int>>();
  ASSERT_TRUE(std::move(sender).send(std::make_unique<int>(7)).is_ok());
  // The send has already finished on this same thread, so the value must have been stored in the
  // channel. The unique_ptr also shows that the value is moved all the way, never copied.
  auto got = std::move(receiver).recv();
  ASSERT_TRUE(got.is_ok());
  EXPECT_EQ(*got.value(), 7);
}

TEST(OneshotTest, ReceiverLearnsThatTheSenderWentAway) {
  auto [sender, receiver] = channel<int>();
  // The producer ends without sending, while the receiver may already wait.
  std::jthread producer([s = std::move(sender)]() mutable { Sender<int> gone = std::move(s); });
  // `gone` is destroyed when the lambda ends, which must turn the wait into an error instead of
  // leaving it blocked.
  EXPECT_THAT(std::move(receiver).recv(),
              IsErrWithText("the sending end was dropped without sending"));

  auto [moved_from, receiver2] = channel<int>();
  Sender<int> replacement = std::move(moved_from);  // moving the sender does not close it
  ASSERT_TRUE(std::move(replacement).send(3).is_ok());
  EXPECT_THAT(std::move(receiver2).recv(), IsOkAndEq(3));
}

TEST(OneshotTest, SenderLearnsThatTheReceiverWentAway) {
  auto [sender, receiver] = channel<int>();
  EXPECT_FALSE(sender.is_closed());
  { Receiver<int> gone = std::move(receiver); }
  // The receiver was destroyed at the end of the block above, and the sender can see this without
  // sending.
  EXPECT_TRUE(sender.is_closed());
  auto returned = std::move(sender).send(5);
  ASSERT_TRUE(returned.is_err());
  EXPECT_EQ(returned.error(), 5);  // the value comes back
}

}  // namespace
}  // namespace kx::oneshot
