// Shared bytes and file slices: every byte the engine reads from an index goes
// through these. Cutting a slice or a buffer copies no file bytes: a slice is
// two offsets plus a shared reference. Immutable; safe to share between threads.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kx/io_error.h"

namespace kestrix_common {

// Length of readable data. is_empty() is len() == 0 unless a type answers it directly.
class HasLen {
 public:
  virtual ~HasLen() = default;
  virtual uint64_t len() const = 0;
  virtual bool is_empty() const { return len() == 0; }
};

class SharedBytes;

// Readable file data, shared between threads behind a std::shared_ptr.
class FileHandle : public HasLen {
 public:
  // The bytes of the half-open range [from, to) of the data.
  virtual kx::IoResult<SharedBytes> read_bytes(uint64_t from, uint64_t to) const = 0;
  // The same, deferred; the result is the same as read_bytes would give.
  virtual std::future<kx::IoResult<SharedBytes>> read_bytes_async(uint64_t from, uint64_t to) const;
  virtual std::string debug() const = 0;
};

// An immutable byte buffer sharing its owner (a memory map, a byte vector):
// copies and sub-slices refer to the same memory, which lives as long as the
// last buffer that refers to it.
class SharedBytes final : public FileHandle {
 public:
  // The empty buffer.
  SharedBytes();
  // The whole of a byte vector, which the buffer then owns.
  explicit SharedBytes(std::vector<uint8_t> bytes);
  // A region of memory kept alive by `owner` (a mapping, say).
  SharedBytes(std::span<const uint8_t> region, std::shared_ptr<const void> owner);

  static SharedBytes empty() { return SharedBytes(); }
  // A copy of the given bytes (for tests and small buffers).
  static SharedBytes copy_of(std::span<const uint8_t> bytes);

  uint64_t len() const override { return len_; }
  bool is_empty() const override { return len_ == 0; }
  // The visible bytes; valid as long as this buffer or any copy of it lives.
  std::span<const uint8_t> as_span() const { return {data_, static_cast<size_t>(len_)}; }
  const uint8_t* data() const { return data_; }
  uint8_t operator[](uint64_t i) const { return data_[i]; }

  // Sub-buffer [from, to) sharing the owner; requires from <= to <= len().
  SharedBytes slice(uint64_t from, uint64_t to) const;
  SharedBytes slice_from(uint64_t from) const { return slice(from, len_); }
  // The bytes before `mid` and the rest; refused with "mid > len" past the end.
  kx::IoResult<std::pair<SharedBytes, SharedBytes>> split(uint64_t mid) const;

  kx::IoResult<SharedBytes> read_bytes(uint64_t from, uint64_t to) const override;
  std::string debug() const override;  // SharedBytes([1, 2, 3], len: 3), at most 10 bytes shown

  bool operator==(const SharedBytes& other) const;

 private:
  const uint8_t* data_;
  uint64_t len_;
  std::shared_ptr<const void> owner_;
};

// A view of the byte range [start, end) of a shared file handle.
class FileSlice final : public FileHandle {
 public:
  // The empty slice (over an empty buffer).
  FileSlice();
  // The whole data of a handle.
  explicit FileSlice(std::shared_ptr<const FileHandle> handle);
  explicit FileSlice(SharedBytes bytes);

  static FileSlice empty() { return FileSlice(); }

  uint64_t len() const override { return end_ - start_; }
  bool is_empty() const override { return start_ >= end_; }

  // Sub-slice of a range relative to this slice (absent start = 0, absent
  // end = len()). Refused with "assertion failed: start <= orig_range.end",
  // "assertion failed: end >= start" or "assertion failed: end <= orig_range.end",
  // checked in that order.
  kx::IoResult<FileSlice> slice(std::optional<uint64_t> from, std::optional<uint64_t> to) const;
  kx::IoResult<FileSlice> slice_from(uint64_t from) const { return slice(from, std::nullopt); }
  kx::IoResult<FileSlice> slice_to(uint64_t to) const { return slice(std::nullopt, to); }
  // (slice_to(n), slice_from(n)).
  kx::IoResult<std::pair<FileSlice, FileSlice>> split(uint64_t left_len) const;
  // (slice_to(len() - right_len), slice_from(len() - right_len)); refused when
  // right_len exceeds len().
  kx::IoResult<std::pair<FileSlice, FileSlice>> split_from_end(uint64_t right_len) const;

  // The bytes of the whole slice.
  kx::IoResult<SharedBytes> read_bytes() const;
  // The bytes of a range relative to this slice; refused with
  // "end of requested range exceeds the fileslice length (b > len)".
  kx::IoResult<SharedBytes> read_bytes_slice(uint64_t from, uint64_t to) const;
  std::future<kx::IoResult<SharedBytes>> read_bytes_slice_async(uint64_t from, uint64_t to) const;

  // As a handle: relative ranges, as read_bytes_slice.
  kx::IoResult<SharedBytes> read_bytes(uint64_t from, uint64_t to) const override {
    return read_bytes_slice(from, to);
  }
  std::future<kx::IoResult<SharedBytes>> read_bytes_async(uint64_t from,
                                                          uint64_t to) const override {
    return read_bytes_slice_async(from, to);
  }

  // FileSlice(<handle debug>, start..end)
  std::string debug() const override;

  uint64_t start() const { return start_; }
  uint64_t end() const { return end_; }
  const std::shared_ptr<const FileHandle>& handle() const { return data_; }

 private:
  FileSlice(std::shared_ptr<const FileHandle> data, uint64_t start, uint64_t end)
      : data_(std::move(data)), start_(start), end_(end) {}

  std::shared_ptr<const FileHandle> data_;
  uint64_t start_;
  uint64_t end_;
};

}  // namespace kestrix_common
