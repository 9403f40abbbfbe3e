/*
 * Words the errors met when opening a transducer or inserting keys into one, with offending keys
 * passed through format_bytes because a key may hold arbitrary bytes.
 */
#include "kestrix_fst/raw/error.h"

#include <fmt/core.h>

#include <string_view>

#include "kx/utf8.h"

namespace kestrix_fst::raw {

// Valid UTF-8 comes back unchanged and unquoted; anything else becomes a list of decimal byte
// values, so the bytes 0x61 0xFF give "[97, 255]".
std::string format_bytes(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (kx::is_valid_utf8(text)) return std::string(text);
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

std::string Error::to_string() const {
  // The tests in fst_test.cpp compare both opening messages in full, line breaks included, so
  // change them together.
  switch (kind_) {
    case Kind::UnsupportedVersion:
      return fmt::format(
          "Error opening FST: expected API version {}, got API version {}.\n"
          "The data is either not a transducer or was written by another version\n"
          "of the transducer library. Either read it with the library version that\n"
          "wrote it, or build the transducer again from its keys.",
          expected_, got_version_);
    case Kind::Malformed:
      return "Error opening FST: An unknown error occurred. This usually means you're trying\n"
             "to read data that isn't actually an encoded FST.";
    case Kind::DuplicateKey: return "Error inserting duplicate key: " + format_bytes(got_) + ".";
    case Kind::OutOfOrderKey:
      return "Error inserting out-of-order key: " + format_bytes(got_) + ". (Previous key was " +
             format_bytes(previous_) + ".) Keys must be\ninserted in lexicographic order.";
  }
  // Reached only when kind_ matches no case; without a default, compilers can warn about an
  // unhandled Kind.
  return {};
}

}  // namespace kestrix_fst::raw
