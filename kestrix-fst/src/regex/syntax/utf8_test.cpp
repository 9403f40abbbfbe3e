/*
 * Checks how scalar ranges are split into sequences of UTF-8 byte ranges, in two ways. Fixed
 * ranges are compared with the exact text and order of their sequences. Boundary pairs and random
 * ranges go through check_exact, which collects the sequences and tests them against counts and
 * encodings worked out separately. Long ranges are probed only at their ends and middle, except
 * for one full pass over all scalars.
 */
#include "kestrix_fst/regex/syntax/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kx/testkit/seed.h"
#include "kx/utf8.h"

namespace kestrix_fst::regex::syntax {
namespace {

std::vector<std::string> sequences(uint32_t start, uint32_t end) {
  std::vector<std::string> out;
  Utf8Sequences it(start, end);
  while (std::optional<Utf8Sequence> seq = it.next()) out.push_back(seq->debug());
  return out;
}

std::vector<uint8_t> encode(uint32_t c) {
  uint8_t bytes[4];
  const size_t n = kx::encode_utf8(c, bytes);
  return std::vector<uint8_t>(bytes, bytes + n);
}

bool is_surrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

TEST(Utf8SequencesTest, SplitsAtLengthAndContinuationBoundaries) {
  struct Case {
    uint32_t start;
    uint32_t end;
    std::vector<std::string> seqs;
  };
  const Case cases[] = {
      {0x61, 0x7A, {"[61-7A]"}},
      {0x00, 0x7F, {"[00-7F]"}},
      {0xE9, 0xE9, {"[C3][A9]"}},
      {0x80, 0x7FF, {"[C2-DF][80-BF]"}},
      {0x7F, 0x80, {"[7F]", "[C2][80]"}},
      {0x800,
       0xFFFF,
       {"[E0][A0-BF][80-BF]", "[E1-EC][80-BF][80-BF]", "[ED][80-9F][80-BF]",
        "[EE-EF][80-BF][80-BF]"}},
      {0x10000,
       0x10FFFF,
       {"[F0][90-BF][80-BF][80-BF]", "[F1-F3][80-BF][80-BF][80-BF]", "[F4][80-8F][80-BF][80-BF]"}},
      {0x00,
       0x10FFFF,
       {"[00-7F]", "[C2-DF][80-BF]", "[E0][A0-BF][80-BF]", "[E1-EC][80-BF][80-BF]",
        "[ED][80-9F][80-BF]", "[EE-EF][80-BF][80-BF]", "[F0][90-BF][80-BF][80-BF]",
        "[F1-F3][80-BF][80-BF][80-BF]", "[F4][80-8F][80-BF][80-BF]"}},
      // Continuation-byte boundaries inside one length.
      {0x3B1, 0x3C9, {"[CE][B1-BF]", "[CF][80-89]"}},
      {0x100, 0x17F, {"[C4-C5][80-BF]"}},
      {0x101, 0x17F, {"[C4][81-BF]", "[C5][80-BF]"}},
      // Surrogates are cut out; a range of surrogates only yields nothing.
      {0xD7FF, 0xE000, {"[ED][9F][BF]", "[EE][80][80]"}},
      {0xD800, 0xDFFF, {}},
      {0xDC00, 0xE000, {"[EE][80][80]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.start << "-" << c.end);
    EXPECT_EQ(sequences(c.start, c.end), c.seqs);
  }
}

// The sequences of [start, end] match exactly the encodings of its scalars:
// each scalar's encoding is matched by one sequence, the sequences hold as
// many byte strings as there are scalars, and they come in increasing order.
void check_exact(uint32_t start, uint32_t end, bool every_scalar) {
  SCOPED_TRACE(testing::Message() << std::hex << start << "-" << end);
  std::vector<Utf8Sequence> seqs;
  Utf8Sequences it(start, end);
  while (std::optional<Utf8Sequence> seq = it.next()) seqs.push_back(*seq);

  uint64_t strings = 0;
  // An empty vector sorts before any other, so the first sequence passes the order check.
  std::vector<uint8_t> prev_low;
  for (const Utf8Sequence& seq : seqs) {
    uint64_t product = 1;
    std::vector<uint8_t> low;
    for (const Utf8Range& r : seq.ranges()) {
      // Both ends are included, hence the 1. [E0][A0-BF][80-BF] holds 1 * 32 * 64 = 2048 strings,
      // as many as there are scalars from 800 to FFF.
      product *= static_cast<uint64_t>(r.end - r.start) + 1;
      low.push_back(r.start);
    }
    strings += product;
    // UTF-8 byte order is scalar order.
    EXPECT_LT(prev_low, low);
    prev_low = low;
  }
  uint64_t scalars = static_cast<uint64_t>(end - start) + 1;
  const uint32_t s_lo = std::max<uint32_t>(start, 0xD800);
  const uint32_t s_hi = std::min<uint32_t>(end, 0xDFFF);
  // Without an overlap s_lo exceeds s_hi and the unsigned subtraction would wrap. For DC00-E000
  // the overlap is 1024 of 1025 values, which leaves one scalar.
  if (s_lo <= s_hi) scalars -= s_hi - s_lo + 1;
  EXPECT_EQ(strings, scalars);

  auto check = [&](uint32_t c) {
    if (is_surrogate(c)) return;
    const std::vector<uint8_t> bytes = encode(c);
    int matched = 0;
    // All sequences are tried rather than stopping at the first match, so that 0 reveals a gap and
    // 2 an overlap. Together with the equal counts, a pass over every scalar also rules out byte
    // strings that encode nothing in the range.
    for (const Utf8Sequence& seq : seqs) matched += seq.matches(bytes) ? 1 : 0;
    ASSERT_EQ(matched, 1) << std::hex << c;
  };
  if (every_scalar) {
    for (uint32_t c = start; c <= end; ++c) check(c);
  } else {
    check(start);
    check(end);
    check(start + (end - start) / 2);
  }
}

TEST(Utf8SequencesTest, MatchesExactlyTheEncodingsOfTheRange) {
  check_exact(0, 0x10FFFF, true);
  // Values on both sides of the points where the encoding length changes, the surrogates begin or
  // end, or a leading byte changes. Pairs with a == b are included, and D800-DFFF must yield no
  // sequence at all.
  const uint32_t edges[] = {0,       0x7F,    0x80,    0x7FF,   0x800,    0xFFF,
                            0x1000,  0xD7FF,  0xD800,  0xDFFF,  0xE000,   0xFFFF,
                            0x10000, 0x3FFFF, 0x40000, 0xFFFFF, 0x100000, 0x10FFFF};
  for (uint32_t a : edges) {
    for (uint32_t b : edges) {
      if (a <= b) check_exact(a, b, false);
    }
  }
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  std::uniform_int_distribution<uint32_t> scalar(0, 0x10FFFF);
  for (int i = 0; i < 2000; ++i) {
    uint32_t a = scalar(rng);
    // Two independent scalars are seldom close, so odd rounds take b at most 299 above a, capped
    // at the last scalar. Those ranges stay under the 5000 limit below and are checked scalar by
    // scalar.
    uint32_t b = i % 2 == 0 ? scalar(rng) : std::min<uint32_t>(0x10FFFF, a + scalar(rng) % 300);
    if (a > b) std::swap(a, b);
    check_exact(a, b, b - a < 5000);
  }
}

}  // namespace
}  // namespace kestrix_fst::regex::syntax
