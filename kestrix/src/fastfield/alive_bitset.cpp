/*
 * Makes sets of alive documents from serialized bytes, where a parse error goes back to the
 * caller, or from a bitset in memory.
 */
#include "kestrix/fastfield/alive_bitset.h"

namespace kestrix::fastfield {

using kestrix_common::BitSet;
using kestrix_common::ReadOnlyBitSet;

kx::IoResult<AliveBitSet> AliveBitSet::open(kestrix_common::SharedBytes bytes) {
  KX_TRY(ReadOnlyBitSet bitset, ReadOnlyBitSet::open(std::move(bytes)));
  return AliveBitSet(std::move(bitset));
}

AliveBitSet AliveBitSet::from_bitset(const BitSet& alive) {
  return AliveBitSet(ReadOnlyBitSet::from(alive));
}

AliveBitSet AliveBitSet::for_test_from_deleted_docs(std::span<const DocId> deleted,
                                                    uint32_t max_doc) {
  // Removal starts from a full set: max_doc 100 with 1, 2 and 64 deleted leaves 97 alive.
  BitSet alive = BitSet::with_max_value_and_full(max_doc);
  for (DocId doc : deleted) alive.remove(doc);
  return from_bitset(alive);
}

}  // namespace kestrix::fastfield
