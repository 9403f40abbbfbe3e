// Key and ordinal bounds of the sorted string table: the engine's common bound
// type, with is_below/is_above comparing keys against it.
#pragma once

#include <cstdint>
#include <span>

#include "kestrix_common/bounds.h"
#include "kestrix_sstable/block_addr.h"

namespace kestrix_sstable {

using kestrix_common::Bound;
using kestrix_common::BoundKind;
using kestrix_common::is_above;
using kestrix_common::is_below;

using KeyBound = Bound<std::span<const uint8_t>>;
using OrdBound = Bound<TermOrdinal>;

}  // namespace kestrix_sstable
