/*
 * Checks the buffering writer against a test writer that records what reaches it. Each test keeps
 * a shared WriterRecord, so bytes, call counts and destruction stay visible after the inner writer
 * is gone. The cases cover the buffer limits, short inner writes, dropping without termination, a
 * failing flush and handing the inner writer back.
 */
#include "kestrix/directory/write_ptr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "kestrix/directory/test_writer_testing.h"
#include "kx/testkit/matchers.h"

namespace kestrix::directory {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using testutil::TestWriter;
using testutil::WriterRecord;

using Bytes = std::vector<uint8_t>;

Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

TEST(WritePtrTest, BuffersSmallWritesAndPassesLargeOnes) {
  auto record = std::make_shared<WriterRecord>();
  WritePtr w(std::make_unique<TestWriter>(record));
  ASSERT_THAT(w.write_all(filled(100, 1)), IsOk());
  ASSERT_THAT(w.write_all(filled(8000, 2)), IsOk());
  EXPECT_TRUE(record->bytes.empty());  // 8100 bytes fit in the buffer
  EXPECT_EQ(w.buffered_len(), 8100u);

  // 100 more do not fit: the buffer goes out first, then they are buffered.
  ASSERT_THAT(w.write_all(filled(100, 3)), IsOk());
  EXPECT_EQ(record->bytes.size(), 8100u);
  EXPECT_EQ(w.buffered_len(), 100u);

  // A write of the buffer's size or more goes straight through, after the buffer.
  ASSERT_THAT(w.write_all(filled(WritePtr::BUFFER_LEN, 4)), IsOk());
  EXPECT_EQ(record->bytes.size(), 8100u + 100u + WritePtr::BUFFER_LEN);
  EXPECT_EQ(record->write_sizes.back(), WritePtr::BUFFER_LEN);
  EXPECT_EQ(w.buffered_len(), 0u);

  ASSERT_THAT(w.write_all(filled(5, 5)), IsOk());
  ASSERT_THAT(w.flush(), IsOk());
  EXPECT_EQ(record->flushes, 1);
  EXPECT_EQ(record->bytes.size(), 8100u + 100u + WritePtr::BUFFER_LEN + 5u);
  EXPECT_EQ(record->terminations, 0);

  // terminate flushes once more before ending the inner writer, hence the second flush, and
  // destroys it while w is still in scope.
  ASSERT_THAT(w.terminate(), IsOk());
  EXPECT_EQ(record->terminations, 1);
  EXPECT_EQ(record->flushes, 2);
  EXPECT_TRUE(record->destroyed);
  EXPECT_EQ(record->bytes[0], 1);
  // Offsets 0 to 99 hold 1 and 100 to 8099 hold 2, so 8100 is the first byte of the third write.
  EXPECT_EQ(record->bytes[8100], 3);
  EXPECT_EQ(record->bytes.back(), 5);
}

TEST(WritePtrTest, PartialInnerWritesStillDeliverEverything) {
  auto record = std::make_shared<WriterRecord>();
  auto inner = std::make_unique<TestWriter>(record);
  inner->max_per_call = 7;
  WritePtr w(std::move(inner));
  Bytes data(20000);
  // Multiplying by 31 and keeping the low byte makes neighbours differ, as in 248 and 23 at
  // offsets 8 and 9, so lost or swapped chunks show in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  ASSERT_THAT(w.write_all(std::span<const uint8_t>(data).subspan(0, 3000)), IsOk());
  // 17000 bytes do not fit behind the 3000, so the buffer is drained through many short writes
  // before the rest goes straight to the inner write_all.
  ASSERT_THAT(w.write_all(std::span<const uint8_t>(data).subspan(3000)), IsOk());
  ASSERT_THAT(w.terminate(), IsOk());
  EXPECT_EQ(record->bytes, data);
}

TEST(WritePtrTest, DroppedUnterminatedWritesBufferButDoesNotTerminate) {
  auto record = std::make_shared<WriterRecord>();
  {
    WritePtr w(std::make_unique<TestWriter>(record));
    ASSERT_THAT(w.write_all(filled(10, 9)), IsOk());
  }
  EXPECT_EQ(record->bytes, filled(10, 9));
  EXPECT_EQ(record->terminations, 0);
  EXPECT_TRUE(record->destroyed);
}

TEST(WritePtrTest, FailedFlushFailsTerminationWithoutTerminatingInner) {
  auto record = std::make_shared<WriterRecord>();
  auto inner = std::make_unique<TestWriter>(record);
  inner->fail_at = 4;
  WritePtr w(std::move(inner));
  // This only fills the buffer, so the inner writer's error first appears at terminate.
  ASSERT_THAT(w.write_all(filled(10, 1)), IsOk());
  EXPECT_THAT(w.terminate(), IsErrWithText("disk full"));
  EXPECT_EQ(record->terminations, 0);
  EXPECT_TRUE(record->destroyed);
}

TEST(WritePtrTest, IntoInnerHandsOverTheWriter) {
  auto record = std::make_shared<WriterRecord>();
  WritePtr w(std::make_unique<TestWriter>(record));
  auto inner = std::move(w).into_inner();
  ASSERT_NE(inner, nullptr);
  EXPECT_FALSE(record->destroyed);
  ASSERT_THAT(inner->write_all(std::string_view("x")), IsOk());
  EXPECT_EQ(record->bytes, Bytes{'x'});
}

TEST(WritePtrDeathTest, IntoInnerWithBufferedBytesIsABug) {
  auto record = std::make_shared<WriterRecord>();
  WritePtr w(std::make_unique<TestWriter>(record));
  ASSERT_THAT(w.write_all(std::string_view("x")), IsOk());
  // The move happens in the child process of the death test; here w keeps its writer, and its
  // destructor still delivers the byte.
  EXPECT_DEATH((void)std::move(w).into_inner(), "buffer should be empty");
}

}  // namespace
}  // namespace kestrix::directory
