// The transducer against a std::map on random key sets: lookups, streams with
// every kind of bound, automaton streams and unions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kestrix_fst/automaton.h"
#include "kestrix_fst/inner_map.h"
#include "kestrix_fst/raw/fst_testing.h"
#include "kestrix_fst/regex/regex.h"
#include "kx/testkit/seed.h"

namespace kestrix_fst {
namespace {

using raw::Bound;
using raw::Fst;
using raw::testutil::build_fst;
using Entries = std::map<std::string, uint64_t>;
using Items = std::vector<std::pair<std::string, uint64_t>>;

// Keys over a few letters (long shared prefixes and suffixes), with now and
// then any byte at all (wide nodes, the input index, uncommon inputs).
std::string random_key(std::mt19937_64& rng) {
  static const std::string letters = "abct";
  // Lengths run from 0 to 8, so the empty key can turn up too. The fill byte does not matter
  // because the loop overwrites each position.
  std::string key(rng() % 9, 'a');
  for (char& c : key) {
    c = rng() % 8 == 0 ? static_cast<char>(rng() % 256) : letters[rng() % letters.size()];
  }
  return key;
}

// Mixes magnitudes: zero, below 16, below 100000 and the full 64 bits, so one set holds outputs of
// very different widths.
uint64_t random_output(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: return 0;
    case 1: return rng() % 16;
    case 2: return rng() % 100000;
    default: return rng();
  }
}

Entries random_entries(std::mt19937_64& rng, size_t n) {
  Entries entries;
  // A repeated key overwrites its earlier value and does not grow the map, so the loop stops after
  // 2n draws even if fewer than n distinct keys came up. Callers must compare against
  // entries.size(), not n.
  for (size_t i = 0; i < n * 2 && entries.size() < n; ++i)
    entries[random_key(rng)] = random_output(rng);
  return entries;
}

// A key of the set, a key next to one, or anything.
std::string random_probe(std::mt19937_64& rng, const Entries& entries) {
  // The emptiness test has to come first: rng() % entries.size() would divide by zero on an empty
  // set.
  if (!entries.empty() && rng() % 2 == 0) {
    auto it = entries.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(rng() % entries.size()));
    std::string key = it->first;
    switch (rng() % 4) {
      case 0: return key;
      case 1: return key + static_cast<char>(rng() % 256);
      // Cuts to a strict prefix of length 0 to size - 1. An empty key is returned as it is, since
      // a modulo by its size would divide by zero.
      case 2: return key.empty() ? key : key.substr(0, rng() % key.size());
      default:
        // The last byte wraps, so a key ending in 0xFF becomes one ending in 0x00 and sorts before
        // the original instead of after it.
        if (!key.empty()) key.back() = static_cast<char>(key.back() + 1);
        return key;
    }
  }
  return random_key(rng);
}

Bound random_bound(std::mt19937_64& rng, const Entries& entries, std::string& text) {
  // The text is drawn before the kind, so it holds a probe even when the bound comes out
  // unbounded.
  text = random_probe(rng, entries);
  switch (rng() % 3) {
    case 0: return Bound::unbounded();
    case 1: return Bound::included({text.begin(), text.end()});
    default: return Bound::excluded({text.begin(), text.end()});
  }
}

// The bytes of a bound, empty when unbounded.
std::string text_of(const Bound& b) {
  return b.is_unbounded() ? std::string() : std::string(b.value()->begin(), b.value()->end());
}

// Decides membership by std::string comparison, which orders chars as unsigned bytes. The kind is
// tested along with the text because an unbounded side also reads as empty text: an excluded empty
// maximum admits no key, while an unbounded one admits all of them. A minimum above the maximum
// simply rejects everything.
bool within(const std::string& key, const Bound& min, const Bound& max) {
  using kestrix_common::BoundKind;
  const std::string lo = text_of(min);
  const std::string hi = text_of(max);
  if (min.kind() == BoundKind::Included && key < lo) return false;
  if (min.kind() == BoundKind::Excluded && key <= lo) return false;
  if (max.kind() == BoundKind::Included && key > hi) return false;
  if (max.kind() == BoundKind::Excluded && key >= hi) return false;
  return true;
}

// Plain predicates for the automata.
bool has_subsequence(const std::string& key, const std::string& needle) {
  size_t found = 0;
  for (const char c : key) {
    // Greedy matching is enough: for needle "ac" and key "abc", found goes 0, 1, 1, 2. The size
    // test keeps a zero byte after a full match from equalling the string's terminator and pushing
    // found past the size. An empty needle matches every key.
    if (found < needle.size() && needle[found] == c) ++found;
  }
  return found == needle.size();
}

template <class Pred>
Items reference(const Entries& entries, const Bound& min, const Bound& max, Pred pred) {
  Items out;
  // The map iterates in key order, so the result can be compared with a stream item by item, order
  // included.
  for (const auto& [key, value] : entries) {
    if (within(key, min, max) && pred(key)) out.emplace_back(key, value);
  }
  return out;
}

// Everything a stream over an intact transducer yields; it must end without
// an error.
template <class S>
Items collect_intact(S stream) {
  Items out;
  while (stream.advance()) {
    out.emplace_back(std::string(stream.key().begin(), stream.key().end()), stream.value());
  }
  // advance() answers false for an error as well as for the end, so the status is what tells a
  // complete walk from a broken one. EXPECT is used because a fatal assertion cannot return from a
  // function with a result.
  EXPECT_TRUE(stream.status().is_ok());
  return out;
}

// Keys that start with a prefix: pruned subtrees and a filter at once.
struct StartsWith {
  using State = uint64_t;  // bytes matched; UINT64_MAX once off the prefix
  std::string prefix;
  State start_state() const { return 0; }
  // An empty prefix makes the start state match at once, so every key is accepted.
  bool is_match_state(State s) const { return s == prefix.size(); }
  // Once off the prefix no further byte can lead back, which lets a walk drop the whole subtree.
  bool can_still_match(State s) const { return s != UINT64_MAX; }
  // Both the full match and the miss are absorbing. With prefix "ab", the bytes a, b, x give
  // states 1, 2, 2, while a, x gives 1 and then UINT64_MAX. The cast matters where char is signed:
  // a prefix byte of 0x80 or more would otherwise be negative and never equal b.
  State step(State s, uint8_t b) const {
    if (s == prefix.size() || s == UINT64_MAX) return s;
    return static_cast<uint8_t>(prefix[s]) == b ? s + 1 : UINT64_MAX;
  }
};

// Regular expressions that prune (stepped at every byte) and ones that
// walks read through their lazy suffix.
const char* const PRUNING_PATTERNS[] = {"(a|x)[a-z]*", "[abct]*c", "a.*", "\\x00?b+"};
// Each pattern here must give a non-empty lazy_suffix() and each one in the array above an empty
// one; expect_decoded_walks_match asserts this, so a pattern placed in the wrong array fails the
// test.
const char* const LAZY_PATTERNS[] = {".*c", ".*(at|tt)", ".*abc", ".*\\xff", "(.*a|b.*)t"};

// Every stream without bounds through the transducer's decoded form, against
// the map: full, automata that prune and filter, regular expressions read at
// every byte and through their lazy suffix.
void expect_decoded_walks_match(const Entries& entries, std::mt19937_64& rng) {
  const Fst fst = build_fst(entries);
  // The entries passed in must have outputs that fit the decoded form, or this assertion ends the
  // helper before any walk is compared.
  ASSERT_NE(fst.decoded(), nullptr);
  const Bound all = Bound::unbounded();
  const auto any = [](const std::string&) { return true; };
  ASSERT_EQ(collect_intact(fst.stream()), reference(entries, all, all, any));
  for (int i = 0; i < 20; ++i) {
    // Cutting the probe to three bytes lets a needle match several keys; an empty probe gives a
    // needle that matches them all.
    const std::string needle = random_probe(rng, entries).substr(0, 3);
    ASSERT_EQ(collect_intact(fst.search(Subsequence(needle)).into_stream()),
              reference(entries, all, all,
                        [&](const std::string& k) { return has_subsequence(k, needle); }));
    const std::string exact = random_probe(rng, entries);
    ASSERT_EQ(collect_intact(fst.search(Str(exact)).into_stream()),
              reference(entries, all, all, [&](const std::string& k) { return k == exact; }));
    const std::string prefix = random_probe(rng, entries).substr(0, 2);
    ASSERT_EQ(collect_intact(fst.search(StartsWith{prefix}).into_stream()),
              reference(entries, all, all, [&](const std::string& k) {
                // compare() clamps to the key's length, so a key shorter than the prefix compares
                // unequal: "a" against "ab" is not a match.
                return k.compare(0, prefix.size(), prefix) == 0;
              }));
  }
  for (const char* const* patterns : {std::begin(PRUNING_PATTERNS), std::begin(LAZY_PATTERNS)}) {
    const bool lazy = patterns == std::begin(LAZY_PATTERNS);
    // The arrays have decayed to pointers in the loop's list, so the length is looked up again
    // from which array this is.
    const size_t count = lazy ? std::size(LAZY_PATTERNS) : std::size(PRUNING_PATTERNS);
    for (size_t p = 0; p < count; ++p) {
      SCOPED_TRACE(patterns[p]);
      auto regex = regex::Regex::create(patterns[p], 10u << 20);
      ASSERT_TRUE(regex.is_ok());
      ASSERT_EQ(regex->lazy_suffix().empty(), !lazy);
      // The expression is moved into shared ownership here, so the expected side below must reach
      // it through shared.inner() and not through regex.
      const SharedAutomaton<regex::Regex> shared(
          std::make_shared<const regex::Regex>(std::move(regex).value()));
      ASSERT_EQ(collect_intact(fst.search(shared).into_stream()),
                reference(entries, all, all,
                          [&](const std::string& k) { return shared.inner().matches(k); }));
    }
  }
}

// Outputs below 2^32, as the decoded form holds them.
Entries narrow_entries(std::mt19937_64& rng, size_t n) {
  Entries entries = random_entries(rng, n);
  // The shift is 0 to 31, which leaves a mask of 32 down to 1 low bits. A shift of 28, for
  // example, leaves 0xF and an output below 16.
  for (auto& [key, value] : entries) value &= 0xFFFF'FFFF >> (rng() % 32);
  return entries;
}

// The parameter is the number of keys asked for, and it also offsets the seed so that each size
// draws its own sequence.
class ReferenceTest : public ::testing::TestWithParam<size_t> {};

TEST_P(ReferenceTest, MatchesAStdMap) {
  const uint64_t seed = kx::testkit::test_seed() + GetParam();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  const Entries entries = random_entries(rng, GetParam());
  const Fst fst = build_fst(entries);
  ASSERT_EQ(fst.key_count(), entries.size());

  for (const auto& [key, value] : entries) ASSERT_EQ(fst.get(key), value) << key;
  // Probes mix present keys, near misses and unrelated keys, so both hits and absent keys are
  // looked up.
  for (int i = 0; i < 2000; ++i) {
    const std::string probe = random_probe(rng, entries);
    const auto it = entries.find(probe);
    ASSERT_EQ(fst.get(probe), it == entries.end() ? std::nullopt : std::optional(it->second));
  }
  ASSERT_EQ(collect_intact(fst.stream()), Items(entries.begin(), entries.end()));

  for (int i = 0; i < 300; ++i) {
    std::string lo;
    std::string hi;
    // The two bounds are drawn independently, so the minimum may lie above the maximum; the stream
    // must then end cleanly with no items.
    const Bound min = random_bound(rng, entries, lo);
    const Bound max = random_bound(rng, entries, hi);
    SCOPED_TRACE(::testing::Message() << "round " << i);
    ASSERT_EQ(collect_intact(fst.range().min(min).max(max).into_stream()),
              reference(entries, min, max, [](const std::string&) { return true; }));

    const std::string needle = random_probe(rng, entries).substr(0, 3);
    ASSERT_EQ(collect_intact(fst.search(Subsequence(needle)).min(min).max(max).into_stream()),
              reference(entries, min, max,
                        [&](const std::string& k) { return has_subsequence(k, needle); }));

    const std::string exact = random_probe(rng, entries);
    ASSERT_EQ(collect_intact(fst.search(Str(exact)).min(min).max(max).into_stream()),
              reference(entries, min, max, [&](const std::string& k) { return k == exact; }));

    const std::string prefix = random_probe(rng, entries).substr(0, 2);
    // Prefix and needle come from separate probes, so pruning by one automaton and filtering by
    // the other have to work at the same time, within the bounds.
    ASSERT_EQ(collect_intact(fst.search(Intersection(StartsWith{prefix}, Subsequence(needle)))
                                 .min(min)
                                 .max(max)
                                 .into_stream()),
              reference(entries, min, max, [&](const std::string& k) {
                return k.compare(0, prefix.size(), prefix) == 0 && has_subsequence(k, needle);
              }));
  }
}

TEST_P(ReferenceTest, DecodedWalksMatchAStdMap) {
  const uint64_t seed = kx::testkit::test_seed() + GetParam();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  expect_decoded_walks_match(narrow_entries(rng, GetParam()), rng);
}

// Size 0 builds a transducer without keys, where every probe comes from random_key alone.
INSTANTIATE_TEST_SUITE_P(KeyCounts, ReferenceTest, ::testing::Values(0, 1, 2, 10, 200, 5000));

// Bound texts around the keys: each key, the key with a byte more, its
// prefixes, the key with its last byte one up or down, and the extremes.
std::vector<std::string> bound_texts(const Entries& entries, std::mt19937_64& rng, size_t limit) {
  std::vector<std::string> texts{"", std::string(1, '\0'), "\xff\xff\xff"};
  for (const auto& [key, value] : entries) {
    texts.push_back(key);
    // A key followed by a zero byte is its immediate successor in byte order, so this bound
    // separates the key from everything after it.
    texts.push_back(key + '\0');
    texts.push_back(key + "\xff");
    if (!key.empty()) {
      texts.push_back(key.substr(0, key.size() - 1));
      texts.push_back(key.substr(0, key.size() / 2));
      std::string up = key;
      std::string down = key;
      up.back() = static_cast<char>(up.back() + 1);
      down.back() = static_cast<char>(down.back() - 1);
      texts.push_back(up);
      texts.push_back(down);
    }
  }
  // The shuffle skips the first three texts, so the extremes survive the cut below as long as the
  // limit is at least 3.
  std::shuffle(texts.begin() + 3, texts.end(), rng);
  if (texts.size() > limit) texts.resize(limit);
  return texts;
}

// Dictionaries at the edges of the walk, each streamed between every pair of
// bounds of every kind, through automata that accept everything, nothing, a
// single key, a subsequence or a regular expression.
TEST(ReferenceTest, EdgeCaseDictionariesMatchAStdMap) {
  std::mt19937_64 rng(kx::testkit::test_seed());
  // Keys with a zero byte are built with an explicit length, because construction from a plain
  // literal would stop at that byte.
  std::vector<std::pair<std::string, Entries>> dictionaries = {
      {"no key", {}},
      {"the empty key alone", {{"", 7}}},
      {"one key", {{"abc", 3}}},
      {"the empty key and one more", {{"", 0}, {"z", 9}}},
      {"prefixes of each other",
       {{"a", 1}, {"ab", 0}, {"abc", 5}, {"abcd", 2}, {"abcde", 300}, {"b", 4}, {"ba", 8}}},
      {"0xFF and 0x00 bytes",
       {{std::string(1, '\0'), 1},
        {std::string("\0\xff", 2), 2},
        {"a\xff", 3},
        {"\xff", 4},
        {"\xff\xff", 5},
        {std::string("\xff\0", 2), 6},
        {"\xff\xff\xff\xff", 70000}}},
  };
  // Keys longer than the key buffer's first size, on a path of more
  // branching nodes than the walk's first frames: one key leaves the long
  // path at each of its first 200 bytes.
  Entries long_keys;
  const std::string path(300, 'x');
  long_keys[path] = 1;
  long_keys[path + "y"] = 2;
  // The keys run "a", "xz", "xxa", "xxxz" and so on. Since a sorts before x and z after it,
  // branches leave on alternating sides of the long path.
  for (size_t i = 0; i < 200; ++i) long_keys[path.substr(0, i) + (i % 2 == 0 ? "a" : "z")] = i;
  dictionaries.emplace_back("long keys and deep branching", long_keys);
  // Outputs of every width, keys of every byte.
  Entries wide;
  for (int b = 0; b < 256; ++b) {
    // The single-byte keys cover each power of two up to 2^63. Byte 65, for example, gives "A" the
    // output 2 and "AA" the output 65.
    wide[std::string(1, static_cast<char>(b))] = uint64_t{1} << (b % 64);
    wide[std::string(2, static_cast<char>(b))] = b;
  }
  dictionaries.emplace_back("every byte, outputs of every width", wide);

  auto regex = regex::Regex::create("(a|x)[a-z]*", 10u << 20);
  ASSERT_TRUE(regex.is_ok());
  const regex::Regex& letters = *regex;
  for (const auto& [name, entries] : dictionaries) {
    SCOPED_TRACE(name);
    const Fst fst = build_fst(entries);
    ASSERT_EQ(collect_intact(fst.stream()), Items(entries.begin(), entries.end()));
    // This dictionary has no decoded form, so the decoded walks are skipped for it; their helper
    // asserts that the form exists.
    if (name == std::string("every byte, outputs of every width")) {
      EXPECT_EQ(fst.decoded(), nullptr);  // outputs of 32 bits and more
    } else {
      expect_decoded_walks_match(entries, rng);
    }
    // The limit bounds a quadratic loop: 10 texts make 21 bounds and 441 pairs, 24 texts make 49
    // bounds and 2401 pairs, and each pair runs five streams.
    const std::vector<std::string> texts =
        bound_texts(entries, rng, entries.size() > 100 ? 10 : 24);
    // Without entries this is the empty key, which the exact-match stream must then fail to find.
    const std::string key = entries.empty() ? "" : entries.rbegin()->first;
    std::vector<Bound> bounds{Bound::unbounded()};
    for (const std::string& t : texts) {
      bounds.push_back(Bound::included({t.begin(), t.end()}));
      bounds.push_back(Bound::excluded({t.begin(), t.end()}));
    }
    for (const Bound& min : bounds) {
      for (const Bound& max : bounds) {
        SCOPED_TRACE(::testing::Message() << "min " << ::testing::PrintToString(text_of(min))
                                          << " max " << ::testing::PrintToString(text_of(max)));
        ASSERT_EQ(collect_intact(fst.range().min(min).max(max).into_stream()),
                  reference(entries, min, max, [](const std::string&) { return true; }));
        // An empty needle accepts every key, so this must equal the plain range above while going
        // through an automaton.
        ASSERT_EQ(collect_intact(fst.search(Subsequence("")).min(min).max(max).into_stream()),
                  reference(entries, min, max, [](const std::string&) { return true; }));
        ASSERT_EQ(collect_intact(fst.search(Str("no such key")).min(min).max(max).into_stream()),
                  Items{});
        ASSERT_EQ(collect_intact(fst.search(Str(key)).min(min).max(max).into_stream()),
                  reference(entries, min, max, [&](const std::string& k) { return k == key; }));
        ASSERT_EQ(
            collect_intact(fst.search(letters).min(min).max(max).into_stream()),
            reference(entries, min, max, [&](const std::string& k) { return letters.matches(k); }));
      }
    }
  }
}

TEST(ReferenceTest, UnionMatchesAMergedMap) {
  const uint64_t seed = kx::testkit::test_seed();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  std::vector<Entries> parts(4);
  std::map<std::string, std::vector<raw::IndexedOutput>> merged;
  for (size_t p = 0; p < parts.size(); ++p) {
    // The fourth part is empty, so the union also has to cope with a stream that ends at once.
    parts[p] = random_entries(rng, p == 3 ? 0 : 400);
    // Parts are visited in index order and each holds a key at most once, so every merged list is
    // sorted by stream index. The comparisons below rely on that.
    for (const auto& [key, value] : parts[p]) merged[key].push_back({p, value});
  }
  std::vector<Fst> fsts;
  // All transducers are in place before the first stream is made, since a later push_back could
  // move them in memory.
  for (const Entries& part : parts) fsts.push_back(build_fst(part));
  std::vector<StreamOutput> streams;
  for (const Fst& fst : fsts) streams.emplace_back(fst.stream());
  raw::StreamUnion<StreamOutput> u(std::move(streams));

  auto it = merged.begin();
  while (auto item = u.next()) {
    // Guards the dereference of it below in case the union yields more keys than the merged map
    // holds.
    ASSERT_NE(it, merged.end());
    ASSERT_EQ(std::string(item->first.begin(), item->first.end()), it->first);
    std::vector<raw::IndexedOutput> got(item->second.begin(), item->second.end());
    // Pop order: by value, then by stream index among equal values.
    std::vector<raw::IndexedOutput> want = it->second;
    // Stability keeps equal values in stream order: values 5, 0, 5 from streams 0, 1, 2 become 0
    // from 1, then 5 from 0 and 5 from 2.
    std::stable_sort(want.begin(), want.end(),
                     [](const auto& a, const auto& b) { return a.value < b.value; });
    ASSERT_EQ(got.size(), want.size());
    // The values are checked in pop order here; sorting by index afterwards checks that each value
    // came from the right stream.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].value, want[i].value);
    std::sort(got.begin(), got.end(),
              [](const auto& a, const auto& b) { return a.index < b.index; });
    ASSERT_EQ(got, it->second);
    ++it;
  }
  // Catches a union that stops early, which the loop alone would not notice.
  EXPECT_EQ(it, merged.end());
}

}  // namespace
}  // namespace kestrix_fst
