// Builds Levenshtein automata of fuzzer texts and checks every key's answer
// against the plain dynamic-programming distance. Input: one option byte
// (bits 0-1 distance, 2 swaps, 3 prefix), the text, then keys, separated by
// 0x00 bytes. Texts and keys are cut at 64 bytes to keep the reference fast.
// links: kestrix_fst kestrix_fst_testing kestrix_common kx_support
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kestrix_fst/levenshtein/levenshtein.h"
#include "kestrix_fst/levenshtein/levenshtein_testing.h"
#include "kx/assert.h"
#include "kx/utf8.h"

namespace {

using kestrix_fst::levenshtein::LevenshteinAutomatonBuilder;
using kestrix_fst::levenshtein::MAX_DISTANCE;

const LevenshteinAutomatonBuilder& builder(uint8_t distance, bool swaps) {
  static const std::vector<LevenshteinAutomatonBuilder> builders = [] {
    std::vector<LevenshteinAutomatonBuilder> out;
    for (uint8_t d = 0; d <= MAX_DISTANCE; ++d) {
      out.emplace_back(d, false);
      out.emplace_back(d, true);
    }
    return out;
  }();
  return builders[distance * 2 + (swaps ? 1 : 0)];
}

constexpr size_t MAX_LEN = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t options = data[0];
  const auto distance = static_cast<uint8_t>((options & 3) % (MAX_DISTANCE + 1));
  const bool swaps = (options & 4) != 0;
  const bool prefix = (options & 8) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t end = rest.find('\0');
  const std::string_view text = rest.substr(0, std::min(end, MAX_LEN));

  auto dfa = builder(distance, swaps).build_dfa(text, prefix);
  if (!kx::is_valid_utf8(text)) {
    KX_ASSERT(dfa.is_err());
    return 0;
  }
  KX_ASSERT(dfa.is_ok());
  if (end == std::string_view::npos) return 0;
  std::string_view tail = rest.substr(end + 1);
  while (true) {
    const size_t cut = tail.find('\0');
    const std::string_view key = tail.substr(0, std::min(cut, MAX_LEN));
    const auto expected =
        kestrix_fst::levenshtein::testutil::reference_distance(text, key, distance, swaps, prefix);
    KX_ASSERT(dfa->eval(key) == expected);
    if (cut == std::string_view::npos) break;
    tail = tail.substr(cut + 1);
  }
  return 0;
}
