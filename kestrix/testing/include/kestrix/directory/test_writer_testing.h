// A terminating writer for tests of the writers stacked on it: records what
// reaches it, can accept only a few bytes per call, and can fail from a given
// byte on. Shares its record with the test, which keeps a pointer to it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kestrix_common/io.h"

namespace kestrix::directory::testutil {

struct WriterRecord {
  std::vector<uint8_t> bytes;
  std::vector<size_t> write_sizes;  // bytes offered per write call
  int flushes = 0;
  int terminations = 0;
  bool destroyed = false;
};

class TestWriter final : public kestrix_common::TerminatingWrite {
 public:
  explicit TestWriter(std::shared_ptr<WriterRecord> record) : record_(std::move(record)) {}
  ~TestWriter() override { record_->destroyed = true; }

  // At most this many bytes per write call.
  size_t max_per_call = SIZE_MAX;
  // Writes fail once this many bytes have been accepted.
  std::optional<size_t> fail_at;

  kx::IoResult<size_t> write(std::span<const uint8_t> buf) override {
    record_->write_sizes.push_back(buf.size());
    if (fail_at.has_value() && record_->bytes.size() >= *fail_at) {
      return kx::Err(kx::IoError(kx::IoErrorKind::StorageFull, "disk full"));
    }
    size_t n = std::min(buf.size(), max_per_call);
    if (fail_at.has_value()) n = std::min(n, *fail_at - record_->bytes.size());
    record_->bytes.insert(record_->bytes.end(), buf.begin(), buf.begin() + n);
    return n;
  }
  kx::IoResult<void> flush() override {
    ++record_->flushes;
    return {};
  }
  kx::IoResult<void> terminate_ref() override {
    ++record_->terminations;
    return {};
  }

 private:
  std::shared_ptr<WriterRecord> record_;
};

}  // namespace kestrix::directory::testutil
