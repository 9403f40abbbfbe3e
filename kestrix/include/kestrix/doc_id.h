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

// A document's address among several segments: the segment's ordinal (its
// position in a searcher, or among the sources of a merge) and its id there.
// Ordered by segment, then by id.
struct DocAddress {
  uint32_t segment_ord = 0;
  DocId doc_id = 0;

  auto operator<=>(const DocAddress&) const = default;
};

}  // namespace kestrix
