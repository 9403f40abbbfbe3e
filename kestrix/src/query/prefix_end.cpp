/*
 * Turns a byte prefix into the smallest key above every key that starts with it, or nothing.
 */
#include "kestrix/query/prefix_end.h"

namespace kestrix::query {

std::optional<std::vector<uint8_t>> prefix_end(std::span<const uint8_t> prefix) {
  std::vector<uint8_t> end(prefix.begin(), prefix.end());
  while (!end.empty() && end.back() == 0xFF) end.pop_back();
  if (end.empty()) return std::nullopt;
  ++end.back();
  return end;
}

}  // namespace kestrix::query
