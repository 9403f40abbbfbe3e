// labels: threaded
#include "kestrix/future_result.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "kx/testkit/matchers.h"

namespace kestrix {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;

TEST(FutureResultTest, WaitReturnsWhatTheProducerSent) {
  auto [result, sender] = FutureResult<int>::create("the segment updater stopped");
  // Sending consumes the sender, so it is moved into the lambda, which must be mutable to move it
  // on.
  std::jthread producer([s = std::move(sender)]() mutable {
    EXPECT_TRUE(std::move(s).send(KestrixResult<int>(42)).is_ok());
  });
  // The wait may begin before or after the send; both orders must give 42.
  EXPECT_THAT(std::move(result).wait(), IsOkAndEq(42));

  // An error sent by the producer arrives unchanged.
  auto [failing, failing_sender] = FutureResult<void>::create("unused");
  std::jthread failing_producer([s = std::move(failing_sender)]() mutable {
    EXPECT_TRUE(std::move(s)
                    .send(kx::Err(KestrixError(KestrixError::InvalidArgument{"bad opstamp"})))
                    .is_ok());
  });
  EXPECT_THAT(std::move(failing).wait(),
              IsErrWithText("An invalid argument was passed: 'bad opstamp'"));
}

TEST(FutureResultTest, ProducerGoneWithoutSendingIsSystemError) {
  auto [result, sender] = FutureResult<void>::create("Failed to run the watch callbacks");
  // The producing thread ends and drops its sender without a word.
  std::jthread producer(
      [s = std::move(sender)]() mutable { FutureResult<void>::Sender gone = std::move(s); });
  auto outcome = std::move(result).wait();
  // The text passed to create surfaces only here, when the sender goes away with nothing sent.
  EXPECT_THAT(outcome, IsErrWithText("System error.'Failed to run the watch callbacks'"));
  // Stops the test before error() is called on a result that holds none.
  ASSERT_TRUE(outcome.is_err());
  EXPECT_TRUE(outcome.error().is<KestrixError::SystemError>());
}

TEST(FutureResultTest, FailedBeforeStartReturnsItsError) {
  // No sender and no thread exist here, so the wait must finish from the stored error alone.
  auto result = FutureResult<int>::from_error(KestrixError(KestrixError::Poisoned{}));
  EXPECT_THAT(std::move(result).wait(),
              IsErrWithText("A thread holding the locked panicked and poisoned the lock"));
  auto [ready, sender] = FutureResult<void>::create("unused");
  // The send completes before the wait starts, on the same thread, so the value has to be kept
  // until it is asked for.
  ASSERT_TRUE(std::move(sender).send(KestrixResult<void>()).is_ok());
  EXPECT_THAT(std::move(ready).wait(), IsOk());
}

}  // namespace
}  // namespace kestrix
