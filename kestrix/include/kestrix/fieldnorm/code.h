// Fieldnorm ids: one byte that stands for a field's length in a document,
// exact up to 40 and then rounded down to a table whose steps double every
// 8 ids (docs/formats/fieldnorm.md). Pure functions, constant tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kestrix::fieldnorm {

namespace code_detail {
constexpr std::array<uint32_t, 256> make_id_to_length() {
  std::array<uint32_t, 256> table{};
  for (uint32_t id = 0; id < 256; ++id) {
    if (id < 40) {
      table[id] = id;
    } else {
      const uint32_t k = id - 40;
      table[id] = 24 + ((8 + k % 8) << (k / 8 + 1));
    }
  }
  return table;
}
}  // namespace code_detail

// The length of each fieldnorm id, strictly increasing.
inline constexpr std::array<uint32_t, 256> FIELDNORM_ID_TO_LENGTH =
    code_detail::make_id_to_length();
static_assert(FIELDNORM_ID_TO_LENGTH[128] == 32792);
static_assert(FIELDNORM_ID_TO_LENGTH[255] == 2013265944);

inline constexpr uint32_t fieldnorm_id_to_length(uint8_t id) { return FIELDNORM_ID_TO_LENGTH[id]; }

// The largest id whose length is at most the given length; a binary search
// without branches over the table (entry 0 is 0, so every length has one).
inline uint8_t length_to_fieldnorm_id(uint32_t length) {
  const auto& t = FIELDNORM_ID_TO_LENGTH;
  size_t pos = length < t[128] ? 0 : 128;
  for (size_t step = 64; step > 0; step /= 2) {
    pos += t[pos + step] <= length ? step : 0;
  }
  pos -= t[pos] > length ? 1 : 0;
  return static_cast<uint8_t>(pos);
}

}  // namespace kestrix::fieldnorm
