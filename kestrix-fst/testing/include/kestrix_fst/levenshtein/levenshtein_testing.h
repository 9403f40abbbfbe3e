// The plain dynamic-programming edit distance that Levenshtein automata are
// checked against, over Unicode characters, with or without adjacent swaps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kestrix_fst/levenshtein/levenshtein.h"
#include "kx/utf8.h"

namespace kestrix_fst::levenshtein::testutil {

// The characters of the text up to its first invalid UTF-8 sequence, and
// whether there was one.
struct Decoded {
  std::vector<char32_t> chars;
  bool valid = true;
};

inline Decoded decode(std::string_view text) {
  Decoded out;
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t n = kx::decode_utf8(text, i, c);
    if (n == 0) {
      out.valid = false;
      break;
    }
    out.chars.push_back(c);
    i += n;
  }
  return out;
}

// rows[i][j]: the distance between the first i characters of a and the
// first j of b; a swap of adjacent characters costs one edit when allowed
// (restricted: swapped characters are not edited again).
inline std::vector<std::vector<uint32_t>> distance_table(const std::vector<char32_t>& a,
                                                         const std::vector<char32_t>& b,
                                                         bool swaps) {
  std::vector<std::vector<uint32_t>> d(a.size() + 1, std::vector<uint32_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<uint32_t>(i);
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<uint32_t>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const uint32_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (swaps && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d;
}

// What a DFA built from `text` must say of `key`: the distance of the whole
// key (or, with `prefix`, the smallest distance of its beginnings that stop
// before its first invalid byte), exact up to max_distance.
inline Distance reference_distance(std::string_view text, std::string_view key,
                                   uint8_t max_distance, bool swaps, bool prefix) {
  const Decoded t = decode(text);
  const Decoded k = decode(key);
  const Distance beyond = Distance::at_least(static_cast<uint8_t>(max_distance + 1));
  if (!prefix && !k.valid) return beyond;
  const auto d = distance_table(k.chars, t.chars, swaps);
  uint32_t best = d[k.chars.size()][t.chars.size()];
  if (prefix) {
    for (size_t i = 0; i <= k.chars.size(); ++i) best = std::min(best, d[i][t.chars.size()]);
  }
  return best <= max_distance ? Distance::exact(static_cast<uint8_t>(best)) : beyond;
}

}  // namespace kestrix_fst::levenshtein::testutil
