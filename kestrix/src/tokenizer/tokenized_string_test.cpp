/*
 * Pins the JSON and binary forms of tokens and pre-tokenized strings, the errors for bad input,
 * and the replay of stored tokens. One sample value and its exact JSON text serve the writing,
 * reading and binary tests, so the forms are checked against each other. Token errors are compared
 * by their detailed text, whereas pre-tokenized strings must give the same message whatever is
 * wrong with the JSON.
 */
#include "kestrix/tokenizer/tokenized_string.h"

#include <gtest/gtest.h>

#include "kestrix/tokenizer/tokens_testing.h"
#include "kx/testkit/matchers.h"

namespace kestrix::tokenizer {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using testutil::collect;
using testutil::token;

// Repeated here because the constant of the same name in the implementation sits in an unnamed
// namespace.
constexpr const char* PARSE_FAILED = "Failed to parse string data as PreTokenizedString.";

// The quotes in the text make the JSON form need escapes. The second token covers bytes 2 to 5,
// quotes included.
PreTokenizedString sample() {
  return PreTokenizedString{"A \"b\"", {token(0, 1, 0, "A"), token(2, 5, 1, "\"b\"")}};
}

const std::string SAMPLE_JSON =
    R"({"text":"A \"b\"","tokens":[{"offset_from":0,"offset_to":1,"position":0,"text":"A",)"
    R"("position_length":1},{"offset_from":2,"offset_to":5,"position":1,"text":"\"b\"",)"
    R"("position_length":1}]})";

TEST(TokenJsonTest, WritesCompactJsonInFieldOrder) {
  // 18446744073709551615 is the largest 64-bit unsigned value and must be written without loss.
  EXPECT_THAT(token_to_json(Token{3, 18446744073709551615ull, 7, "say \"hi\"\n", 2}),
              IsOkAndEq(std::string(R"({"offset_from":3,"offset_to":18446744073709551615,)"
                                    R"("position":7,"text":"say \"hi\"\n","position_length":2})")));
  // The byte 0xFF never occurs in UTF-8, so the dump has to fail.
  EXPECT_THAT(token_to_json(Token{0, 0, 0, "bad \xFF", 1}), kx::testkit::IsErr());
}

TEST(TokenJsonTest, ReadsObjectsAndArrays) {
  const Token expected{1, 4, 2, "día", 1};
  // The same token with keys in order, reordered with an escaped letter, with unknown keys around
  // it, and as a positional array. The offsets are not compared with the text: "día" has 4 bytes,
  // while 1 to 4 spans 3.
  const char* accepted[] = {
      R"({"offset_from":1,"offset_to":4,"position":2,"text":"día","position_length":1})",
      R"( {"position_length":1,"text":"d\u00eda","position":2,"offset_to":4,"offset_from":1} )",
      (R"({"offset_from":1,"extra":{"deep":[1,{"x":null}]},"offset_to":4,"position":2,)"
       R"("text":"día","position_length":1,"extra":true})"),
      R"([1,4,2,"día",1])",
  };
  for (const char* json : accepted) {
    SCOPED_TRACE(json);
    EXPECT_THAT(token_from_json(json), IsOkAndEq(expected));
  }
}

TEST(TokenJsonTest, RefusesBadTokens) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Each case breaks one rule. 18446744073709551616 is one above the 64-bit range, so it is
  // reported as a floating-point number. A short array fails at its end and a long one at its
  // sixth value, hence two messages.
  const Case cases[] = {
      {R"({"offset_from":1,"offset_to":4,"position":2,"text":"a"})",
       "missing key \"position_length\""},
      {R"({"offset_from":1,"offset_from":1,"offset_to":4,"position":2,"text":"a",)"
       R"("position_length":1})",
       "key \"offset_from\" given twice"},
      {R"({"offset_from":-1,"offset_to":4,"position":2,"text":"a","position_length":1})",
       "expected an unsigned integer for \"offset_from\", found a negative integer"},
      {R"({"offset_from":1.5,"offset_to":4,"position":2,"text":"a","position_length":1})",
       "expected an unsigned integer for \"offset_from\", found a floating-point number"},
      {R"({"offset_from":18446744073709551616,"offset_to":4,"position":2,"text":"a",)"
       R"("position_length":1})",
       "expected an unsigned integer for \"offset_from\", found a floating-point number"},
      {R"({"offset_from":1,"offset_to":4,"position":2,"text":5,"position_length":1})",
       "expected a string for \"text\", found an unsigned integer"},
      {R"([1,4,2,"a"])", "a token array needs exactly 5 values"},
      {R"([1,4,2,"a",1,1])", "too many values in an array"},
      {R"("a")", "expected a token, found a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_THAT(token_from_json(c.json), IsErrWithText(c.error));
  }
  // These fail in the parser itself, so only the failure is checked and not nlohmann's wording.
  EXPECT_THAT(token_from_json(R"([1,4,2,"a",1] x)"), kx::testkit::IsErr());
  EXPECT_THAT(token_from_json(""), kx::testkit::IsErr());
}

TEST(PreTokenizedStringTest, JsonFormRoundTrips) {
  EXPECT_THAT(sample().to_json(), IsOkAndEq(SAMPLE_JSON));
  EXPECT_THAT(PreTokenizedString::from_json(SAMPLE_JSON), IsOkAndEq(sample()));
  // Empty members are still written, since reading requires both keys.
  EXPECT_THAT(PreTokenizedString{}.to_json(), IsOkAndEq(std::string(R"({"text":"","tokens":[]})")));
}

TEST(PreTokenizedStringTest, ReadsEveryAcceptedShape) {
  // Object and array forms may be mixed at either level, keys may come in any order, unknown keys
  // may hold nested values, and the four JSON whitespace characters may surround the value.
  const char* accepted[] = {
      (R"({"tokens":[[0,1,0,"A",1],{"text":"\"b\"","position_length":1,"position":1,)"
       R"("offset_to":5,"offset_from":2}],"text":"A \"b\""})"),
      R"(["A \"b\"",[[0,1,0,"A",1],[2,5,1,"\"b\"",1]]])",
      R"({"other":[[[]]],"text":"A \"b\"","tokens":[[0,1,0,"A",1],[2,5,1,"\"b\"",1]],"x":1})",
      " \t\r\n[\"A \\\"b\\\"\",[[0,1,0,\"A\",1],[2,5,1,\"\\\"b\\\"\",1]]] \n\t\r",
  };
  for (const char* json : accepted) {
    SCOPED_TRACE(json);
    EXPECT_THAT(PreTokenizedString::from_json(json), IsOkAndEq(sample()));
  }
}

TEST(PreTokenizedStringTest, RefusesBadJsonWithOneText) {
  // Covers trailing input, missing and repeated keys, wrong types, wrong array lengths, a comment,
  // invalid UTF-8, a lone surrogate escape, unclosed arrays, empty input and a bare null.
  const char* refused[] = {
      R"({"text":"a","tokens":[]} x)",
      R"({"text":"a","tokens":[]}})",
      R"({"text":"a"})",
      R"({"tokens":[]})",
      R"({"text":"a","text":"b","tokens":[]})",
      R"({"text":"a","tokens":[],"tokens":[]})",
      R"({"text":1,"tokens":[]})",
      R"({"text":"a","tokens":{}})",
      R"({"text":"a","tokens":[[0,1,0,"a"]]})",
      R"({"text":"a","tokens":[{"offset_from":0}]})",
      R"(["a"])",
      R"(["a",[],1])",
      R"({"text":"a","tokens":[]/*c*/})",
      "{\"text\":\"\xFF\",\"tokens\":[]}",
      R"({"text":"\ud800","tokens":[]})",
      "[[[[[[[[[[[[[[[[[[[[",
      "",
      "null",
  };
  for (const char* json : refused) {
    SCOPED_TRACE(json);
    EXPECT_THAT(PreTokenizedString::from_json(json), IsErrWithText(PARSE_FAILED));
  }
  auto error = PreTokenizedString::from_json("{");
  ASSERT_TRUE(error.is_err());
  // The kind is Other here, whereas token parsing reports InvalidData.
  EXPECT_EQ(error.error().kind(), kx::IoErrorKind::Other);
}

TEST(PreTokenizedStringTest, BinaryFormIsTheJsonAsAString) {
  std::vector<uint8_t> bytes;
  kestrix_common::VecWriter writer(bytes);
  ASSERT_THAT(sample().serialize(writer), IsOk());
  ASSERT_EQ(SAMPLE_JSON.size(), 185u);
  // Two length bytes come before the JSON, because 185 does not fit into the seven bits of one
  // byte.
  ASSERT_EQ(bytes.size(), 2 + SAMPLE_JSON.size());
  EXPECT_EQ(bytes[0], 0x39);  // 185 = 57 + 1 * 128: low group first, last byte marked
  EXPECT_EQ(bytes[1], 0x81);
  EXPECT_EQ(std::string(bytes.begin() + 2, bytes.end()), SAMPLE_JSON);

  kestrix_common::ByteReader reader(bytes);
  EXPECT_THAT(PreTokenizedString::deserialize(reader), IsOkAndEq(sample()));
  EXPECT_TRUE(reader.empty());

  // Without the last byte the length promises more than the buffer holds.
  kestrix_common::ByteReader cut(bytes.data(), bytes.size() - 1);
  EXPECT_THAT(PreTokenizedString::deserialize(cut), IsErrWithText("failed to fill whole buffer"));
  // 0x83 is length 3 with the end mark. The UTF-8 error shows that the string is checked before
  // any JSON parsing.
  const std::vector<uint8_t> not_utf8 = {0x83, '"', 0xFF, '"'};
  kestrix_common::ByteReader bad(not_utf8);
  EXPECT_THAT(PreTokenizedString::deserialize(bad),
              IsErrWithText("stream did not contain valid UTF-8"));
  // Length 2 and a valid JSON object, but both required keys are missing.
  const std::vector<uint8_t> not_json = {0x82, '{', '}'};
  kestrix_common::ByteReader wrong(not_json);
  EXPECT_THAT(PreTokenizedString::deserialize(wrong), IsErrWithText(PARSE_FAILED));
}

TEST(PreTokenizedStringTest, WritingTextThatIsNotUtf8Fails) {
  const PreTokenizedString bad{"a\xFF", {}};
  EXPECT_THAT(bad.to_json(), IsErrWithText("Failed to dump PreTokenizedString to json."));
  std::vector<uint8_t> bytes;
  kestrix_common::VecWriter writer(bytes);
  EXPECT_THAT(bad.serialize(writer), IsErrWithText("Failed to dump PreTokenizedString to json."));
  // The failure comes before any write, so not even a length is left behind.
  EXPECT_TRUE(bytes.empty());
  // 0xC3 opens a two-byte sequence that is never completed; one bad token fails the whole string.
  const PreTokenizedString bad_token{"a", {token(0, 1, 0, "\xC3")}};
  EXPECT_THAT(bad_token.to_json(), IsErrWithText("Failed to dump PreTokenizedString to json."));
}

TEST(PreTokenizedStreamTest, GivesTheTokensAsTheyAre) {
  PreTokenizedStream empty(PreTokenizedString{"text", {}});
  EXPECT_FALSE(empty.advance());
  // A second call past the end must keep returning false.
  EXPECT_FALSE(empty.advance());

  // Offsets run backwards, position 5 occurs twice and one token has length 3: the stream must
  // neither sort nor correct what it is given.
  const std::vector<Token> tokens = {token(4, 9, 5, "World"), token(0, 5, 0, "hello"),
                                     Token{6, 8, 5, "x", 3}};
  PreTokenizedStream stream(PreTokenizedString{"hello World", tokens});
  EXPECT_EQ(collect(stream), tokens);
  EXPECT_EQ(stream.next(), nullptr);
}

TEST(PreTokenizedStreamDeathTest, TokenBeforeAdvanceIsAProgrammingError) {
  PreTokenizedStream stream(PreTokenizedString{"a", {token(0, 1, 0, "a")}});
  // The pattern is a regular expression, so the parentheses of the message are escaped.
  EXPECT_DEATH((void)stream.token(),
               "TokenStream not initialized. You should call advance\\(\\) at least once.");
}

}  // namespace
}  // namespace kestrix::tokenizer
