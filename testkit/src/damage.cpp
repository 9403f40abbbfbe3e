/*
 * Makes damaged copies of byte strings, and reads and writes whole files. The sweep over single
 * bytes relies on flip_byte and the tail cut on truncate. A bad index or a file that cannot be
 * opened ends in an assertion, not in a returned error.
 */
#include "kx/testkit/damage.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "kx/assert.h"

namespace kx::testkit {

Bytes flip_byte(std::span<const uint8_t> bytes, std::ptrdiff_t index, uint8_t mask) {
  Bytes out(bytes.begin(), bytes.end());
  const auto size = static_cast<std::ptrdiff_t>(out.size());
  // With 4 bytes, -1 becomes 3 and -4 becomes 0, while -5 becomes -1 and fails the assertion.
  // Empty input has no valid index.
  const std::ptrdiff_t at = index < 0 ? size + index : index;
  KX_ASSERT(at >= 0 && at < size);
  out[static_cast<size_t>(at)] ^= mask;
  return out;
}

Bytes truncate(std::span<const uint8_t> bytes, size_t n) {
  return Bytes(bytes.begin(),
               bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, bytes.size())));
}

Bytes cut_tail(std::span<const uint8_t> bytes, size_t n) {
  // Sizes are unsigned: taking 5 from 3 would wrap to a huge count, and truncate would then keep
  // all 3 bytes instead of none.
  return truncate(bytes, bytes.size() >= n ? bytes.size() - n : 0);
}

std::vector<Bytes> all_single_byte_flips(std::span<const uint8_t> bytes, uint8_t mask) {
  std::vector<Bytes> out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    out.push_back(flip_byte(bytes, static_cast<std::ptrdiff_t>(i), mask));
  }
  return out;
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  KX_ASSERT_MSG(in.good(), "cannot open file");
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  KX_ASSERT_MSG(out.good(), "cannot create file");
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kx::testkit
