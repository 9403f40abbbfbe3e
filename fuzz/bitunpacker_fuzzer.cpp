// Random bytes, widths and index ranges through BitUnpacker::get and the bulk
// range search, checked against a bit-by-bit reader. Input: width byte,
// first and end (u32 LE), low and high (u64 LE), then the packed data.
// links: kestrix_bitpacker
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "kestrix_bitpacker/bit_unpacker.h"

namespace {

using kestrix_bitpacker::BitUnpacker;

constexpr size_t HEADER_LEN = 1 + 4 + 4 + 8 + 8;

template <class T>
T read_le(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

// Bit k of the stream, 0 past the data.
uint64_t reference_get(std::span<const uint8_t> data, unsigned num_bits, uint64_t index) {
  uint64_t value = 0;
  for (unsigned b = 0; b < num_bits; ++b) {
    const uint64_t bit = index * num_bits + b;
    if (bit / 8 < data.size() && ((data[bit / 8] >> (bit % 8)) & 1) != 0) {
      value |= uint64_t{1} << b;
    }
  }
  return value;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < HEADER_LEN) return 0;
  const uint32_t width = input[0] % 66;  // 57..63 and 65 must be refused
  uint32_t first = read_le<uint32_t>(input + 1);
  uint32_t end = read_le<uint32_t>(input + 5);
  const uint64_t low = read_le<uint64_t>(input + 9);
  const uint64_t high = read_le<uint64_t>(input + 17);
  // The data is the tail of the input, so a read past it leaves the buffer.
  const std::span<const uint8_t> data(input + HEADER_LEN, size - HEADER_LEN);

  auto created = BitUnpacker::create(width);
  if (width > 56 && width != 64) {
    check(created.is_err() &&
          created.error().message() == "assertion failed: num_bits <= 7 * 8 || num_bits == 64");
    return 0;
  }
  check(created.is_ok());
  const BitUnpacker& reader = created.value();

  // Every index whose bits lie inside the data, then a few past it.
  const uint64_t num_values = width == 0 ? 64 : data.size() * 8 / width;
  for (uint64_t i = 0; i < num_values + 4; ++i) {
    check(reader.get(i, data) == reference_get(data, width, i));
  }

  // Width 0 stores nothing, so only the caller's range bounds its results:
  // keep it small. Other widths are bounded by the data through the check.
  if (width == 0) {
    first %= 4096;
    end %= 4096;
  }
  std::vector<uint32_t> ids = {1, 2, 3};
  const auto r = reader.get_ids_for_value_range(low, high, first, end, data, ids);
  const bool past_data = (uint64_t{width} * end + 7) / 8 > data.size();
  const bool cannot_match = width <= 32 && low > 0xFFFFFFFFu;
  if (past_data && !cannot_match) {
    check(r.is_err() && r.error().message() == "Requested index is out of bounds.");
    check(ids.empty());
    return 0;
  }
  check(r.is_ok());
  if (cannot_match) {
    check(ids.empty());
    return 0;
  }
  size_t next = 0;
  for (uint32_t i = first; i < end; ++i) {
    const uint64_t v = reference_get(data, width, i);
    if (low <= v && v <= high) {
      check(next < ids.size() && ids[next] == i);
      ++next;
    }
  }
  check(next == ids.size());
  return 0;
}
