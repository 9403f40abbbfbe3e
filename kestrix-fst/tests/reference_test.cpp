// The transducer against a std::map on random key sets: lookups, streams with
// every kind of bound, automaton streams and unions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kestrix_fst/automaton.h"
#include "kestrix_fst/fst_testing.h"
#include "kestrix_fst/inner_map.h"
#include "kx/testkit/seed.h"

namespace kestrix_fst {
namespace {

using raw::Bound;
using raw::Fst;
using testutil::build_fst;
using testutil::collect;
using Entries = std::map<std::string, uint64_t>;
using Items = std::vector<std::pair<std::string, uint64_t>>;

// Keys over a few letters (long shared prefixes and suffixes), with now and
// then any byte at all (wide nodes, the input index, uncommon inputs).
std::string random_key(std::mt19937_64& rng) {
  static const std::string letters = "abct";
  std::string key(rng() % 9, 'a');
  for (char& c : key) {
    c = rng() % 8 == 0 ? static_cast<char>(rng() % 256) : letters[rng() % letters.size()];
  }
  return key;
}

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
  for (size_t i = 0; i < n * 2 && entries.size() < n; ++i)
    entries[random_key(rng)] = random_output(rng);
  return entries;
}

// A key of the set, a key next to one, or anything.
std::string random_probe(std::mt19937_64& rng, const Entries& entries) {
  if (!entries.empty() && rng() % 2 == 0) {
    auto it = entries.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(rng() % entries.size()));
    std::string key = it->first;
    switch (rng() % 4) {
      case 0: return key;
      case 1: return key + static_cast<char>(rng() % 256);
      case 2: return key.empty() ? key : key.substr(0, rng() % key.size());
      default:
        if (!key.empty()) key.back() = static_cast<char>(key.back() + 1);
        return key;
    }
  }
  return random_key(rng);
}

Bound random_bound(std::mt19937_64& rng, const Entries& entries, std::string& text) {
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
    if (found < needle.size() && needle[found] == c) ++found;
  }
  return found == needle.size();
}

template <class Pred>
Items reference(const Entries& entries, const Bound& min, const Bound& max, Pred pred) {
  Items out;
  for (const auto& [key, value] : entries) {
    if (within(key, min, max) && pred(key)) out.emplace_back(key, value);
  }
  return out;
}

class ReferenceTest : public ::testing::TestWithParam<size_t> {};

TEST_P(ReferenceTest, MatchesAStdMap) {
  const uint64_t seed = kx::testkit::test_seed() + GetParam();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  const Entries entries = random_entries(rng, GetParam());
  const Fst fst = build_fst(entries);
  ASSERT_EQ(fst.key_count(), entries.size());

  for (const auto& [key, value] : entries) ASSERT_EQ(fst.get(key), value) << key;
  for (int i = 0; i < 2000; ++i) {
    const std::string probe = random_probe(rng, entries);
    const auto it = entries.find(probe);
    ASSERT_EQ(fst.get(probe), it == entries.end() ? std::nullopt : std::optional(it->second));
  }
  ASSERT_EQ(collect(fst.stream()), Items(entries.begin(), entries.end()));

  for (int i = 0; i < 300; ++i) {
    std::string lo;
    std::string hi;
    const Bound min = random_bound(rng, entries, lo);
    const Bound max = random_bound(rng, entries, hi);
    SCOPED_TRACE(::testing::Message() << "round " << i);
    ASSERT_EQ(collect(fst.range().min(min).max(max).into_stream()),
              reference(entries, min, max, [](const std::string&) { return true; }));

    const std::string needle = random_probe(rng, entries).substr(0, 3);
    ASSERT_EQ(collect(fst.search(Subsequence(needle)).min(min).max(max).into_stream()),
              reference(entries, min, max,
                        [&](const std::string& k) { return has_subsequence(k, needle); }));

    const std::string exact = random_probe(rng, entries);
    ASSERT_EQ(collect(fst.search(Str(exact)).min(min).max(max).into_stream()),
              reference(entries, min, max, [&](const std::string& k) { return k == exact; }));

    // Keys that start with a prefix: pruned subtrees and a filter at once.
    const std::string prefix = random_probe(rng, entries).substr(0, 2);
    struct StartsWith {
      using State = uint64_t;  // bytes matched; UINT64_MAX once off the prefix
      std::string prefix;
      State start_state() const { return 0; }
      bool is_match_state(State s) const { return s == prefix.size(); }
      bool can_still_match(State s) const { return s != UINT64_MAX; }
      State step(State s, uint8_t b) const {
        if (s == prefix.size() || s == UINT64_MAX) return s;
        return static_cast<uint8_t>(prefix[s]) == b ? s + 1 : UINT64_MAX;
      }
    };
    ASSERT_EQ(collect(fst.search(Intersection(StartsWith{prefix}, Subsequence(needle)))
                          .min(min)
                          .max(max)
                          .into_stream()),
              reference(entries, min, max, [&](const std::string& k) {
                return k.compare(0, prefix.size(), prefix) == 0 && has_subsequence(k, needle);
              }));
  }
}

INSTANTIATE_TEST_SUITE_P(KeyCounts, ReferenceTest, ::testing::Values(0, 1, 2, 10, 200, 5000));

TEST(ReferenceTest, UnionMatchesAMergedMap) {
  const uint64_t seed = kx::testkit::test_seed();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  std::vector<Entries> parts(4);
  std::map<std::string, std::vector<raw::IndexedOutput>> merged;
  for (size_t p = 0; p < parts.size(); ++p) {
    parts[p] = random_entries(rng, p == 3 ? 0 : 400);
    for (const auto& [key, value] : parts[p]) merged[key].push_back({p, value});
  }
  std::vector<Fst> fsts;
  for (const Entries& part : parts) fsts.push_back(build_fst(part));
  std::vector<StreamOutput> streams;
  for (const Fst& fst : fsts) streams.emplace_back(fst.stream());
  raw::StreamUnion<StreamOutput> u(std::move(streams));

  auto it = merged.begin();
  while (auto item = u.next()) {
    ASSERT_NE(it, merged.end());
    ASSERT_EQ(std::string(item->first.begin(), item->first.end()), it->first);
    std::vector<raw::IndexedOutput> got(item->second.begin(), item->second.end());
    // Pop order: by value, then by stream index among equal values.
    std::vector<raw::IndexedOutput> want = it->second;
    std::stable_sort(want.begin(), want.end(),
                     [](const auto& a, const auto& b) { return a.value < b.value; });
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].value, want[i].value);
    std::sort(got.begin(), got.end(),
              [](const auto& a, const auto& b) { return a.index < b.index; });
    ASSERT_EQ(got, it->second);
    ++it;
  }
  EXPECT_EQ(it, merged.end());
}

}  // namespace
}  // namespace kestrix_fst
