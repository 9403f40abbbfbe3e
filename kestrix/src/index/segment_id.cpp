// Segment ids: generation from the system's random source and the text forms.
// The reader takes the four forms of a UUID: it strips a "urn:uuid:" prefix or
// a pair of braces, reads 32 digits without separators (the bare form only),
// and otherwise checks characters, then the five groups, then each group's
// length, so the first problem in that order is the one reported.
#include "kestrix/index/segment_id.h"

#include <fmt/core.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "kx/assert.h"
#include "kx/utf8.h"

namespace kestrix::index {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr std::string_view URN_PREFIX = "urn:uuid:";
constexpr size_t GROUP_LENGTHS[5] = {8, 4, 4, 4, 12};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string failed(std::string_view reason) {
  return "UUID parsing failed: " + std::string(reason);
}

// The character at byte `at` of the text as it reads, or its byte in hex
// when the text is not UTF-8 there.
std::string character_at(std::string_view text, size_t at) {
  const size_t len = kx::utf8_sequence_len(text, at);
  if (len == 0) return fmt::format("\\x{:02x}", static_cast<uint8_t>(text[at]));
  return std::string(text.substr(at, len));
}

std::string invalid_character(std::string_view text, size_t at) {
  return failed(
      fmt::format("invalid character: expected a hexadecimal digit or `-`, found `{}` at {}",
                  character_at(text, at), at + 1));
}

// Fills the bytes from exactly 32 hex digits.
std::array<uint8_t, 16> from_digits(std::string_view digits) {
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < 16; ++i) {
    bytes[i] = static_cast<uint8_t>(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
  }
  return bytes;
}

void append_hex(std::string& out, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    out.push_back(HEX_DIGITS[b >> 4]);
    out.push_back(HEX_DIGITS[b & 0x0F]);
  }
}

}  // namespace

SegmentId SegmentId::generate_random() {
  std::array<uint8_t, 16> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      KX_PANIC(fmt::format("could not read the system's random source: {}", std::strerror(errno)));
    }
    filled += static_cast<size_t>(n);
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return SegmentId(bytes);
}

kx::Result<SegmentId, std::string> SegmentId::parse(std::string_view text) {
  std::string_view body = text;
  size_t offset = 0;
  bool wrapped = false;
  if (body.starts_with(URN_PREFIX)) {
    body.remove_prefix(URN_PREFIX.size());
    offset = URN_PREFIX.size();
    wrapped = true;
  } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
    offset = 1;
    wrapped = true;
  }
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '-' && hex_value(body[i]) < 0)
      return kx::Err(invalid_character(text, offset + i));
  }
  if (!wrapped && body.find('-') == std::string_view::npos) {
    if (body.size() != 32) {
      return kx::Err(failed(
          fmt::format("invalid length: expected 32 hexadecimal digits, found {}", body.size())));
    }
    return SegmentId(from_digits(body));
  }
  std::vector<std::string_view> groups;
  size_t start = 0;
  while (true) {
    const size_t dash = body.find('-', start);
    groups.push_back(body.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (groups.size() != 5) {
    return kx::Err(failed(fmt::format("invalid group count: expected 5, found {}", groups.size())));
  }
  std::string digits;
  for (size_t g = 0; g < 5; ++g) {
    if (groups[g].size() != GROUP_LENGTHS[g]) {
      return kx::Err(failed(fmt::format("invalid group length in group {}: expected {}, found {}",
                                        g + 1, GROUP_LENGTHS[g], groups[g].size())));
    }
    digits += groups[g];
  }
  return SegmentId(from_digits(digits));
}

std::string SegmentId::uuid_string() const {
  std::string out;
  out.reserve(32);
  append_hex(out, bytes_);
  return out;
}

std::string SegmentId::hyphenated() const {
  std::string out;
  out.reserve(36);
  size_t at = 0;
  for (size_t g = 0; g < 5; ++g) {
    if (g > 0) out.push_back('-');
    append_hex(out, std::span<const uint8_t>(bytes_).subspan(at, GROUP_LENGTHS[g] / 2));
    at += GROUP_LENGTHS[g] / 2;
  }
  return out;
}

std::string SegmentId::debug() const { return "Seg(\"" + uuid_string().substr(0, 8) + "\")"; }

}  // namespace kestrix::index

size_t std::hash<kestrix::index::SegmentId>::operator()(
    const kestrix::index::SegmentId& id) const noexcept {
  uint64_t h = 0xCBF29CE484222325ULL;  // FNV-1a over the 16 bytes
  for (uint8_t b : id.bytes()) h = (h ^ b) * 0x100000001B3ULL;
  return static_cast<size_t>(h);
}
