// Block framing: docs/formats/sstable.md.
#include "kestrix_sstable/block_reader.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound
#include <fmt/core.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>

#include "kestrix_common/bytes.h"
#include "kestrix_sstable/sstable.h"

namespace kestrix_sstable {
namespace {

kx::IoError zstd_error(size_t code) {
  return kx::IoError(kx::IoErrorKind::Other, ZSTD_getErrorName(code));
}

kx::IoError zstd_error_of(ZSTD_ErrorCode code) {
  return kx::IoError(kx::IoErrorKind::Other, ZSTD_getErrorString(code));
}

// Replaces a failed read of a block's part with the UnexpectedEof error that
// names it.
auto eof_reading(const char* text) {
  return [text](const kx::IoError& /*error*/) {
    return kx::IoError(kx::IoErrorKind::UnexpectedEof, text);
  };
}

struct DctxDeleter {
  void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};

// One decompression context per thread, reused for every compressed block
// that the thread reads: creating one costs more than decoding a small block.
ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DctxDeleter> dctx(ZSTD_createDCtx());
  return dctx.get();
}

}  // namespace

BlockReader::BlockReader(kestrix_common::SharedBytes data) : data_(std::move(data)) {}

kx::IoResult<bool> BlockReader::read_block() {
  offset_ = 0;
  block_ = {};
  if (data_.is_empty()) return false;
  KX_TRY(const uint32_t block_len, kestrix_common::read_le<uint32_t>(data_.as_span(), 0),
         eof_reading("failed to read block_len"));
  if (block_len <= 1) return false;  // end marker
  data_ = data_.slice_from(4);
  if (data_.is_empty()) {
    return kx::Err(kx::IoError(kx::IoErrorKind::UnexpectedEof, "failed to read block flag"));
  }
  const uint8_t flag = data_[0];
  data_ = data_.slice_from(1);
  const uint64_t payload_len = block_len - 1;
  KX_TRY(const std::span<const uint8_t> payload,
         kestrix_common::checked_slice(data_.as_span(), 0, payload_len),
         eof_reading("failed to read block content"));
  if (flag == 1) {
    KX_TRY(decompress(payload));
  } else {
    block_ = payload;  // data_ keeps the bytes alive
  }
  data_ = data_.slice_from(payload_len);
  return true;
}

// The size that zstd reads from the frame header is untrusted: a damaged table
// could state gigabytes. A stated size above MAX_DECOMPRESSED_BLOCK_LEN is
// refused as corrupt; below it, the buffer is further held to what the frame's
// bytes can produce at all (each zstd block of at least 3 bytes yields at most
// ZSTD_BLOCKSIZE_MAX bytes), so that a small input never causes a large
// allocation.
kx::IoResult<void> BlockReader::decompress(std::span<const uint8_t> frame) {
  const unsigned long long bound = ZSTD_decompressBound(frame.data(), frame.size());
  size_t capacity = UNKNOWN_FRAME_SIZE_RESERVE;
  if (bound != ZSTD_CONTENTSIZE_ERROR) {
    if (bound > MAX_DECOMPRESSED_BLOCK_LEN) {
      return kx::Err(kx::IoError(
          kx::IoErrorKind::InvalidData,
          fmt::format("sstable block states a decompressed size of {} bytes, above the limit "
                      "of {} bytes",
                      bound, MAX_DECOMPRESSED_BLOCK_LEN)));
    }
    capacity = static_cast<size_t>(bound);
  }
  const size_t producible = (frame.size() / 3 + 1) * size_t{ZSTD_BLOCKSIZE_MAX};
  capacity = std::min(capacity, producible);
  if (buffer_capacity_ < capacity) {
    buffer_ = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    buffer_capacity_ = capacity;
  }
  ZSTD_DCtx* dctx = thread_dctx();
  if (dctx == nullptr) return kx::Err(zstd_error_of(ZSTD_error_memory_allocation));
  const size_t n = ZSTD_decompressDCtx(dctx, buffer_.get(), capacity, frame.data(), frame.size());
  if (ZSTD_isError(n)) return kx::Err(zstd_error(n));
  block_ = std::span<const uint8_t>(buffer_.get(), n);
  return {};
}

}  // namespace kestrix_sstable
