// labels: threaded
#include "kestrix/tokenizer/tokenizer_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "kestrix/tokenizer/raw_tokenizer.h"
#include "kestrix/tokenizer/tokens_testing.h"
#include "kestrix/tokenizer/whitespace_tokenizer.h"

namespace kestrix::tokenizer {
namespace {

using testutil::collect;
using testutil::texts;
using testutil::token;

// Fetches a new copy of the analyzer on each call, so a registration made between two calls shows
// in the second. An unknown name yields one marker string, which makes the caller's comparison
// fail with a readable message instead of dereferencing an empty optional.
std::vector<std::string> analyze(const TokenizerManager& manager, std::string_view name,
                                 std::string_view text) {
  std::optional<TextAnalyzer> analyzer = manager.get(name);
  if (!analyzer.has_value()) return {"<not registered>"};
  return texts(collect(*analyzer, text));
}

TEST(TokenizerManagerTest, FindsTheBuiltInAnalyzersByExactName) {
  TokenizerManager manager;
  for (const char* name : {"raw", "default", "en_stem", "whitespace"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(manager.get(name).has_value());
  }
  // The lookup compares the whole string: a capital letter, a trailing space or a hyphen for the
  // underscore is enough to miss.
  for (const char* name : {"Default", "", "default ", "en-stem"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(manager.get(name).has_value());
  }
}

TEST(TokenizerManagerTest, BuiltInAnalyzers) {
  TokenizerManager manager;
  std::optional<TextAnalyzer> analyzer = manager.get("default");
  ASSERT_TRUE(analyzer.has_value());
  // Offsets are byte ranges in the source text, end excluded, while the text is the filtered form:
  // "QUICK" fills bytes 4 to 9 and comes out as "quick".
  EXPECT_EQ(collect(*analyzer, "The QUICK brown fox"),
            (std::vector<Token>{token(0, 3, 0, "the"), token(4, 9, 1, "quick"),
                                token(10, 15, 2, "brown"), token(16, 19, 3, "fox")}));
  EXPECT_EQ(analyze(manager, "en_stem", "Jumping foxes"),
            (std::vector<std::string>{"jump", "fox"}));
  EXPECT_EQ(analyze(manager, "whitespace", "Hello, World!"),
            (std::vector<std::string>{"Hello,", "World!"}));
  // 12 + 88 = 100 bytes, well over the 40 that "default" works with; "raw" has no length filter
  // and gives the input back as one token, case and spaces kept.
  const std::string hundred = "Mixed Case, " + std::string(88, 'X');
  EXPECT_EQ(analyze(manager, "raw", hundred), std::vector<std::string>{hundred});
}

TEST(TokenizerManagerTest, LengthLimitComesBeforeLowerCasing) {
  TokenizerManager manager;
  // The two words sit on either side of the limit and swap sides when lower-cased. With the
  // filters in the other order, the first would be dropped at 40 bytes and the second kept at 38,
  // so the checks below would fail.
  const std::string grows = std::string(37, 'a') + "\u0130";    // 39 bytes, 40 lower-cased
  const std::string shrinks = std::string(37, 'a') + "\u212A";  // 40 bytes, 38 lower-cased
  for (const char* name : {"default", "en_stem"}) {
    SCOPED_TRACE(name);
    std::optional<TextAnalyzer> analyzer = manager.get(name);
    ASSERT_TRUE(analyzer.has_value());
    const std::vector<Token> tokens = collect(*analyzer, grows + " " + shrinks + " end");
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].text, std::string(37, 'a') + "i\u0307");
    EXPECT_EQ(tokens[0].offset_to, 39u);
    EXPECT_EQ(tokens[1].text, "end");
    // The dropped word had position 1 and its number is not reused, so the gap stays visible after
    // filtering.
    EXPECT_EQ(tokens[1].position, 2u);
  }
}

TEST(TokenizerManagerTest, GetHandsOutIndependentCopies) {
  TokenizerManager manager;
  std::optional<TextAnalyzer> first = manager.get("en_stem");
  std::optional<TextAnalyzer> second = manager.get("en_stem");
  ASSERT_TRUE(first.has_value() && second.has_value());
  // This stream stays open while the second copy analyzes another text. Shared token or stemmer
  // buffers would show up as a changed "run" below.
  BoxTokenStream a = first->token_stream("Running dogs");
  ASSERT_TRUE(a->advance());
  EXPECT_EQ(texts(collect(*second, "Jumping foxes")), (std::vector<std::string>{"jump", "fox"}));
  EXPECT_EQ(a->token(), token(0, 7, 0, "run"));
  ASSERT_TRUE(a->advance());
  EXPECT_EQ(a->token(), token(8, 12, 1, "dog"));
}

TEST(TokenizerManagerTest, RegistrationIsSeenThroughEveryCopyOfTheRegistry) {
  TokenizerManager manager;
  // Copying the manager copies the pointer to its state, so both handles read and write one map
  // under one lock.
  TokenizerManager shared = manager;
  std::optional<TextAnalyzer> before = manager.get("default");
  shared.register_tokenizer("default", WhitespaceTokenizer());
  manager.register_tokenizer("mine", TextAnalyzer(RawTokenizer()));
  EXPECT_EQ(analyze(manager, "default", "Hello, World!"),
            (std::vector<std::string>{"Hello,", "World!"}));
  EXPECT_EQ(analyze(shared, "mine", "Hello, World!"), std::vector<std::string>{"Hello, World!"});
  ASSERT_TRUE(before.has_value());
  // Replacing "default" changed only the entry in the map; the copy taken earlier keeps its own
  // filters and still splits on punctuation and lower-cases.
  EXPECT_EQ(texts(collect(*before, "Hello, World!")), (std::vector<std::string>{"hello", "world"}));
  // A registry built anew has its own map.
  EXPECT_FALSE(TokenizerManager().get("mine").has_value());
}

TEST(TokenizerManagerTest, ConcurrentGetAndRegister) {
  TokenizerManager manager;
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Each thread writes only its own element of the vector, which is sized before the threads
    // start, so the counts need no lock.
    threads.emplace_back([&manager, &failures, t] {
      for (int i = 0; i < 200; ++i) {
        if (analyze(manager, "en_stem", "Jumping foxes") !=
            std::vector<std::string>{"jump", "fox"}) {
          ++failures[t];
        }
        // The first round inserts the name and the later 199 replace it, so both paths of
        // register_tokenizer run while other threads look up "en_stem".
        manager.register_tokenizer("extra" + std::to_string(t), RawTokenizer());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  EXPECT_TRUE(manager.get("extra3").has_value());
}

}  // namespace
}  // namespace kestrix::tokenizer
