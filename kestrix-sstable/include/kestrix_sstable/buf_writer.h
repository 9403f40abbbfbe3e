// A write buffer in front of a byte sink: small writes are collected and
// passed on in chunks of the buffer's capacity. W is a Write held by value or
// a pointer-like owner of one (std::unique_ptr<Write>, Write*). One thread.
#pragma once

#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrix_common/io.h"

namespace kestrix_sstable {

template <class W>
class BufWriter final : public kestrix_common::Write {
 public:
  static constexpr size_t DEFAULT_CAPACITY = 8192;

  explicit BufWriter(W inner, size_t capacity = DEFAULT_CAPACITY)
      : inner_(std::move(inner)), capacity_(capacity) {
    buf_.reserve(capacity_);
  }

  kx::IoResult<size_t> write(std::span<const uint8_t> data) override {
    KX_TRY(write_all(data));
    return data.size();
  }

  kx::IoResult<void> write_all(std::span<const uint8_t> data) override {
    if (buf_.size() + data.size() > capacity_) {
      KX_TRY(flush_buf());
    }
    if (data.size() >= capacity_) {
      return kestrix_common::write_target(inner_).write_all(data);
    }
    buf_.insert(buf_.end(), data.begin(), data.end());
    return {};
  }
  using Write::write_all;

  kx::IoResult<void> flush() override {
    KX_TRY(flush_buf());
    return kestrix_common::write_target(inner_).flush();
  }

  // The wrapped writer; the caller flushes first.
  W into_inner() && { return std::move(inner_); }

 private:
  kx::IoResult<void> flush_buf() {
    if (buf_.empty()) return {};
    auto result = kestrix_common::write_target(inner_).write_all(std::span<const uint8_t>(buf_));
    buf_.clear();
    return result;
  }

  W inner_;
  size_t capacity_;
  std::vector<uint8_t> buf_;
};

}  // namespace kestrix_sstable
