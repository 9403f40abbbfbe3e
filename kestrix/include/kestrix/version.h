// The engine's own version, written into the footer of every index file, and
// the window of index format versions this engine reads. Constants; thread-safe.
// The JSON form is part of the footer (docs/formats/footer.md).
#pragma once

#include <cstdint>
#include <string>

#include "kestrix/incompatibility.h"

namespace kestrix {

inline constexpr uint32_t OLDEST_INDEX_FORMAT_VERSION = 4;
inline constexpr uint32_t CURRENT_INDEX_FORMAT_VERSION = 7;

// The version of this engine: 0.25.0, index format 7.
inline constexpr Version VERSION{0, 25, 0, CURRENT_INDEX_FORMAT_VERSION};

// Whether files of this index format version can be read.
constexpr bool is_readable_index_format(uint32_t index_format_version) {
  return index_format_version >= OLDEST_INDEX_FORMAT_VERSION &&
         index_format_version <= CURRENT_INDEX_FORMAT_VERSION;
}

// {"major":0,"minor":25,"patch":0,"index_format_version":7}: the keys in this
// order, no whitespace.
std::string version_to_json(const Version& version);

}  // namespace kestrix
