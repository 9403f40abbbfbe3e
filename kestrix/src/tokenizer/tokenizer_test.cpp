/*
 * Exercises TextAnalyzer as a chain of one tokenizer and its filters, through the boxed streams it
 * hands out. Most tests build the same stemming chain and compare texts, byte offsets and
 * positions. An analyzer allows one live stream, so the tests reset a stream before they open the
 * next on the same analyzer, and the death test checks that breaking this rule aborts.
 */
#include "kestrix/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include "kestrix/tokenizer/lower_caser.h"
#include "kestrix/tokenizer/remove_long.h"
#include "kestrix/tokenizer/simple_tokenizer.h"
#include "kestrix/tokenizer/stemmer.h"
#include "kestrix/tokenizer/tokens_testing.h"

namespace kestrix::tokenizer {
namespace {

using testutil::collect;
using testutil::texts;
using testutil::token;

// The limit of 10 is low enough for an ordinary long word to be dropped: "extraordinarily" has 15
// bytes.
TextAnalyzer stemming_analyzer() {
  return TextAnalyzer(SimpleTokenizer(), RemoveLongFilter::limit(10), LowerCaser(), Stemmer());
}

TEST(TextAnalyzerTest, AppliesFiltersInOrder) {
  TextAnalyzer analyzer = stemming_analyzer();
  EXPECT_EQ(collect(analyzer, "Jumping FOXES extraordinarily"),
            (std::vector<Token>{token(0, 7, 0, "jump"), token(8, 13, 1, "fox")}));
  TextAnalyzer plain(SimpleTokenizer{});
  EXPECT_EQ(texts(collect(plain, "Jumping FOXES")), (std::vector<std::string>{"Jumping", "FOXES"}));
}

TEST(TextAnalyzerTest, CopyIsIndependentOfTheOriginal) {
  TextAnalyzer original = stemming_analyzer();
  TextAnalyzer copy = original;
  // Interleave the two streams: neither disturbs the other's token or buffers.
  BoxTokenStream a = original.token_stream("Écoles Running");
  BoxTokenStream b = copy.token_stream("ΣΑΣ dogs");
  ASSERT_TRUE(a->advance());
  ASSERT_TRUE(b->advance());
  EXPECT_EQ(a->token(), token(0, 7, 0, "école"));
  // Each Greek letter takes two bytes, hence the end offset 6. The last sigma becomes the plain
  // "σ", not the word-final form.
  EXPECT_EQ(b->token(), token(0, 6, 0, "σασ"));
  ASSERT_TRUE(a->advance());
  ASSERT_TRUE(b->advance());
  EXPECT_EQ(a->token(), token(8, 15, 1, "run"));
  EXPECT_EQ(b->token(), token(7, 11, 1, "dog"));
  EXPECT_EQ(a->next(), nullptr);
  EXPECT_EQ(b->next(), nullptr);
  EXPECT_EQ(b->next(), nullptr);
  // The stream must be gone before `original` is analyzed again below.
  a.reset();
  b.reset();
  TextAnalyzer assigned(SimpleTokenizer{});
  assigned = copy;
  EXPECT_EQ(collect(assigned, "Running"), collect(original, "Running"));
}

TEST(TextAnalyzerTest, BoxedStreamProcessAndNext) {
  TextAnalyzer analyzer = stemming_analyzer();
  BoxTokenStream empty = analyzer.token_stream(" ,, ");
  int calls = 0;
  empty->process([&](const Token&) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(empty->next(), nullptr);
  empty.reset();

  BoxTokenStream stream = analyzer.token_stream("cats and dogs");
  const Token* first = stream->next();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->text, "cat");
  std::vector<std::string> rest;
  // Continues after the token that next() already took, so "cat" is not seen again.
  stream->process([&](const Token& t) { rest.push_back(t.text); });
  EXPECT_EQ(rest, (std::vector<std::string>{"and", "dog"}));
  // Filters rewrite tokens through token_mut; so may a caller.
  stream.reset();
  // The old stream had to be reset first: the right-hand side runs before the assignment would
  // release it.
  stream = analyzer.token_stream("x");
  ASSERT_TRUE(stream->advance());
  stream->token_mut().text = "y";
  EXPECT_EQ(stream->token().text, "y");
}

TEST(TextAnalyzerDeathTest, OneLiveStreamPerAnalyzer) {
  TextAnalyzer analyzer(SimpleTokenizer{});
  // Held in a named variable so that it is still alive when the second stream is requested.
  BoxTokenStream first = analyzer.token_stream("a");
  EXPECT_DEATH((void)analyzer.token_stream("b"), "one stream at a time");
}

}  // namespace
}  // namespace kestrix::tokenizer
