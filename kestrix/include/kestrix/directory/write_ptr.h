// WritePtr: the writer that Directory::open_write hands out, an 8192-byte
// buffer in front of an owned TerminatingWrite. The file is complete only once
// terminate() has run; a WritePtr dropped unterminated still writes out its
// buffer (ignoring errors) but skips the inner writer's termination.
// Used by one thread at a time; may move between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kestrix_common/io.h"
#include "kx/io_error.h"

namespace kestrix::directory {

class WritePtr final : public kestrix_common::TerminatingWrite {
 public:
  static constexpr size_t BUFFER_LEN = 8192;

  explicit WritePtr(std::unique_ptr<kestrix_common::TerminatingWrite> inner);
  ~WritePtr() override;
  WritePtr(WritePtr&&) noexcept = default;
  WritePtr& operator=(WritePtr&& other) noexcept;
  WritePtr(const WritePtr&) = delete;
  WritePtr& operator=(const WritePtr&) = delete;

  // Buffers the bytes; writes the buffer out first when they do not fit, and
  // passes writes of BUFFER_LEN bytes or more straight to the inner writer.
  kx::IoResult<size_t> write(std::span<const uint8_t> buf) override;
  kx::IoResult<void> write_all(std::span<const uint8_t> buf) override;
  using Write::write_all;
  // Writes the buffer out and flushes the inner writer.
  kx::IoResult<void> flush() override;
  // flush(), then the inner writer's terminate_ref(); the inner writer is
  // released afterwards, whatever the outcome. Writing after it is a bug.
  kx::IoResult<void> terminate_ref() override;
  kx::IoResult<void> terminate() { return terminate_ref(); }

  // The inner writer, for a wrapper that takes it over. The buffer must be
  // empty (nothing written yet): anything else is a broken invariant.
  std::unique_ptr<kestrix_common::TerminatingWrite> into_inner() &&;

  size_t buffered_len() const { return buf_.size(); }

 private:
  kx::IoResult<void> flush_buf();

  std::vector<uint8_t> buf_;
  std::unique_ptr<kestrix_common::TerminatingWrite> inner_;
};

}  // namespace kestrix::directory
