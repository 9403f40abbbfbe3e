// The writer of a sorted string table: keys in strictly increasing byte order,
// each with the flavour's value; finish() writes the last block, the end
// marker, the block index and the trailer. Layout: docs/formats/sstable.md.
// One thread. Memory: one block of keys and values, plus one short separator
// key per closed block until finish().
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix_common/byte_order.h"
#include "kestrix_sstable/block_addr.h"
#include "kestrix_sstable/delta.h"
#include "kestrix_sstable/sstable.h"
#include "kestrix_sstable/sstable_index.h"
#include "kx/assert.h"
#include "kx/io_error.h"

namespace kestrix_sstable {

namespace detail {
// Stops the program with "Keys should be increasing. ([..] > [..])".
[[noreturn]] void keys_out_of_order(std::span<const uint8_t> previous,
                                    std::span<const uint8_t> key);
// Writes the end marker, the index (when there are two blocks or more) and the
// trailer to the counted output at offset `written`.
kx::IoResult<void> write_tail(kestrix_common::Write& out, uint64_t written,
                              const SSTableIndexBuilder& index, uint64_t num_keys);
}  // namespace detail

// SST is VoidSSTable or RangeSSTable; W is the destination (a Write held by
// value, or a pointer-like owner of one).
template <class SST, class W>
class Writer {
 public:
  using Value = typename SST::Value;

  explicit Writer(W dest) : delta_writer_(std::move(dest)) { previous_key_.reserve(50); }

  // Appends a key, strictly greater than every key before it, and its value.
  // A key out of order is a programming error and stops the program. Fails
  // only with the destination's error when a block is written; after an
  // error the table is incomplete and the writer is not used further.
  kx::IoResult<void> insert(std::span<const uint8_t> key, const Value& value) {
    if (num_terms_ == first_ordinal_of_the_block_) {
      index_builder_.shorten_last_block_key_given_next_key(key);
    }
    const auto mismatch =
        std::mismatch(previous_key_.begin(), previous_key_.end(), key.begin(), key.end());
    const size_t keep = static_cast<size_t>(mismatch.first - previous_key_.begin());
    // Within a block the previous key is checked here (it is empty only after
    // an empty first key); across blocks the index builder checked above.
    if (num_terms_ > first_ordinal_of_the_block_) {
      const bool greater = keep == previous_key_.size()
                               ? key.size() > keep
                               : keep < key.size() && key[keep] > previous_key_[keep];
      if (!greater) detail::keys_out_of_order(previous_key_, key);
    }
    previous_key_.assign(key.begin(), key.end());
    delta_writer_.write_suffix(keep, key.subspan(keep));
    delta_writer_.write_value(value);
    ++num_terms_;
    if (delta_writer_.is_block_full()) {
      KX_TRY(std::optional<ByteRange> range, delta_writer_.flush_block());
      if (range) {
        index_builder_.add_block(previous_key_, *range, first_ordinal_of_the_block_);
        previous_key_.clear();
        first_ordinal_of_the_block_ = num_terms_;
      }
    }
    return {};
  }

  kx::IoResult<void> insert(std::string_view key, const Value& value) {
    return insert(kestrix_common::as_bytes(key), value);
  }

  // Keys only.
  kx::IoResult<void> insert(std::span<const uint8_t> key) requires std::is_same_v<Value, NoValue> {
    return insert(key, NoValue{});
  }
  kx::IoResult<void> insert(std::string_view key) requires std::is_same_v<Value, NoValue> {
    return insert(kestrix_common::as_bytes(key), NoValue{});
  }

  // Writes the last block, the end marker, the index and the trailer, flushes,
  // and hands back the destination.
  kx::IoResult<W> finish() && {
    KX_TRY(std::optional<ByteRange> range, delta_writer_.flush_block());
    if (range) index_builder_.add_block(previous_key_, *range, first_ordinal_of_the_block_);
    auto out = std::move(delta_writer_).finish();
    KX_TRY(detail::write_tail(out, out.written_bytes(), index_builder_, num_terms_));
    KX_TRY(out.flush());
    return std::move(out).finish().into_inner();
  }

  uint64_t num_terms() const { return num_terms_; }

 private:
  std::vector<uint8_t> previous_key_;  // the last key of the current block
  SSTableIndexBuilder index_builder_;
  DeltaWriter<typename SST::ValueWriter, W> delta_writer_;
  uint64_t num_terms_ = 0;
  uint64_t first_ordinal_of_the_block_ = 0;
};

}  // namespace kestrix_sstable
