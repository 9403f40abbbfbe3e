/*
 * Checks the UTF-8 functions at the edges of what they accept: the ends of each encoded length,
 * malformed input, and the replacement of broken parts. Decoder, length and validity functions get
 * the same input, so a disagreement between them shows up.
 */
#include "kx/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "kx/debug.h"

namespace kx {
namespace {

TEST(Utf8Test, EncodesAndDecodesEveryLengthAtItsBoundaries) {
  // The values sit on both sides of each change in length and of the surrogate gap. Each pairs
  // with the entry at the same index in lengths.
  const char32_t scalars[] = {0x00,   0x7F,   0x80,   0x7FF,   0x800,
                              0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF};
  const size_t lengths[] = {1, 1, 2, 2, 3, 3, 3, 3, 4, 4};
  for (size_t k = 0; k < std::size(scalars); ++k) {
    SCOPED_TRACE(static_cast<uint32_t>(scalars[k]));
    // The leading letter puts the sequence at index 1, which shows that appending keeps existing
    // text and that decoding starts at the given index.
    std::string text = "a";
    append_utf8(scalars[k], text);
    ASSERT_EQ(text.size(), 1 + lengths[k]);
    // Starts outside the Unicode range, so a decoder that never wrote c would fail the comparison
    // for any scalar.
    char32_t c = 0xFFFFFFFF;
    EXPECT_EQ(decode_utf8(text, 1, c), lengths[k]);
    EXPECT_EQ(c, scalars[k]);
    EXPECT_EQ(utf8_sequence_len(text, 1), lengths[k]);
    EXPECT_TRUE(is_valid_utf8(text));
  }
}

TEST(Utf8Test, RefusesBrokenSequences) {
  const std::string refused[] = {
      "\x80",              // a continuation byte alone
      "\xC3",              // cut short
      "\xC3\x28",          // not a continuation byte
      "\xC0\xAF",          // overlong
      "\xE0\x80\xAF",      // overlong
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xFF",
  };
  for (const std::string& bytes : refused) {
    SCOPED_TRACE(bytes);
    char32_t c;
    EXPECT_EQ(decode_utf8(bytes, 0, c), 0u);
    EXPECT_EQ(utf8_sequence_len(bytes, 0), 0u);
    EXPECT_FALSE(is_valid_utf8(bytes));
  }
}

TEST(Utf8Test, LossyReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The number of replacements depends on how far a sequence could still have been valid. E2 82 is
  // a good beginning and gives one; in ED A0 80 the A0 may not follow ED, so each of the three
  // bytes gets its own.
  const Case cases[] = {
      {"", ""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF", "a\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated sequence: one
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                            // cut by an ASCII byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kx::quote(c.in));
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    // The output must be well formed even where the input is not, so it can go to code that
    // insists on valid text.
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
  }
}

}  // namespace
}  // namespace kx
