// prefix_end: the exclusive upper bound of the byte strings that start with a
// prefix, for term ranges confined to a prefix (a JSON path, say). A plain
// function; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrix::query {

// The smallest byte string greater than every string that starts with the
// prefix: trailing 0xFF bytes dropped, the last byte left raised by one.
// None when no byte is left (the prefix is empty or all 0xFF), where the
// range stays open above.
std::optional<std::vector<uint8_t>> prefix_end(std::span<const uint8_t> prefix);

}  // namespace kestrix::query
