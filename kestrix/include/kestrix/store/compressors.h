// Stand-in for the document store's compressors header, until the store
// lands: only the setting itself, declared as the store declares it. Replace
// this file with the store's own, and the index settings' local name/read
// functions (src/index/index_meta.cpp) with compressor_name/read_compressor.
#pragma once

#include <cstdint>

namespace kestrix::store {

enum class Compressor : uint8_t {
  None = 0,  // blocks stored as they are
  Lz4 = 1,   // a 4-byte block length, then the LZ4 block format (no frame)
};

inline constexpr Compressor DEFAULT_COMPRESSOR = Compressor::Lz4;

}  // namespace kestrix::store
