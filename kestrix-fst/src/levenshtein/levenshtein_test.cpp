#include "kestrix_fst/levenshtein/levenshtein.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kestrix_fst/levenshtein/levenshtein_testing.h"
#include "kestrix_fst/raw/fst.h"
#include "kestrix_fst/raw/fst_testing.h"
#include "kx/debug.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"
#include "kx/utf8.h"

namespace kestrix_fst::levenshtein {

void PrintTo(const Distance& d, std::ostream* os) { *os << d.debug(); }

namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using testutil::reference_distance;

// One builder per distance and flag, built once for the whole test binary.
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

Dfa build(std::string_view text, uint8_t distance, bool swaps, bool prefix) {
  kx::Result<Dfa, Error> dfa = builder(distance, swaps).build_dfa(text, prefix);
  KX_ASSERT(dfa.is_ok());
  return std::move(dfa).value();
}

TEST(LevenshteinTest, MatchesTheExamples) {
  struct Case {
    std::string text;
    uint8_t distance;
    bool swaps;
    bool prefix;
    std::vector<std::string> matches;
    std::vector<std::string> misses;
  };
  const Case cases[] = {
      {"house", 0, false, false, {"house"}, {"hous", "houses", "mouse", ""}},
      {"house", 0, false, true, {"house", "houses", "housetrap"}, {"hous", "mouse"}},
      {"house", 1, false, false, {"house", "mouse", "hous", "houses"}, {"mouses", "hosue"}},
      {"house", 1, true, false, {"hosue", "ohuse", "houes"}, {"hsoue", "mouses"}},
      {"house", 2, false, false, {"hosue", "mouses", "hsoue"}, {"mice", "hsuoe\x80"}},
      {"hous", 1, false, true, {"house", "houses", "mousetrap", "hou"}, {"mice", "ho"}},
      {"", 0, false, false, {""}, {"a"}},
      {"", 1, false, false, {"", "a", "é"}, {"ab"}},
      {"", 0, false, true, {"", "anything", "\xFF\xFE"}, {}},
      // Distances count characters, not bytes.
      {"caf\xC3\xA9", 1, false, false, {"cafe", "caf", "caf\xC3\xA9s"}, {"caf\xC3", "cafes"}},
      {"\xE2\x82\xAC", 1, false, false, {"$", "", "\xF0\x9D\x84\x9E"}, {"$$", "\xE2\x82"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " d=" + std::to_string(c.distance) + (c.swaps ? " swaps" : "") +
                 (c.prefix ? " prefix" : ""));
    const Dfa dfa = build(c.text, c.distance, c.swaps, c.prefix);
    for (const std::string& key : c.matches) {
      EXPECT_TRUE(dfa.eval(key).is_exact()) << key;
    }
    for (const std::string& key : c.misses) {
      EXPECT_FALSE(dfa.eval(key).is_exact()) << key;
    }
  }
}

TEST(LevenshteinTest, ReportsTheDistanceOfEachState) {
  const Dfa dfa = build("house", 2, true, false);
  EXPECT_EQ(dfa.eval("house"), Distance::exact(0));
  EXPECT_EQ(dfa.eval("hosue"), Distance::exact(1));
  EXPECT_EQ(dfa.eval("mouses"), Distance::exact(2));
  EXPECT_EQ(dfa.eval("mice"), Distance::at_least(3));
  EXPECT_EQ(dfa.eval("h\xFFouse"), Distance::at_least(3));
  EXPECT_EQ(dfa.eval("h\xFFouse"), Distance::at_least(3));
  // The sink is state 0 and keeps every byte.
  uint32_t s = dfa.initial_state();
  for (uint8_t b : std::string("xyzw")) s = dfa.transition(s, b);
  EXPECT_EQ(s, Dfa::SINK);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(dfa.transition(Dfa::SINK, static_cast<uint8_t>(b)), 0U);
  EXPECT_FALSE(dfa.can_still_match(Dfa::SINK));
  EXPECT_EQ(Distance::exact(1).debug(), "Exact(1)");
  EXPECT_EQ(Distance::at_least(3).debug(), "AtLeast(3)");

  // Prefix mode keeps the best beginning, also over bytes that are not UTF-8.
  const Dfa prefix = build("house", 2, false, true);
  EXPECT_EQ(prefix.eval("hou"), Distance::exact(2));
  EXPECT_EQ(prefix.eval("housx"), Distance::exact(1));
  EXPECT_EQ(prefix.eval("housex"), Distance::exact(0));
  EXPECT_EQ(prefix.eval("house\xFF\x80"), Distance::exact(0));
  EXPECT_EQ(prefix.eval("hou\xFF"
                        "se"),
            Distance::exact(2));
  EXPECT_EQ(prefix.eval("ho\xFFuse"), Distance::at_least(3));
}

// Every character, and every key of up to two bytes and of three bytes
// after the lead bytes with special second-byte ranges, against the
// reference: the byte paths of the text's characters, of "any other
// character" and of bytes that are not UTF-8.
TEST(LevenshteinTest, SpellsOutEveryCharacterOverUtf8Bytes) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E";  // a é € and a four-byte one
  for (bool prefix : {false, true}) {
    SCOPED_TRACE(prefix);
    const Dfa dfa = build(text, 1, false, prefix);
    // From a state after three of the four characters, one more character
    // decides.
    const std::string start = "a\xC3\xA9\xE2\x82\xAC";
    // Every character below U+1100, a sample above, and the edges of each
    // encoding length and of the text's characters.
    std::vector<char32_t> chars;
    for (char32_t c = 0; c <= 0x10FFFF; c += c < 0x1100 ? 1 : 97) chars.push_back(c);
    for (char32_t c : {0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF, 0x20AB, 0x20AD,
                       0x1D11D, 0x1D11E, 0x1D11F}) {
      chars.push_back(c);
    }
    for (char32_t c : chars) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      std::string key = start;
      kx::append_utf8(c, key);
      ASSERT_EQ(dfa.eval(key), reference_distance(text, key, 1, false, prefix)) << kx::quote(key);
    }
    std::string key;
    for (int b1 = 0; b1 < 256; ++b1) {
      for (int b2 = -1; b2 < 256; ++b2) {
        key = start;
        key += static_cast<char>(b1);
        if (b2 >= 0) key += static_cast<char>(b2);
        ASSERT_EQ(dfa.eval(key), reference_distance(text, key, 1, false, prefix)) << kx::quote(key);
      }
    }
    // In prefix mode a key whose beginning "a\xC3\xA9\xE2\x82\xAC" is accepted
    // stays accepted: only a fourth byte tells a valid sequence from one
    // that is not, so each three-byte key is also tried with one more.
    for (int lead : {0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4}) {
      for (int b2 = 0x70; b2 < 0xD0; ++b2) {
        for (int b3 = 0x70; b3 < 0xD0; ++b3) {
          key = start;
          key += static_cast<char>(lead);
          key += static_cast<char>(b2);
          key += static_cast<char>(b3);
          ASSERT_EQ(dfa.eval(key), reference_distance(text, key, 1, false, prefix))
              << kx::quote(key);
          key += '\x80';  // completes a four-byte sequence
          ASSERT_EQ(dfa.eval(key), reference_distance(text, key, 1, false, prefix))
              << kx::quote(key);
        }
      }
    }
  }
}

// Characters of one to four bytes, among them the ends of the narrower
// second-byte ranges, and bytes that are not UTF-8 (a stray continuation, a
// cut sequence, a surrogate, an overlong form, bytes never used).
const std::vector<std::string> VALID_PIECES = {"a",
                                               "b",
                                               "c",
                                               "\xC3\xA9",
                                               "\xC3\xAA",
                                               "\xE2\x82\xAC",
                                               "\xE0\xA0\x80",
                                               "\xED\x9F\xBF",
                                               "\xF0\x9D\x84\x9E",
                                               "\xF4\x8F\xBF\xBF",
                                               "\xF0\x90\x80\x80"};
const std::vector<std::string> INVALID_PIECES = {
    "\x80",         "\xC3", "\xE2\x82",         "\xED\xA0\x80",
    "\xE0\x80\x80", "\xFF", "\xF4\x90\x80\x80", "\xC0\xAF"};

std::string random_word(std::mt19937_64& rng, size_t max_len, double invalid_share) {
  std::string out;
  const size_t len = rng() % (max_len + 1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (size_t i = 0; i < len; ++i) {
    if (unit(rng) < invalid_share) {
      out += INVALID_PIECES[rng() % INVALID_PIECES.size()];
    } else {
      out += VALID_PIECES[rng() % 5 == 0 ? rng() % VALID_PIECES.size() : rng() % 3];
    }
  }
  return out;
}

// The text with a few random edits of whole characters, so that many
// candidates fall near the maximum distance.
std::string near_word(std::mt19937_64& rng, std::string_view text) {
  std::vector<std::string> chars;
  for (char32_t c : testutil::decode(text).chars) {
    std::string s;
    kx::append_utf8(c, s);
    chars.push_back(s);
  }
  const size_t edits = rng() % 4;
  for (size_t e = 0; e < edits; ++e) {
    const size_t pos = chars.empty() ? 0 : rng() % (chars.size() + 1);
    switch (rng() % 5) {
      case 0: chars.insert(chars.begin() + pos, VALID_PIECES[rng() % VALID_PIECES.size()]); break;
      case 1:
        if (pos < chars.size()) chars.erase(chars.begin() + pos);
        break;
      case 2:
        if (pos < chars.size()) chars[pos] = VALID_PIECES[rng() % VALID_PIECES.size()];
        break;
      case 3:
        if (pos + 1 < chars.size()) std::swap(chars[pos], chars[pos + 1]);
        break;
      default: chars.insert(chars.begin() + pos, INVALID_PIECES[rng() % INVALID_PIECES.size()]);
    }
  }
  std::string out;
  for (const std::string& s : chars) out += s;
  if (rng() % 4 == 0) out += random_word(rng, 3, 0.2);
  return out;
}

TEST(LevenshteinTest, AgreesWithTheDynamicProgrammingDistance) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  for (int round = 0; round < 300; ++round) {
    const std::string text = random_word(rng, 7, 0.0);
    for (uint8_t d = 0; d <= MAX_DISTANCE; ++d) {
      for (bool swaps : {false, true}) {
        for (bool prefix : {false, true}) {
          const Dfa dfa = build(text, d, swaps, prefix);
          for (int k = 0; k < 40; ++k) {
            const std::string key = k % 2 == 0 ? near_word(rng, text) : random_word(rng, 9, 0.1);
            ASSERT_EQ(dfa.eval(key), reference_distance(text, key, d, swaps, prefix))
                << "text " << kx::quote(text) << " key " << kx::quote(key) << " d=" << int{d}
                << " swaps=" << swaps << " prefix=" << prefix;
          }
        }
      }
    }
  }
}

// Words near "house" and others, some of them not UTF-8.
std::map<std::string, uint64_t> word_entries() {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  std::map<std::string, uint64_t> entries;
  for (const char* word : {"", "house", "houses", "mouse", "hous", "hosue", "mousetrap", "mice",
                           "caf\xC3\xA9", "cafe", "\xE2\x82\xAC", "ho\xFF", "house\xFF"}) {
    entries.emplace(word, entries.size());
  }
  for (int i = 0; i < 3000; ++i) {
    std::string word = i % 2 == 0 ? random_word(rng, 7, 0.03) : near_word(rng, "house");
    entries.emplace(std::move(word), entries.size());
  }
  return entries;
}

// A transducer's automaton search yields exactly the words the reference
// accepts, in order, whatever the walk prunes: the byte walk, and the walk of
// the decoded form, which looks up the edges of a state's few live bytes
// where the byte walk steps every edge.
TEST(LevenshteinTest, SearchesATransducerOfWords) {
  const std::map<std::string, uint64_t> entries = word_entries();
  const raw::Fst fst = kestrix_fst::raw::testutil::build_fst(entries);
  const raw::Fst decoded = kestrix_fst::raw::testutil::build_fst(entries);
  ASSERT_NE(decoded.decoded(), nullptr);

  for (const char* text : {"house", "hous", "", "caf\xC3\xA9", "ab\xE2\x82\xAC"}) {
    for (uint8_t d = 0; d <= MAX_DISTANCE; ++d) {
      for (bool swaps : {false, true}) {
        for (bool prefix : {false, true}) {
          SCOPED_TRACE(kx::quote(text) + " d=" + std::to_string(d) + (swaps ? " swaps" : "") +
                       (prefix ? " prefix" : ""));
          auto dfa = std::make_shared<const Dfa>(build(text, d, swaps, prefix));
          // Each state's live bytes are those that lead out of the sink,
          // when there are few.
          for (uint32_t s = 0; s < dfa->num_states(); ++s) {
            std::vector<uint8_t> live;
            for (int b = 0; b < 256; ++b) {
              if (dfa->transition(s, static_cast<uint8_t>(b)) != Dfa::SINK) {
                live.push_back(static_cast<uint8_t>(b));
              }
            }
            const LiveBytes offered = dfa->live_bytes(s);
            if (live.size() > LiveBytes::MAX) {
              EXPECT_GT(offered.count, LiveBytes::MAX) << "state " << s;
            } else {
              EXPECT_EQ(std::vector<uint8_t>(offered.bytes.begin(),
                                             offered.bytes.begin() + offered.count),
                        live)
                  << "state " << s;
            }
          }
          std::vector<std::string> expected;
          for (const auto& entry : entries) {
            if (reference_distance(text, entry.first, d, swaps, prefix).is_exact()) {
              expected.push_back(entry.first);
            }
          }
          for (const raw::Fst* walked : {&fst, &decoded}) {
            std::vector<std::string> streamed;
            // A bound above every key keeps the first on the byte walk.
            auto builder = walked->search(SharedAutomaton<Dfa>(dfa));
            if (walked == &fst) builder.le(std::string(16, '\xFF'));
            auto stream = builder.into_stream();
            while (stream.advance()) {
              streamed.emplace_back(stream.key().begin(), stream.key().end());
            }
            ASSERT_THAT(stream.status(), IsOk());
            EXPECT_EQ(streamed, expected);
          }
        }
      }
    }
  }
}

TEST(LevenshteinTest, RefusesBadTextsAndOversizedAutomata) {
  EXPECT_THAT(builder(1, false).build_dfa("ab\xFF", false),
              IsErrWithText("The text of a Levenshtein automaton must be valid UTF-8"));
  EXPECT_THAT(builder(1, false).build_dfa("\xED\xA0\x80", true),
              kx::testkit::IsErrWithDebug("TextNotUtf8"));

  // Texts of MAX_TEXT_CHARS characters fit in the worst setting; the
  // largest DFAs come from ASCII characters of every value mixed with
  // random four-byte ones (the most byte classes with many states).
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  std::string longest;
  for (size_t i = 0; i < MAX_TEXT_CHARS; ++i) {
    kx::append_utf8(i % 2 == 0 ? char32_t(rng() % 128) : char32_t(0x10000 + rng() % 0xFFFF),
                    longest);
  }
  for (bool prefix : {false, true}) {
    kx::Result<Dfa, Error> dfa = builder(2, true).build_dfa(longest, prefix);
    ASSERT_THAT(dfa, IsOk());
    EXPECT_LE(dfa->num_states() * dfa->num_byte_classes(), MAX_TRANSITION_CELLS);
  }
  std::string too_long;
  for (size_t i = 0; i < 100'000; ++i) too_long += VALID_PIECES[rng() % VALID_PIECES.size()];
  EXPECT_THAT(builder(2, true).build_dfa(too_long, false),
              IsErrWithText("The Levenshtein automaton of this text exceeds the size limit of "
                            "4194304 transitions"));
  EXPECT_THAT(builder(0, false).build_dfa(too_long, true),
              kx::testkit::IsErrWithDebug("TooLarge(4194304)"));
}

}  // namespace
}  // namespace kestrix_fst::levenshtein
