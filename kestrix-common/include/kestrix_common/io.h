// Byte sinks: the Write interface every file is written through, writers that
// must be finished explicitly (TerminatingWrite), a writer that counts what it
// passes on (CountingWriter) and one that appends to a byte vector (VecWriter).
// A writer is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kestrix_common/byte_order.h"
#include "kx/io_error.h"

namespace kestrix_common {

// The Write that W designates, whether W holds it by value or points to it
// (a raw pointer or an owner such as std::unique_ptr<Write>).
template <class W>
auto& write_target(W& w) {
  if constexpr (std::is_pointer_v<W> || requires(W & p) {
                  *p;
                  p.get();
                }) {
    return *w;
  } else {
    return w;
  }
}

// Bytes are read from a span that the reader advances past what it consumed.
using ByteReader = std::span<const uint8_t>;

class Write {
 public:
  virtual ~Write() = default;
  // Writes some of the bytes (at least one unless buf is empty) and says how many.
  virtual kx::IoResult<size_t> write(std::span<const uint8_t> buf) = 0;
  virtual kx::IoResult<void> flush() = 0;
  // Writes every byte, calling write() until done; a write interrupted by a
  // signal (kind Interrupted) is tried again, a write of 0 bytes fails with
  // kind WriteZero.
  virtual kx::IoResult<void> write_all(std::span<const uint8_t> buf);
  kx::IoResult<void> write_all(std::string_view text) { return write_all(as_bytes(text)); }
};

// A writer whose data is complete only once terminate_ref() has run.
class TerminatingWrite : public Write {
 public:
  virtual kx::IoResult<void> terminate_ref() = 0;
};

// Calls terminate_ref() once and destroys the writer, whatever the outcome.
inline kx::IoResult<void> terminate(std::unique_ptr<TerminatingWrite> writer) {
  return writer->terminate_ref();
}

// Appends to a byte vector it does not own. Never fails.
class VecWriter final : public TerminatingWrite {
 public:
  explicit VecWriter(std::vector<uint8_t>& out) : out_(&out) {}
  kx::IoResult<size_t> write(std::span<const uint8_t> buf) override {
    out_->insert(out_->end(), buf.begin(), buf.end());
    return buf.size();
  }
  kx::IoResult<void> write_all(std::span<const uint8_t> buf) override {
    out_->insert(out_->end(), buf.begin(), buf.end());
    return {};
  }
  using Write::write_all;
  kx::IoResult<void> flush() override { return {}; }
  kx::IoResult<void> terminate_ref() override { return {}; }

 private:
  std::vector<uint8_t>* out_;
};

// Counts the bytes that go through to the wrapped writer. W is a Write held
// by value, or a pointer-like owner of one (std::unique_ptr<Write>, Write*).
template <class W>
class CountingWriter final : public TerminatingWrite {
 public:
  explicit CountingWriter(W inner) : inner_(std::move(inner)) {}

  kx::IoResult<size_t> write(std::span<const uint8_t> buf) override {
    KX_TRY(size_t n, target().write(buf));
    written_ += n;
    return n;
  }
  kx::IoResult<void> write_all(std::span<const uint8_t> buf) override {
    KX_TRY(target().write_all(buf));
    written_ += buf.size();
    return {};
  }
  using Write::write_all;
  kx::IoResult<void> flush() override { return target().flush(); }
  kx::IoResult<void> terminate_ref() override {
    if constexpr (std::is_base_of_v<TerminatingWrite,
                                    std::remove_reference_t<decltype(target())>>) {
      return target().terminate_ref();
    } else {
      return target().flush();
    }
  }

  uint64_t written_bytes() const { return written_; }
  W& inner() { return inner_; }
  // The wrapped writer, for its owner to finish.
  W finish() && { return std::move(inner_); }

 private:
  auto& target() { return write_target(inner_); }

  W inner_;
  uint64_t written_ = 0;
};

// A sink that only counts: num_bytes() of records is computed through it.
class ByteCounter final : public Write {
 public:
  kx::IoResult<size_t> write(std::span<const uint8_t> buf) override {
    count_ += buf.size();
    return buf.size();
  }
  kx::IoResult<void> flush() override { return {}; }
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
};

}  // namespace kestrix_common
