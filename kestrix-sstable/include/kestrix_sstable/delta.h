// The key entries of a block in both directions: DeltaWriter collects a
// block's key entries and values and writes the framed block (compressed when
// that pays); DeltaReader walks the entries of consecutive blocks. Each key is
// stored as the length it shares with the previous key of its block (keep)
// and the bytes it adds. Layout: docs/formats/sstable.md. One thread each.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrix_common/io.h"
#include "kestrix_sstable/block_addr.h"
#include "kestrix_sstable/block_reader.h"
#include "kestrix_sstable/buf_writer.h"
#include "kestrix_sstable/sstable.h"
#include "kestrix_sstable/vint.h"
#include "kx/io_error.h"

namespace kestrix_sstable {

namespace detail {
// Compresses src as one zstd frame at COMPRESSION_LEVEL into dst (resized to
// the frame); the error text is zstd's error name.
kx::IoResult<void> compress_frame(std::span<const uint8_t> src, std::vector<uint8_t>& dst);
// Appends the entry header of (keep, add) to out: one byte when both are at
// most 15, else LONG_FORM_MARKER and two LEB128 numbers.
void append_key_header(size_t keep, size_t add, std::vector<uint8_t>& out);
}  // namespace detail

// W is the destination (see BufWriter); block offsets count from the first
// byte this writer writes.
template <class VW, class W>
class DeltaWriter {
 public:
  using Output = kestrix_common::CountingWriter<BufWriter<W>>;

  explicit DeltaWriter(W out) : out_(BufWriter<W>(std::move(out))) { key_block_.reserve(8000); }

  // Appends a key entry: keep bytes shared with the previous key, then suffix.
  void write_suffix(size_t keep, std::span<const uint8_t> suffix) {
    detail::append_key_header(keep, suffix.size(), key_block_);
    key_block_.insert(key_block_.end(), suffix.begin(), suffix.end());
  }

  template <class V>
  void write_value(const V& value) {
    value_writer_.write(value);
  }

  bool is_block_full() const { return key_block_.size() > block_len_threshold_; }

  // Writes the current block if it holds a key and answers its byte range.
  kx::IoResult<std::optional<ByteRange>> flush_block() {
    if (key_block_.empty()) return std::optional<ByteRange>();
    const uint64_t start = out_.written_bytes();
    scratch_.clear();
    value_writer_.serialize_block(scratch_);
    value_writer_.clear();
    const size_t total = scratch_.size() + key_block_.size();
    if (total >= UINT32_MAX) {
      return kx::Err(
          kx::IoError(kx::IoErrorKind::InvalidInput, "sstable block too large for its u32 length"));
    }
    if (total <= COMPRESSION_THRESHOLD || total > MAX_DECOMPRESSED_BLOCK_LEN) {
      KX_TRY(write_header(total, 0));
      KX_TRY(out_.write_all(std::span<const uint8_t>(scratch_)));
      KX_TRY(out_.write_all(std::span<const uint8_t>(key_block_)));
    } else {
      scratch_.insert(scratch_.end(), key_block_.begin(), key_block_.end());
      KX_TRY(detail::compress_frame(scratch_, key_block_));
      if (key_block_.size() < total) {
        KX_TRY(write_header(key_block_.size(), 1));
        KX_TRY(out_.write_all(std::span<const uint8_t>(key_block_)));
      } else {
        KX_TRY(write_header(total, 0));
        KX_TRY(out_.write_all(std::span<const uint8_t>(scratch_)));
      }
    }
    key_block_.clear();
    scratch_.clear();
    return std::optional<ByteRange>(ByteRange{start, out_.written_bytes()});
  }

  // Releases the block buffers and hands over the counted, buffered output.
  Output finish() && {
    std::vector<uint8_t>().swap(key_block_);
    std::vector<uint8_t>().swap(scratch_);
    return std::move(out_);
  }

 private:
  kx::IoResult<void> write_header(size_t payload_len, uint8_t flag) {
    const uint32_t len = static_cast<uint32_t>(payload_len + 1);
    const uint8_t header[5] = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                               static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 24),
                               flag};
    return out_.write_all(std::span<const uint8_t>(header, 5));
  }

  std::vector<uint8_t> key_block_;  // the key section of the current block
  Output out_;
  VW value_writer_;
  std::vector<uint8_t> scratch_;  // the value section, then the whole payload
  size_t block_len_threshold_ = KEY_BLOCK_THRESHOLD;
};

// Walks the key entries of consecutive blocks. The key itself is rebuilt by
// the caller: keep() bytes of the previous key followed by suffix().
template <class VR>
class DeltaReader {
 public:
  using Value = typename VR::Value;

  explicit DeltaReader(kestrix_common::SharedBytes data) : block_reader_(std::move(data)) {}

  // Moves to the next key: true, false at the end of the blocks, or an error
  // for a block that cannot be read or whose entries or values are damaged.
  kx::IoResult<bool> advance() {
    if (block_reader_.is_at_end_of_block()) {
      KX_TRY(bool more, block_reader_.read_block());
      if (!more) return false;
      KX_TRY(size_t consumed, value_reader_.load(block_reader_.buffer_from_offset()));
      block_reader_.advance(consumed);
      idx_ = 0;
    } else {
      ++idx_;
    }
    std::span<const uint8_t> buf = block_reader_.buffer_from_offset();
    if (buf.empty()) return false;
    const size_t before = buf.size();
    const uint8_t header = buf[0];
    buf = buf.subspan(1);
    uint64_t keep = 0;
    uint64_t add = 0;
    if (header == LONG_FORM_MARKER) {
      const auto k = vint::deserialize_read(buf);
      const auto a = vint::deserialize_read(buf);
      if (!k || !a) return kx::Err(corrupt("sstable block ends inside a key entry"));
      keep = *k;
      add = *a;
    } else {
      keep = header & 0x0F;
      add = header >> 4;
    }
    if (add > buf.size()) return kx::Err(corrupt("sstable key entry runs past its block"));
    if (keep > prev_len_) {
      return kx::Err(corrupt("sstable key entry shares more bytes than the previous key has"));
    }
    if (!value_reader_.has_value(idx_)) {
      return kx::Err(corrupt("sstable block holds fewer values than keys"));
    }
    const size_t header_len = before - buf.size();
    block_reader_.advance(header_len);
    suffix_ = block_reader_.buffer_from_offset().subspan(0, add);
    block_reader_.advance(add);
    keep_ = keep;
    prev_len_ = keep + add;
    return true;
  }

  // The current key entry, valid after advance() answered true; suffix() is a
  // view into the block, valid until the next advance().
  size_t keep() const { return keep_; }
  // Whether the current key opens its block (its keep then restarts at 0).
  bool is_first_in_block() const { return idx_ == 0; }
  std::span<const uint8_t> suffix() const { return suffix_; }
  Value value() const { return value_reader_.value(idx_); }

 private:
  static kx::IoError corrupt(const char* text) {
    return kx::IoError(kx::IoErrorKind::InvalidData, text);
  }

  BlockReader block_reader_;
  size_t idx_ = 0;  // position of the current key in its block
  size_t keep_ = 0;
  std::span<const uint8_t> suffix_;
  uint64_t prev_len_ = 0;  // length of the previous key
  VR value_reader_;
};

}  // namespace kestrix_sstable
