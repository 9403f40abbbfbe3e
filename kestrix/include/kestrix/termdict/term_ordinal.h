// TermOrdinal: the rank of a term in its field's dictionary, from 0 in key
// order.
#pragma once

#include <cstdint>

namespace kestrix::termdict {

using TermOrdinal = uint64_t;

}  // namespace kestrix::termdict
