/*
 * Gives byte ranges of a file or buffer that can be cut and passed around without copying.
 * SharedBytes is a pointer and length plus a shared owner that keeps the storage alive; FileSlice
 * is a start and end within a shared FileHandle. Offsets given to a slice are relative to it: they
 * are checked against its length, shifted by its start and passed to the handle, which does the
 * reading. SharedBytes can itself serve as a handle, so memory and files are read the same way.
 */
#include "kestrix_common/file_slice.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>

namespace kestrix_common {
namespace {

kx::IoError invalid_input(std::string text) {
  return kx::IoError(kx::IoErrorKind::InvalidInput, std::move(text));
}

// Default slices share this one zero-length handle, created on first use, so data_ can be
// dereferenced even in an empty slice.
const std::shared_ptr<const FileHandle>& empty_handle() {
  static const std::shared_ptr<const FileHandle> handle = std::make_shared<SharedBytes>();
  return handle;
}

}  // namespace

std::future<kx::IoResult<SharedBytes>> FileHandle::read_bytes_async(uint64_t from,
                                                                    uint64_t to) const {
  std::promise<kx::IoResult<SharedBytes>> promise;
  // The read runs on the calling thread before the future is returned, so the caller waits here
  // and get() finds the result ready.
  promise.set_value(read_bytes(from, to));
  return promise.get_future();
}

SharedBytes::SharedBytes() : data_(nullptr), len_(0) {
  // An empty buffer points at this byte so that data() is not null; with a length of 0 the byte is
  // never part of the content.
  static const uint8_t kEmpty[1] = {0};
  data_ = kEmpty;
}

SharedBytes::SharedBytes(std::vector<uint8_t> bytes) : data_(nullptr), len_(bytes.size()) {
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  // An empty vector may return a null data(). The pointer must be taken before owner is moved from
  // on the next line.
  data_ = owner->empty() ? SharedBytes().data_ : owner->data();
  owner_ = std::move(owner);
}

// The region is not copied: owner must keep it valid for as long as any slice of it exists.
SharedBytes::SharedBytes(std::span<const uint8_t> region, std::shared_ptr<const void> owner)
    : data_(region.data()), len_(region.size()), owner_(std::move(owner)) {
  if (data_ == nullptr) data_ = SharedBytes().data_;
}

SharedBytes SharedBytes::copy_of(std::span<const uint8_t> bytes) {
  return SharedBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

SharedBytes SharedBytes::slice(uint64_t from, uint64_t to) const {
  KX_ASSERT(from <= to && to <= len_);
  // The copy shares the owner, so even a small slice keeps the whole storage alive.
  SharedBytes out = *this;
  out.data_ = data_ + from;
  out.len_ = to - from;
  return out;
}

kx::IoResult<std::pair<SharedBytes, SharedBytes>> SharedBytes::split(uint64_t mid) const {
  if (mid > len_) return kx::Err(invalid_input("mid > len"));
  return std::pair{slice(0, mid), slice(mid, len_)};
}

kx::IoResult<SharedBytes> SharedBytes::read_bytes(uint64_t from, uint64_t to) const {
  if (from > to || to > len_) {
    return kx::Err(
        invalid_input(fmt::format("range {}..{} out of bounds of {} bytes", from, to, len_)));
  }
  return slice(from, to);
}

std::string SharedBytes::debug() const {
  std::string out = "SharedBytes([";
  const uint64_t shown = std::min<uint64_t>(len_, 10);
  for (uint64_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(data_[i]);
  }
  if (shown < len_) out += ", ..";
  out += fmt::format("], len: {})", len_);
  return out;
}

bool SharedBytes::operator==(const SharedBytes& other) const {
  // Compares content, not addresses, so separate buffers with the same bytes are equal.
  return len_ == other.len_ && (len_ == 0 || std::memcmp(data_, other.data_, len_) == 0);
}

FileSlice::FileSlice() : data_(empty_handle()), start_(0), end_(0) {}

// The handle must not be null. Its length is read through data_ because the parameter has been
// moved from, and it is read once: the slice does not follow later growth.
FileSlice::FileSlice(std::shared_ptr<const FileHandle> handle)
    : data_(std::move(handle)), start_(0), end_(data_->len()) {}

FileSlice::FileSlice(SharedBytes bytes)
    : FileSlice(std::make_shared<SharedBytes>(std::move(bytes))) {}

kx::IoResult<FileSlice> FileSlice::slice(std::optional<uint64_t> from,
                                         std::optional<uint64_t> to) const {
  const uint64_t rel_start = from.value_or(0);
  // Compared with the length before adding, so start_ + rel_start cannot wrap. For a slice at
  // 10..20, a from of 2 gives 12, and 11 is refused.
  if (rel_start > end_ - start_) {
    return kx::Err(invalid_input("assertion failed: start <= orig_range.end"));
  }
  const uint64_t new_start = start_ + rel_start;
  uint64_t new_end = end_;
  if (to.has_value()) {
    // An end that would wrap around lies past every range: it fails the last check.
    if (*to > UINT64_MAX - start_) {
      return kx::Err(invalid_input("assertion failed: end <= orig_range.end"));
    }
    new_end = start_ + *to;
    if (new_end < new_start) return kx::Err(invalid_input("assertion failed: end >= start"));
  }
  // Comes after the check for end before start, so a range wrong in both ways reports the order
  // first.
  if (new_end > end_) return kx::Err(invalid_input("assertion failed: end <= orig_range.end"));
  return FileSlice(data_, new_start, new_end);
}

kx::IoResult<std::pair<FileSlice, FileSlice>> FileSlice::split(uint64_t left_len) const {
  // A left_len past the end fails here, so the error is the one about the end of the range.
  KX_TRY(FileSlice left, slice_to(left_len));
  KX_TRY(FileSlice right, slice_from(left_len));
  return std::pair{std::move(left), std::move(right)};
}

kx::IoResult<std::pair<FileSlice, FileSlice>> FileSlice::split_from_end(uint64_t right_len) const {
  // Checked first because len() - right_len would wrap around. With 10 bytes and a right_len of 3
  // the split is at 7.
  if (right_len > len()) return kx::Err(invalid_input("assertion failed: end <= orig_range.end"));
  return split(len() - right_len);
}

kx::IoResult<SharedBytes> FileSlice::read_bytes() const { return data_->read_bytes(start_, end_); }

kx::IoResult<SharedBytes> FileSlice::read_bytes_slice(uint64_t from, uint64_t to) const {
  if (to > len()) {
    return kx::Err(invalid_input(
        fmt::format("end of requested range exceeds the fileslice length ({} > {})", to, len())));
  }
  if (from > to) return kx::Err(invalid_input("assertion failed: end >= start"));
  // Here from <= to <= len(), so both sums stay within start_ to end_.
  return data_->read_bytes(start_ + from, start_ + to);
}

std::future<kx::IoResult<SharedBytes>> FileSlice::read_bytes_slice_async(uint64_t from,
                                                                         uint64_t to) const {
  // A bad range comes back through a ready future, so callers handle errors in one place. The text
  // for a large end differs from that of read_bytes_slice.
  if (to > len() || from > to) {
    std::promise<kx::IoResult<SharedBytes>> promise;
    promise.set_value(kx::Err(invalid_input(to > len() ? "`to` exceeds the fileslice length"
                                                       : "assertion failed: end >= start")));
    return promise.get_future();
  }
  return data_->read_bytes_async(start_ + from, start_ + to);
}

std::string FileSlice::debug() const {
  return fmt::format("FileSlice({}, {}..{})", data_->debug(), start_, end_);
}

}  // namespace kestrix_common
