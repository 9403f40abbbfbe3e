// Key and ordinal bounds of the sorted string table: the engine's common bound type.
#pragma once

#include "kestrix_common/bounds.h"

namespace kestrix_sstable {

using kestrix_common::Bound;
using kestrix_common::BoundKind;

}  // namespace kestrix_sstable
