/*
 * Drives write_all() through a sink that takes small chunks and fails at chosen calls, then checks
 * that CountingWriter reaches its target through a raw pointer, a unique_ptr and a value.
 */
#include "kestrix_common/io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "kx/testkit/matchers.h"

namespace kestrix_common {
namespace {

using Bytes = std::vector<uint8_t>;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;

// Takes at most `chunk` bytes a call and answers the calls listed in
// `failures` (counted from 0) with the given error instead.
class ScriptedSink final : public Write {
 public:
  ScriptedSink(size_t chunk, std::vector<std::pair<size_t, kx::IoError>> failures)
      : chunk_(chunk), failures_(std::move(failures)) {}

  kx::IoResult<size_t> write(std::span<const uint8_t> buf) override {
    // The counter moves on failed calls too, so the indexes in `failures_` count attempts, not
    // successful writes.
    const size_t call = calls_++;
    for (const auto& [at, error] : failures_) {
      if (at == call) return kx::Err(error);
    }
    const size_t n = std::min(chunk_, buf.size());
    written_.insert(written_.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    return n;
  }
  kx::IoResult<void> flush() override { return {}; }

  const Bytes& written() const { return written_; }
  size_t calls() const { return calls_; }

 private:
  size_t chunk_;
  std::vector<std::pair<size_t, kx::IoError>> failures_;
  Bytes written_;
  size_t calls_ = 0;
};

TEST(WriteTest, WriteAllRetriesAWriteInterruptedBySignal) {
  const Bytes data = {1, 2, 3, 4, 5, 6, 7};
  // Interrupted on the first call, and again in the middle.
  ScriptedSink sink(3, {{0, kx::IoError::from_errno(EINTR)}, {2, kx::IoError::from_errno(EINTR)}});
  ASSERT_THAT(sink.write_all(std::span<const uint8_t>(data)), IsOk());
  EXPECT_EQ(sink.written(), data);
  // Calls 0 and 2 are interrupted; calls 1, 3 and 4 write 3, 3 and 1 bytes.
  EXPECT_EQ(sink.calls(), 5u);
}

TEST(WriteTest, WriteAllStopsOnOtherErrorsAndOnZeroWrites) {
  const Bytes data = {1, 2, 3, 4};
  ScriptedSink failing(2, {{1, kx::IoError(kx::IoErrorKind::StorageFull, "disk full")}});
  EXPECT_THAT(failing.write_all(std::span<const uint8_t>(data)), IsErrWithText("disk full"));
  // Call 0 wrote two bytes before call 1 failed, and they stay written.
  EXPECT_EQ(failing.written(), (Bytes{1, 2}));

  // A chunk of 0 makes each write succeed with 0 bytes, which write_all() has to turn into an
  // error instead of trying again.
  ScriptedSink stuck(0, {});
  auto r = stuck.write_all(std::span<const uint8_t>(data));
  EXPECT_THAT(r, IsErrWithText("failed to write whole buffer"));
  EXPECT_EQ(r.error().kind(), kx::IoErrorKind::WriteZero);
}

TEST(WriteTest, CountingWriterReachesItsTargetThroughEveryHolder) {
  const Bytes data = {9, 8, 7};
  // The three writers append to this one vector, so its final content shows their calls in order.
  Bytes out;
  VecWriter vec(out);
  CountingWriter<Write*> by_pointer(&vec);
  ASSERT_THAT(by_pointer.write_all(std::span<const uint8_t>(data)), IsOk());
  CountingWriter<std::unique_ptr<Write>> by_owner(std::make_unique<VecWriter>(out));
  ASSERT_THAT(by_owner.write_all(std::span<const uint8_t>(data)), IsOk());
  CountingWriter<VecWriter> by_value{VecWriter(out)};
  ASSERT_THAT(by_value.write_all(std::string_view("ab")), IsOk());
  // Each counter sees just its own writes: 3 + 3 + 2 bytes.
  EXPECT_EQ(by_pointer.written_bytes() + by_owner.written_bytes() + by_value.written_bytes(), 8u);
  EXPECT_EQ(out, (Bytes{9, 8, 7, 9, 8, 7, 'a', 'b'}));
}

}  // namespace
}  // namespace kestrix_common
