/*
 * Gathers small writes in memory and forwards them to an inner writer in larger pieces, keeping
 * the byte order. Writes append to buf_ until the next one would exceed BUFFER_LEN; flush_buf then
 * empties it, and input of BUFFER_LEN or more bypasses it. A non-null inner_ marks the writer as
 * open: termination, a move or into_inner clears it, and later writes, flushes or terminations hit
 * an assertion.
 */
#include "kestrix/directory/write_ptr.h"

#include "kx/assert.h"

namespace kestrix::directory {

WritePtr::WritePtr(std::unique_ptr<kestrix_common::TerminatingWrite> inner)
    : inner_(std::move(inner)) {
  KX_ASSERT(inner_ != nullptr);
  buf_.reserve(BUFFER_LEN);
}

WritePtr::~WritePtr() {
  if (inner_ != nullptr) {
    // Dropped without termination: what was buffered still reaches the inner
    // writer, which is then closed without its durability step.
    (void)flush_buf();
  }
}

WritePtr& WritePtr::operator=(WritePtr&& other) noexcept {
  if (this != &other) {
    // The old inner writer gets its buffered bytes before it is replaced and destroyed.
    if (inner_ != nullptr) (void)flush_buf();
    buf_ = std::move(other.buf_);
    inner_ = std::move(other.inner_);
  }
  return *this;
}

kx::IoResult<void> WritePtr::flush_buf() {
  size_t written = 0;
  kx::IoResult<void> outcome;
  while (written < buf_.size()) {
    auto r = inner_->write(std::span<const uint8_t>(buf_).subspan(written));
    if (r.is_err()) {
      if (r.error().kind() == kx::IoErrorKind::Interrupted) continue;
      outcome = kx::Err(std::move(r).error());
      break;
    }
    if (r.value() == 0) {
      outcome =
          kx::Err(kx::IoError(kx::IoErrorKind::WriteZero, "failed to write the buffered data"));
      break;
    }
    written += r.value();
  }
  // Only the accepted prefix goes, also after an error: if 4 of 10 bytes were taken, 6 stay for a
  // later flush.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(written));
  return outcome;
}

kx::IoResult<size_t> WritePtr::write(std::span<const uint8_t> buf) {
  KX_ASSERT_MSG(inner_ != nullptr, "write after termination");
  if (buf_.size() + buf.size() > BUFFER_LEN) KX_TRY(flush_buf());
  // buf_ is empty here, since any buffered byte plus BUFFER_LEN exceeds the limit and forced a
  // flush above. The inner writer may take less than buf, and its count is returned.
  if (buf.size() >= BUFFER_LEN) return inner_->write(buf);
  buf_.insert(buf_.end(), buf.begin(), buf.end());
  return buf.size();
}

kx::IoResult<void> WritePtr::write_all(std::span<const uint8_t> buf) {
  KX_ASSERT_MSG(inner_ != nullptr, "write after termination");
  if (buf_.size() + buf.size() > BUFFER_LEN) KX_TRY(flush_buf());
  if (buf.size() >= BUFFER_LEN) return inner_->write_all(buf);
  buf_.insert(buf_.end(), buf.begin(), buf.end());
  return {};
}

kx::IoResult<void> WritePtr::flush() {
  KX_ASSERT_MSG(inner_ != nullptr, "flush after termination");
  KX_TRY(flush_buf());
  return inner_->flush();
}

kx::IoResult<void> WritePtr::terminate_ref() {
  KX_ASSERT_MSG(inner_ != nullptr, "terminated twice");
  std::unique_ptr<kestrix_common::TerminatingWrite> inner;
  auto flushed = flush();
  // Past this point the writer is finished either way; its destructor must
  // not write the buffer again.
  buf_.clear();
  // Moved to a local so that the inner writer is destroyed on return, even when a failed flush
  // skips its terminate_ref.
  inner = std::move(inner_);
  KX_TRY(std::move(flushed));
  return inner->terminate_ref();
}

std::unique_ptr<kestrix_common::TerminatingWrite> WritePtr::into_inner() && {
  KX_ASSERT_MSG(buf_.empty(), "buffer should be empty");
  return std::move(inner_);
}

}  // namespace kestrix::directory
