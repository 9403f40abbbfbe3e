// The document store's block compression: the index setting (Compressor,
// read from and written as its JSON text) and the id recorded in each store's
// footer (Decompressor). Layout in docs/formats/store.md. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrix_common/json_cursor.h"

namespace kestrix::store {

enum class Compressor : uint8_t {
  None = 0,  // blocks stored as they are
  Lz4 = 1,   // a 4-byte block length, then the LZ4 block format (no frame)
};

// The compressor of a store as its footer records it.
enum class Decompressor : uint8_t {
  None = 0,
  Lz4 = 1,
};

inline constexpr Compressor DEFAULT_COMPRESSOR = Compressor::Lz4;

// The id in the store footer.
inline uint8_t compressor_id(Compressor c) { return static_cast<uint8_t>(c); }
inline uint8_t decompressor_id(Decompressor d) { return static_cast<uint8_t>(d); }
// None for an id other than 0 and 1.
std::optional<Decompressor> decompressor_from_id(uint8_t id);

// A store and a writer with the same compressor id.
inline bool operator==(Decompressor d, Compressor c) {
  return static_cast<uint8_t>(d) == static_cast<uint8_t>(c);
}

// "none" or "lz4", the text of the index setting.
std::string_view compressor_name(Compressor c);
std::string_view decompressor_name(Decompressor d);

// Reads the setting from a JSON string: "none" or "lz4" exactly. A text that
// begins with "zstd" is refused with "unsupported variant `zstd`, please
// enable Kestrix's `zstd-compression` feature", any other with "unknown
// variant `x`, expected one of `none`, `lz4`", and a value that is not a
// string with the invalid-type text, each placed as the JSON reader places
// its errors.
kestrix_common::JsonResult<Compressor> read_compressor(kestrix_common::JsonCursor& cursor);

}  // namespace kestrix::store
