// BitSetDocSet: the members of a bit set of doc ids as a doc set, visited by
// lowest-set-bit extraction word by word, zero words skipped; seek jumps
// straight to the target's word. Owns its bit set. One thread.
#pragma once

#include <cstdint>

#include "kestrix/doc_id.h"
#include "kestrix/query/doc_set.h"
#include "kestrix_common/bitset.h"

namespace kestrix::query {

class BitSetDocSet final : public DocSet {
 public:
  // Positioned on the smallest member, END_OF_DOCS for an empty set. The
  // set's members lie below END_OF_DOCS.
  explicit BitSetDocSet(kestrix_common::BitSet bitset);

  DocId advance() override;
  // A target at or past the set's max value gives END_OF_DOCS.
  DocId seek(DocId target) override;
  DocId doc() const override { return doc_; }
  // The number of members.
  uint32_t size_hint() const override { return static_cast<uint32_t>(bitset_.len()); }

 private:
  // Takes the lowest unvisited bit of the current word, or moves to the
  // next non-zero word; END_OF_DOCS past the last.
  DocId next_from_current_word();
  DocId exhaust();

  kestrix_common::BitSet bitset_;
  uint32_t cursor_word_ = 0;     // the current word's index
  uint64_t unvisited_bits_ = 0;  // the current word's members not yet visited
  DocId doc_ = END_OF_DOCS;
};

}  // namespace kestrix::query
