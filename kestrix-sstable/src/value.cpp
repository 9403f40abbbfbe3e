// Value sections: docs/formats/sstable.md.
#include "kestrix_sstable/value.h"

#include <fmt/core.h>

#include "kestrix_sstable/vint.h"

namespace kestrix_sstable {
namespace {

// Encodes and decodes the value section of a block as variable-length integers, mostly differences
// from the value before. The range writer collects boundaries and serializes them in one go; the
// two readers rebuild absolute numbers by running sums. Each load drops the previous block's
// values and returns the number of bytes it consumed, which is where the rest of the payload
// begins.
kx::IoError corrupt(const char* text) { return kx::IoError(kx::IoErrorKind::InvalidData, text); }

}  // namespace

std::string ByteRange::debug() const { return fmt::format("{}..{}", start, end); }

std::string BlockAddr::debug() const {
  return fmt::format("BlockAddr {{ byte_range: {}, first_ordinal: {} }}", byte_range.debug(),
                     first_ordinal);
}

// Neighbouring ranges share a boundary, so n ranges take n + 1 numbers: 0..10 and 10..25 are kept
// as 0, 10, 25.
void RangeValueWriter::write(const ByteRange& range) {
  if (boundaries_.empty()) {
    boundaries_.push_back(range.start);
  } else {
    // A gap or overlap could not be expressed, since only the end of each later range is stored.
    KX_ASSERT_MSG(range.start == boundaries_.back(),
                  "a range must start where the previous range of its block ends");
  }
  boundaries_.push_back(range.end);
}

// Boundaries 0, 10, 25 come out as count 3, then 0, 10, 15. With no ranges, only a count of 0 is
// written.
void RangeValueWriter::serialize_block(std::vector<uint8_t>& out) const {
  vint::serialize_into_vec(boundaries_.size(), out);
  uint64_t prev = 0;
  for (uint64_t b : boundaries_) {
    vint::serialize_into_vec(b - prev, out);
    prev = b;
  }
}

kx::IoResult<size_t> RangeValueReader::load(std::span<const uint8_t> payload) {
  boundaries_.clear();
  std::span<const uint8_t> in = payload;
  const auto count = vint::deserialize_read(in);
  if (!count) return kx::Err(corrupt("sstable value section ends before its count"));
  // Each boundary takes at least one byte: a count the bytes cannot hold is
  // refused before anything is reserved.
  if (*count > in.size()) return kx::Err(corrupt("sstable value section ends early"));
  boundaries_.reserve(*count);
  uint64_t prev = 0;
  for (uint64_t i = 0; i < *count; ++i) {
    const auto delta = vint::deserialize_read(in);
    if (!delta) return kx::Err(corrupt("sstable value section ends early"));
    prev += *delta;
    boundaries_.push_back(prev);
  }
  return payload.size() - in.size();
}

kx::IoResult<size_t> IndexValueReader::load(std::span<const uint8_t> payload) {
  addrs_.clear();
  std::span<const uint8_t> in = payload;
  const auto count = vint::deserialize_read(in);
  const auto first_start = vint::deserialize_read(in);
  // The first start is required even when the count is 0.
  if (!count || !first_start) {
    return kx::Err(corrupt("sstable index value section ends early"));
  }
  // An address takes two integers of at least one byte each; halving the size avoids the overflow
  // that doubling the count could cause.
  if (*count > in.size() / 2) return kx::Err(corrupt("sstable index value section ends early"));
  addrs_.reserve(*count);
  uint64_t start = *first_start;
  uint64_t ordinal = 0;
  for (uint64_t i = 0; i < *count; ++i) {
    const auto len = vint::deserialize_read(in);
    const auto ord_delta = vint::deserialize_read(in);
    if (!len || !ord_delta) return kx::Err(corrupt("sstable index value section ends early"));
    ordinal += *ord_delta;
    // Blocks are contiguous, so start 0 with pairs (4085, 0) and (209, 20) gives 0..4085 at
    // ordinal 0 and 4085..4294 at ordinal 20.
    addrs_.push_back(BlockAddr{ByteRange{start, start + *len}, ordinal});
    start += *len;
  }
  return payload.size() - in.size();
}

}  // namespace kestrix_sstable
