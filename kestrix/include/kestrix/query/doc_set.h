// DocSet: an ascending cursor over the matching documents of one segment,
// the shape of postings cursors and scorers. A fresh doc set stands on its
// first match (END_OF_DOCS when empty) and only moves forward; once at
// END_OF_DOCS it stays there. One thread at a time; the block operations
// let counting and collection avoid a virtual call per document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kestrix/doc_id.h"
#include "kestrix/fastfield/alive_bitset.h"
#include "kx/io_error.h"

namespace kestrix::query {

// The doc ids that fill_buffer writes per call.
inline constexpr size_t DOC_BLOCK_LEN = 64;

class DocSet {
 public:
  virtual ~DocSet() = default;

  // Moves to the next match and returns it, or END_OF_DOCS.
  virtual DocId advance() = 0;

  // Moves to the first match >= target (target <= END_OF_DOCS) and returns
  // it; a target at or before the current document does not move.
  virtual DocId seek(DocId target) {
    DocId doc = this->doc();
    while (doc < target) doc = advance();
    return doc;
  }

  // Writes the current document and the next ones, at most DOC_BLOCK_LEN,
  // and returns how many; fewer than DOC_BLOCK_LEN means exhausted.
  virtual size_t fill_buffer(std::span<DocId, DOC_BLOCK_LEN> buffer) {
    if (doc() == END_OF_DOCS) return 0;
    for (size_t i = 0; i < DOC_BLOCK_LEN; ++i) {
      buffer[i] = doc();
      if (advance() == END_OF_DOCS) return i + 1;
    }
    return DOC_BLOCK_LEN;
  }

  // The current document; never moves.
  virtual DocId doc() const = 0;

  // An estimate of the number of matches, to order doc sets by.
  virtual uint32_t size_hint() const = 0;

  // The remaining matches that the alive set keeps; consumes the doc set.
  virtual uint32_t count(const fastfield::AliveBitSet& alive) {
    uint32_t n = 0;
    for (DocId doc = this->doc(); doc != END_OF_DOCS; doc = advance()) {
      if (alive.is_alive(doc)) ++n;
    }
    return n;
  }

  // Whether the doc set ended early on damaged bytes: an error once a cursor
  // under it stopped on bytes it could not decode (it then stands at
  // END_OF_DOCS). Whoever iterates a doc set asks it at the end, so a
  // search answers the error rather than a partial result.
  [[nodiscard]] virtual kx::IoResult<void> status() const { return {}; }

  // The remaining matches; consumes the doc set.
  virtual uint32_t count_including_deleted() {
    uint32_t n = 0;
    for (DocId doc = this->doc(); doc != END_OF_DOCS; doc = advance()) ++n;
    return n;
  }
};

}  // namespace kestrix::query
