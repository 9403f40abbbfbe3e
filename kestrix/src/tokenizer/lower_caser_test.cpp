#include "kestrix/tokenizer/lower_caser.h"

#include <gtest/gtest.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <random>
#include <set>

#include "kestrix/tokenizer/simple_tokenizer.h"
#include "kestrix/tokenizer/tokens_testing.h"
#include "kestrix/tokenizer/whitespace_tokenizer.h"
#include "kx/debug.h"
#include "kx/testkit/seed.h"
#include "kx/utf8.h"

namespace kestrix::tokenizer {
namespace {

using testutil::collect;
using testutil::token;

TEST(LowerCaserTest, LowerCasesEachCharacterAlone) {
  struct Case {
    std::string text;
    std::string lowered;
  };
  const Case cases[] = {
      {"HeLLo", "hello"},
      {"ÉCOLE", "école"},
      {"ΣΑΣ", "σασ"},  // no final-sigma rule
      {"\u0130", "i\u0307"},
      {"\u0130STANBUL", "i\u0307stanbul"},
      {"\u1E9E", "ß"},               // capital sharp s
      {"\u212A", "k"},               // Kelvin sign, three bytes to one
      {"\u2126", "ω"},               // ohm sign
      {"\U00010400", "\U00010428"},  // supplementary plane
      {"ǅ", "ǆ"},                    // title-case digraph
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ@[`{", "abcdefghijklmnopqrstuvwxyz@[`{"},
      {"ABCDEFGHIJÉ", "abcdefghijé"},  // non-ASCII after the first 8 bytes
      {"ÉABCDEFGHIJ", "éabcdefghij"},
      {"日本", "日本"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    std::string buffer;
    lowercase_token_text(text, buffer);
    EXPECT_EQ(text, c.lowered);
  }
}

TEST(LowerCaserTest, KeepsOffsetsAndPositionsOfTheInnerStream) {
  auto tokenizer = LowerCaser().wrap(WhitespaceTokenizer());
  EXPECT_EQ(collect(tokenizer, "HeLLo  \u0130x ΣΑΣ"),
            (std::vector<Token>{token(0, 5, 0, "hello"), token(7, 10, 1, "i\u0307x"),
                                token(11, 17, 2, "σασ")}));
}

TEST(LowerCaserTest, AsciiInPlaceAndNoAllocationOnceBuffersGrew) {
  auto tokenizer = LowerCaser().wrap(SimpleTokenizer());
  const std::string text = "ÉCOLE Straße ABC ΣΑΣ école word";
  (void)collect(tokenizer, text);  // warm up: the buffers grow here
  std::set<const char*> storage;
  auto stream = tokenizer.token_stream(text);
  while (stream.advance()) storage.insert(stream.token().text.data());
  // The token's text and the filter's buffer are exchanged, never replaced.
  EXPECT_LE(storage.size(), 2u);
}

// The reference: each character lower-cased alone by the character data, on
// UTF-16, in the root locale.
std::string reference_lower(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    const size_t len = kx::decode_utf8(text, i, c);
    UChar source[2];
    int32_t source_len = 0;
    U16_APPEND_UNSAFE(source, source_len, static_cast<UChar32>(c));
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(lowered, 8, source, source_len, "", &status);
    EXPECT_TRUE(U_SUCCESS(status));
    for (int32_t k = 0; k < n;) {
      UChar32 d;
      U16_NEXT(lowered, k, n, d);
      kx::append_utf8(static_cast<char32_t>(d), out);
    }
    i += len;
  }
  return out;
}

TEST(LowerCaserTest, MatchesThePlainReferenceOverRandomCharacters) {
  auto rng = kx::testkit::seeded_rng();
  std::string buffer;
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const size_t len = 1 + rng() % 12;
    for (size_t i = 0; i < len; ++i) {
      // Mostly the scripts with case, sometimes any scalar value.
      char32_t c = static_cast<char32_t>(rng() % 3 == 0 ? rng() % 0x110000 : rng() % 0x2000);
      if (c >= 0xD800 && c <= 0xDFFF) c = 'Q';
      kx::append_utf8(c, text);
    }
    SCOPED_TRACE(kx::debug(text));
    std::string lowered = text;
    lowercase_token_text(lowered, buffer);
    ASSERT_EQ(lowered, reference_lower(text));
  }
}

}  // namespace
}  // namespace kestrix::tokenizer
