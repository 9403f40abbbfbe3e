/*
 * Lower-cases UTF-8 text one character at a time, without looking at neighbouring characters.
 * ASCII can be recognised eight bytes at a time and changed in place, since its length stays the
 * same. Other text is written to a second string, because a mapping may be shorter or longer than
 * its source. ICU's simple mapping serves most characters there, and a table built once from ICU's
 * data holds the exceptions.
 */
#include "kestrix/tokenizer/lower_caser.h"

#include <unicode/uchar.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "kx/assert.h"
#include "kx/utf8.h"

namespace kestrix::tokenizer {
namespace {

// The characters whose full lower-case mapping is not the single character
// of the simple mapping (U+0130 in current Unicode), found once from the
// character data: every character that changes when lower-cased, lower-cased
// alone in the root locale, so that no context rule applies.
class FullMappings {
 public:
  FullMappings() {
    UErrorCode status = U_ZERO_ERROR;
    const USet* changing = u_getBinaryPropertySet(UCHAR_CHANGES_WHEN_LOWERCASED, &status);
    KX_ASSERT_MSG(U_SUCCESS(status), "the Unicode character data cannot be loaded");
    const int32_t ranges = uset_getRangeCount(changing);
    for (int32_t r = 0; r < ranges; ++r) {
      UChar32 first = 0;
      UChar32 last = 0;
      status = U_ZERO_ERROR;
      uset_getItem(changing, r, &first, &last, nullptr, 0, &status);
      for (UChar32 c = first; c <= last; ++c) add_if_special(c);
    }
    // find relies on this order, both for its check against the two ends and for its binary
    // search.
    std::sort(entries_.begin(), entries_.end());
  }

  // The UTF-8 mapping of c when it is special, else null.
  const std::string* find(char32_t c) const {
    if (entries_.empty() || c < entries_.front().first || c > entries_.back().first) {
      return nullptr;
    }
    auto it = std::lower_bound(entries_.begin(), entries_.end(), c,
                               [](const auto& entry, char32_t key) { return entry.first < key; });
    if (it == entries_.end() || it->first != c) return nullptr;
    return &it->second;
  }

 private:
  void add_if_special(UChar32 c) {
    // Two units are enough: a character above U+FFFF takes one surrogate pair.
    UChar source[2];
    int32_t source_len = 0;
    U16_APPEND_UNSAFE(source, source_len, c);
    UChar lowered[16];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t lowered_len = u_strToLower(lowered, 16, source, source_len, "", &status);
    if (U_FAILURE(status)) return;
    std::u32string mapped;
    for (int32_t i = 0; i < lowered_len;) {
      UChar32 d = 0;
      U16_NEXT(lowered, i, lowered_len, d);
      mapped += static_cast<char32_t>(d);
    }
    // U+0130 lowers to "i" plus U+0307, two characters, so it is stored; "A" gives just the "a" of
    // u_tolower and is skipped.
    if (mapped.size() == 1 && mapped[0] == static_cast<char32_t>(u_tolower(c))) return;
    std::string utf8;
    for (char32_t d : mapped) kx::append_utf8(d, utf8);
    entries_.emplace_back(static_cast<char32_t>(c), std::move(utf8));
  }

  std::vector<std::pair<char32_t, std::string>> entries_;
};

const FullMappings& full_mappings() {
  // Built on the first call; the language makes this initialisation run once even when several
  // threads arrive together.
  static const FullMappings mappings;
  return mappings;
}

}  // namespace

bool is_ascii(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  while (n >= 8) {
    uint64_t word;
    // Copying avoids an unaligned read through a cast pointer.
    std::memcpy(&word, p, 8);
    // The mask picks the top bit of each of the eight bytes, so byte order does not matter.
    if ((word & 0x8080808080808080ull) != 0) return false;
    p += 8;
    n -= 8;
  }
  uint8_t any = 0;
  for (size_t i = 0; i < n; ++i) any |= static_cast<uint8_t>(p[i]);
  return any < 0x80;
}

void ascii_to_lowercase(std::string& text) {
  // Branch-free per byte, so that the compiler works on wide chunks.
  auto* p = reinterpret_cast<uint8_t*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    // The subtraction wraps in eight bits, so only A to Z land below 26: "@" gives 255 and "["
    // gives 26. Bytes from 0x80 up give 63 or more and stay as they are.
    p[i] = static_cast<uint8_t>(b | (static_cast<uint8_t>(b - 'A') < 26 ? 0x20 : 0));
  }
}

void to_lowercase_unicode(std::string_view text, std::string& out) {
  const FullMappings& special = full_mappings();
  // out is emptied before text is read, so text must not point into it.
  out.clear();
  out.reserve(std::max<size_t>(50, text.size()));
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b | (static_cast<uint8_t>(b - 'A') < 26 ? 0x20 : 0));
      ++i;
      continue;
    }
    char32_t c;
    const size_t len = kx::decode_utf8(text, i, c);
    // An invalid byte is copied unchanged, and decoding resumes at the very next byte.
    if (len == 0) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (const std::string* mapped = special.find(c)) {
      out += *mapped;
    } else {
      kx::append_utf8(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))), out);
    }
    i += len;
  }
}

}  // namespace kestrix::tokenizer
