// Byte-damage helpers for tests of readers of stored bytes: each returns a
// damaged copy and leaves its input alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace kx::testkit {

using Bytes = std::vector<uint8_t>;

// The bytes with byte `index` XORed with `mask` (index counted from the end
// when negative: -1 is the last byte).
Bytes flip_byte(std::span<const uint8_t> bytes, std::ptrdiff_t index, uint8_t mask = 0xFF);

// The first n bytes (all of them when n is larger).
Bytes truncate(std::span<const uint8_t> bytes, size_t n);

// The bytes without their last n bytes.
Bytes cut_tail(std::span<const uint8_t> bytes, size_t n);

// Every byte string obtained by flipping one byte at a time, for sweeping a
// reader over all single-byte damages of a small fixture.
std::vector<Bytes> all_single_byte_flips(std::span<const uint8_t> bytes, uint8_t mask = 0xFF);

// Whole-file helpers for damaging a file on disk.
Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);

}  // namespace kx::testkit
