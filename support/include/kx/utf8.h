// UTF-8 validation with an ASCII fast path. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace kx {

// Length of the valid UTF-8 sequence starting at text[i] (1 to 4), or 0 when
// the bytes there are not valid UTF-8 (overlong forms and surrogates refused).
size_t utf8_sequence_len(std::string_view text, size_t i);

bool is_valid_utf8(std::string_view text);

}  // namespace kx
