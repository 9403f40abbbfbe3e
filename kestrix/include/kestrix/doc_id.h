// The small numeric types every layer of the engine shares.
#pragma once

#include <compare>
#include <cstdint>

namespace kestrix {

// A document's number within one segment.
using DocId = uint32_t;

// What an exhausted doc set answers; no real document has this id.
inline constexpr DocId END_OF_DOCS = 0x7FFFFFFF;

// The operation stamp the index writer gives every addition, deletion and commit.
using Opstamp = uint64_t;

// A relevance score.
using Score = float;

// Where a document lies among the segments of one searcher: the segment's
// ordinal (its position in the searcher's list) and the id within it.
// Ordered by segment, then document.
struct DocAddress {
  uint32_t segment_ord = 0;
  DocId doc_id = 0;

  friend constexpr auto operator<=>(const DocAddress&, const DocAddress&) = default;
};

}  // namespace kestrix
