// The small numeric types every layer of the engine shares.
#pragma once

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

}  // namespace kestrix
