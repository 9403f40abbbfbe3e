// UTF-8 validation with an ASCII fast path, decoding of one character and
// encoding of one scalar value. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kx {

// Decodes the valid UTF-8 sequence starting at text[i] (i < text.size()) into
// c and returns its length (1 to 4), or 0 when the bytes there are not valid
// UTF-8 (overlong forms and surrogates refused); c is then left unspecified.
size_t decode_utf8(std::string_view text, size_t i, char32_t& c);

// Length of the valid UTF-8 sequence starting at text[i] (1 to 4), or 0 when
// the bytes there are not valid UTF-8 (overlong forms and surrogates refused).
size_t utf8_sequence_len(std::string_view text, size_t i);

bool is_valid_utf8(std::string_view text);

// Writes the UTF-8 form of a Unicode scalar value (at most U+10FFFF, not a
// surrogate) into out and returns its length (1 to 4).
size_t encode_utf8(char32_t c, uint8_t out[4]);

// Appends the UTF-8 form of a Unicode scalar value (as encode_utf8).
void append_utf8(char32_t c, std::string& out);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD, one
// replacement per maximal ill-formed subpart (a truncated but otherwise valid
// sequence is one subpart; any other invalid byte is one on its own).
std::string utf8_lossy(std::string_view text);

}  // namespace kx
