// TermInfo: what the term dictionary keeps per term of a field, filled in by
// the postings serializer: the term's document frequency and the byte ranges
// of its postings and positions within the field's sections. Plain value.
#pragma once

#include <cstdint>
#include <string>

namespace kestrix::postings {

// The half-open byte range [start, end).
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;

  uint64_t len() const { return end - start; }
  bool is_empty() const { return start >= end; }
  bool operator==(const ByteRange&) const = default;
};

struct TermInfo {
  // Number of documents holding the term.
  uint32_t doc_freq = 0;
  // The term's bytes in the field's postings data (after its token count).
  ByteRange postings_range;
  // The term's bytes in the field's positions section; empty (start = end)
  // when the field keeps no positions.
  ByteRange positions_range;

  bool operator==(const TermInfo&) const = default;

  // TermInfo { doc_freq: 3, postings_range: 0..10, positions_range: 4..4 }
  std::string debug() const;
};

}  // namespace kestrix::postings
