// The transducer builder (docs/formats/fst.md): keys in strictly increasing
// byte order with their outputs, written in one pass. A node is written once no
// later key can change it, so memory holds only the last key's path and the
// registry, however many keys go in. One thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix_common/io.h"
#include "kestrix_fst/error.h"
#include "kestrix_fst/raw/builder_node.h"
#include "kestrix_fst/raw/registry.h"
#include "kx/io_error.h"
#include "kx/result.h"

namespace kestrix_fst::raw {

struct UnfinishedNode {
  BuilderNode node;
  bool has_pending = false;  // the transition to the next entry, target unknown yet
  uint8_t pending_input = 0;
  Output pending_output = 0;
};

// Entry i is the node reached by the first i bytes of the key inserted last;
// entry 0 is the root. Popped entries keep their room for reuse.
class UnfinishedNodes {
 public:
  UnfinishedNodes();

  size_t len() const { return len_; }
  UnfinishedNode& at(size_t i) { return stack_[i]; }
  UnfinishedNode& top() { return stack_[len_ - 1]; }

  // The key's bytes from 0 on that follow the pending transitions of the
  // stack, moving the common part of the outputs towards the root; returns
  // the number of bytes matched and leaves the rest of the output in `out`.
  size_t find_common_prefix_and_set_output(std::span<const uint8_t> key, Output& out);
  // Pending transitions for the bytes, the first with the output, then a
  // final node at the end.
  void add_suffix(std::span<const uint8_t> bytes, Output out);
  // Removes the top entry; the node stays valid until the next push.
  UnfinishedNode& pop() { return stack_[--len_]; }
  // Turns the top entry's pending transition into a transition to addr.
  void top_freeze(uint64_t addr);

 private:
  UnfinishedNode& push(bool final);

  std::vector<UnfinishedNode> stack_;
  size_t len_ = 0;
};

// The writer-independent part of the builder: it encodes into an internal
// buffer that the Builder drains into its writer.
class BuilderCore {
 public:
  BuilderCore();

  // Order checks, then the key: DuplicateKey or OutOfOrderKey leave the
  // builder as it was.
  kx::Result<void, raw::Error> insert(std::span<const uint8_t> key, Output out);
  // Compiles what is left and appends the trailer.
  void finish();

  // Bytes encoded and not yet handed to the writer.
  std::span<const uint8_t> pending() const { return buf_; }
  void drain() {
    flushed_ += buf_.size();
    buf_.clear();
  }
  uint64_t key_count() const { return key_count_; }
  // Bytes produced so far, header included: the address of the next byte.
  uint64_t byte_count() const { return flushed_ + buf_.size(); }

 private:
  void compile_from(size_t depth);
  uint64_t compile(const BuilderNode& node);
  void encode(const BuilderNode& node);
  void put_packed(uint64_t v, uint8_t n);

  std::vector<uint8_t> buf_;
  uint64_t flushed_ = 0;
  UnfinishedNodes unfinished_;
  Registry registry_;
  std::vector<uint8_t> last_key_;
  bool has_last_key_ = false;
  uint64_t last_addr_ = UNSET_ADDR;
  uint64_t key_count_ = 0;
};

// Buffered bytes are handed to the writer once this many are waiting.
inline constexpr size_t BUILDER_FLUSH_BYTES = 64 * 1024;

// The builder over a writer W: a value with write_all(span) and flush()
// returning kx::IoResult<void> (a kestrix_common::Write, say), or a pointer
// or owning pointer to one. Addresses count from the first header byte, so
// the transducer may start anywhere in the writer's output.
template <class W>
class Builder {
 public:
  // Writes the 16-byte header.
  static kx::Result<Builder, kestrix_fst::Error> create(W writer) {
    Builder b(std::move(writer));
    KX_TRY(b.drain());
    return b;
  }

  kx::Result<void, kestrix_fst::Error> insert(std::span<const uint8_t> key, Output out) {
    KX_TRY(core_.insert(key, out));
    if (core_.pending().size() >= BUILDER_FLUSH_BYTES) {
      KX_TRY(drain());
    }
    return {};
  }
  kx::Result<void, kestrix_fst::Error> insert(std::string_view key, Output out) {
    return insert(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()), out);
  }

  // Writes the rest and the trailer, flushes and hands the writer back.
  kx::Result<W, kestrix_fst::Error> finish() && {
    core_.finish();
    KX_TRY(drain());
    KX_TRY(target().flush());
    return std::move(writer_);
  }

  uint64_t key_count() const { return core_.key_count(); }
  uint64_t bytes_written() const { return core_.byte_count(); }

 private:
  explicit Builder(W writer) : writer_(std::move(writer)) {}

  auto& target() { return kestrix_common::write_target(writer_); }

  kx::Result<void, kestrix_fst::Error> drain() {
    if (!core_.pending().empty()) {
      KX_TRY(target().write_all(core_.pending()));
      core_.drain();
    }
    return {};
  }

  BuilderCore core_;
  W writer_;
};

}  // namespace kestrix_fst::raw
