// Ascending lists of positions, matched against each other: the values two
// lists share, their number, or whether there is one. A list far shorter
// than the other looks its values up by galloping instead of merging. Used
// by the phrase scorer and the exact phrase matcher.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrix::query::position_lists {

// The first index from j on whose value reaches v (nb when none does),
// found by doubling steps from j, then by halves.
inline size_t gallop(const uint32_t* b, size_t j, size_t nb, uint32_t v) {
  size_t step = 1;
  size_t hi = j;
  while (hi < nb && b[hi] < v) {
    j = hi + 1;
    hi += step;
    step *= 2;
  }
  return static_cast<size_t>(std::lower_bound(b + j, b + std::min(hi, nb), v) - b);
}

// Calls found(v) for each value both ascending lists hold, in order, until
// it returns false. A list far shorter than the other, a, looks its values
// up by galloping instead of merging.
template <class Found>
void for_each_common(const uint32_t* a, size_t na, const uint32_t* b, size_t nb, Found&& found) {
  if (na * 8 < nb) {
    size_t j = 0;
    for (size_t i = 0; i < na; ++i) {
      j = gallop(b, j, nb, a[i]);
      if (j == nb) return;
      if (b[j] == a[i]) {
        if (!found(a[i])) return;
        ++j;
      }
    }
    return;
  }
  size_t i = 0;
  size_t j = 0;
  while (i < na && j < nb) {
    const uint32_t x = a[i];
    const uint32_t y = b[j];
    if (x == y && !found(x)) return;
    i += x <= y ? 1 : 0;
    j += y <= x ? 1 : 0;
  }
}

// The values both lists hold, written at the front of a; their number.
inline size_t intersect_into_first(uint32_t* a, size_t na, const uint32_t* b, size_t nb) {
  size_t kept = 0;
  // A value is written at or before the one being read.
  for_each_common(a, na, b, nb, [&](uint32_t v) {
    a[kept++] = v;
    return true;
  });
  return kept;
}

// The number of values both lists hold; with stop_at_first, 1 as soon as
// one is.
inline uint32_t count_common(const uint32_t* a, size_t na, const uint32_t* b, size_t nb,
                             bool stop_at_first) {
  uint32_t count = 0;
  for_each_common(a, na, b, nb, [&](uint32_t) {
    ++count;
    return !stop_at_first;
  });
  return count;
}

#if defined(__SSE2__)
// The number of values two ascending lists of at most four values each
// share, without a branch: every value of a against every value of b, four
// compares of a against b turned. Both a and b must have four readable
// values; those past na and nb count for nothing.
inline uint32_t count_common_up_to_four(const uint32_t* a, size_t na, const uint32_t* b,
                                        size_t nb) {
  const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
  const __m128i valid_a = _mm_cmplt_epi32(lanes, _mm_set1_epi32(static_cast<int>(na)));
  const __m128i valid_b = _mm_cmplt_epi32(lanes, _mm_set1_epi32(static_cast<int>(nb)));
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  __m128i eq = _mm_and_si128(_mm_cmpeq_epi32(x, y), valid_b);
  eq = _mm_or_si128(eq, _mm_and_si128(_mm_cmpeq_epi32(x, _mm_shuffle_epi32(y, 0x39)),
                                      _mm_shuffle_epi32(valid_b, 0x39)));
  eq = _mm_or_si128(eq, _mm_and_si128(_mm_cmpeq_epi32(x, _mm_shuffle_epi32(y, 0x4E)),
                                      _mm_shuffle_epi32(valid_b, 0x4E)));
  eq = _mm_or_si128(eq, _mm_and_si128(_mm_cmpeq_epi32(x, _mm_shuffle_epi32(y, 0x93)),
                                      _mm_shuffle_epi32(valid_b, 0x93)));
  eq = _mm_and_si128(eq, valid_a);
  // A value of a equals one of b at the most: one bit per value, counted
  // by a table (the baseline x86-64 has no population count instruction).
  static constexpr uint8_t BITS[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
  return BITS[_mm_movemask_ps(_mm_castsi128_ps(eq))];
}
#endif

// Whether the ascending lists share a value. a is the shorter one; one far
// shorter than the other gallops as for_each_common does.
inline bool any_common(const uint32_t* a, size_t na, const uint32_t* b, size_t nb) {
  if (na * 8 < nb) return count_common(a, na, b, nb, true) > 0;
  size_t i = 0;
  size_t j = 0;
#if defined(__SSE2__)
  // Four values of each list against each other at a time; the group with
  // the smaller last value moves on (both on a tie). A group is only left
  // once every value of the other list that could equal one of its values
  // has been compared with it, equal values included.
  while (i + 4 <= na && j + 4 <= nb) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j));
    const __m128i eq = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi32(x, y), _mm_cmpeq_epi32(x, _mm_shuffle_epi32(y, 0x39))),
        _mm_or_si128(_mm_cmpeq_epi32(x, _mm_shuffle_epi32(y, 0x4E)),
                     _mm_cmpeq_epi32(x, _mm_shuffle_epi32(y, 0x93))));
    if (_mm_movemask_epi8(eq) != 0) return true;
    const uint32_t last_a = a[i + 3];
    const uint32_t last_b = b[j + 3];
    i += last_a <= last_b ? 4 : 0;
    j += last_b <= last_a ? 4 : 0;
  }
#endif
  while (i < na && j < nb) {
    const uint32_t x = a[i];
    const uint32_t y = b[j];
    if (x == y) return true;
    i += x < y ? 1 : 0;
    j += y < x ? 1 : 0;
  }
  return false;
}

}  // namespace kestrix::query::position_lists
