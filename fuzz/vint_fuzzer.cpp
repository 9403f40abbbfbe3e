// Decodes random bytes as VInts, 128-bit VInts, length-prefixed strings and
// 32-bit VInts: every read either succeeds and consumes what it says, or fails
// with its error, never reading past the input.
// links: kestrix_common
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "kestrix_common/binary.h"

namespace {

using kestrix_common::ByteReader;
using kestrix_common::VInt;
using kestrix_common::VIntU128;

void check(bool ok) {
  if (!ok) std::abort();
}

// A successful read consumed bytes ending in one with bit 7 set; a re-encoding
// of a value read from at most 10 bytes gives those bytes back when they were
// minimal.
void vints(std::span<const uint8_t> input) {
  ByteReader in = input;
  while (!in.empty()) {
    const ByteReader before = in;
    auto v = VInt::deserialize(in);
    if (v.is_err()) {
      check(in.empty());
      break;
    }
    const size_t used = before.size() - in.size();
    check(used >= 1 && (before[used - 1] & 0x80) != 0);
    std::vector<uint8_t> again;
    v->serialize_into_vec(again);
    check(again.size() <= used);
    const bool minimal = used == 1 || (before[used - 1] & 0x7F) != 0;
    if (used <= 9 && minimal) check(std::equal(again.begin(), again.end(), before.begin()));
  }
}

void vints128(std::span<const uint8_t> input) {
  ByteReader in = input;
  while (!in.empty()) {
    const size_t size = in.size();
    auto v = VIntU128::deserialize(in);
    if (v.is_err()) break;
    check(in.size() < size);
  }
}

void strings(std::span<const uint8_t> input) {
  ByteReader in = input;
  while (!in.empty()) {
    const size_t size = in.size();
    auto s = kestrix_common::deserialize<std::string>(in);
    if (s.is_err()) break;
    check(size - in.size() > s->size());
  }
}

void u32_vints(std::span<const uint8_t> input) {
  std::span<const uint8_t> data = input;
  while (!data.empty()) {
    const std::span<const uint8_t> before = data;
    auto v = kestrix_common::read_u32_vint(data);
    if (v.is_err()) {
      check(data.size() == before.size());
      break;
    }
    const size_t used = before.size() - data.size();
    check(used >= 1 && used <= 5);
    // The full reader sees the same value in its low 32 bits.
    ByteReader full = before;
    auto wide = VInt::deserialize(full);
    check(wide.is_ok() && static_cast<uint32_t>(wide->value) == *v && full.size() == data.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  vints(input);
  vints128(input);
  strings(input);
  u32_vints(input);
  return 0;
}
