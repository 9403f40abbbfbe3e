/*
 * Checks a token's defaults, reset and debug text, then the next() and process() that TokenStream
 * builds on advance(). A small in-memory stream overrides just the pure virtual methods, so the
 * tests run the inherited loops themselves.
 */
#include "kestrix_tokenizer_api/token.h"

#include <gtest/gtest.h>

#include <vector>

#include "kestrix_tokenizer_api/token_stream.h"

namespace kestrix_tokenizer_api {
namespace {

// Hands out the given texts as tokens, counting positions like the built-in
// streams (one increment with wrap-around per call of advance).
class VectorStream final : public TokenStream {
 public:
  explicit VectorStream(std::vector<std::string> texts) : texts_(std::move(texts)) {}

  bool advance() override {
    // Runs before the end check: the first call wraps UINT64_MAX to 0, and calls past the end
    // still raise the position.
    ++token_.position;
    if (next_ >= texts_.size()) return false;
    token_.text = texts_[next_++];
    return true;
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  std::vector<std::string> texts_;
  size_t next_ = 0;
  Token token_;
};

TEST(TokenTest, DefaultAndResetValues) {
  Token token;
  EXPECT_EQ(token.offset_from, 0u);
  EXPECT_EQ(token.offset_to, 0u);
  EXPECT_EQ(token.position, 18446744073709551615ull);
  EXPECT_EQ(token.text, "");
  EXPECT_EQ(token.position_length, 1u);
  ++token.position;  // the increment every counting stream makes first
  EXPECT_EQ(token.position, 0u);

  // A text of 100 characters outgrows the usual inline string buffer, so the capacity check below
  // covers heap storage.
  token = Token{3, 9, 4, std::string(100, 'x'), 2};
  const size_t capacity = token.text.capacity();
  token.reset();
  EXPECT_EQ(token, Token());
  EXPECT_EQ(token.text.capacity(), capacity);
  EXPECT_EQ(Token({0, 5, 0, "he\"y", 1}).debug(),
            "Token { offset_from: 0, offset_to: 5, position: 0, text: \"he\\\"y\", "
            "position_length: 1 }");
}

TEST(TokenStreamTest, NextGivesEachTokenThenNothingForever) {
  VectorStream stream({"a", "b"});
  const Token* first = stream.next();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->text, "a");
  EXPECT_EQ(first->position, 0u);
  // Gives the same address as first, since the stream reuses one token; first must be checked
  // before this call.
  const Token* second = stream.next();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->text, "b");
  EXPECT_EQ(second->position, 1u);
  EXPECT_EQ(stream.next(), nullptr);
  EXPECT_EQ(stream.next(), nullptr);
}

TEST(TokenStreamTest, ProcessCallsTheSinkPerRemainingToken) {
  VectorStream empty({});
  int calls = 0;
  empty.process([&](const Token&) { ++calls; });
  EXPECT_EQ(calls, 0);

  VectorStream stream({"a", "b", "c"});
  // Uses up "a", so process() must carry on from there and pass just "b" and "c".
  ASSERT_TRUE(stream.advance());
  std::vector<std::string> seen;
  stream.process([&](const Token& token) { seen.push_back(token.text); });
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "c"}));
}

}  // namespace
}  // namespace kestrix_tokenizer_api
