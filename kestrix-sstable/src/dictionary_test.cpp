/*
 * Builds tables in memory, opens them as dictionaries and compares lookups, bound mapping and
 * streams with answers worked out from the sorted keys. Small fixed tables pin down single
 * answers, while random tables go through check_against_reference, which runs the same checks on
 * tables with an index, with a version 2 index and with none. The expected answers depend on that
 * choice in one place: a lookup past the last key gives the key count without an index and the
 * largest u64 with one. The later tests damage or hand-build table bytes, and expect an error from
 * opening or from the stream's status, or merely that reading ends. Random generators are seeded
 * through the test kit, and one generator is shared by the steps of a test, so adding a draw
 * changes the data of the steps after it.
 */
#include "kestrix_sstable/dictionary.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kestrix_sstable/sstable_testing.h"
#include "kx/testkit/damage.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"

namespace kestrix_sstable {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using testutil::as_span;
using testutil::Bytes;
using Keys = std::vector<std::string>;
using Hits = std::vector<std::pair<std::string, uint64_t>>;

constexpr uint64_t MAX = UINT64_MAX;

// Bounds over bytes that outlive them: literals, or strings the caller keeps.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
KeyBound incl(std::string_view k) { return KeyBound::included(bytes_of(k)); }
KeyBound excl(std::string_view k) { return KeyBound::excluded(bytes_of(k)); }

// The three keys leave gaps, so a probe can fall before, on, between or after them. Members are
// initialised in the order they are declared, and dict_ is opened from table_, so table_ must stay
// first.
class SmallDictionaryTest : public ::testing::Test {
 protected:
  Bytes table_ = testutil::void_table(Keys{"a", "c", "e"});
  Dictionary<VoidSSTable> dict_ = testutil::open<VoidSSTable>(table_);
};

TEST_F(SmallDictionaryTest, MapsKeysToOrdinals) {
  struct Case {
    std::string key;
    OrdinalHit hit;
  };
  // An absent key answers with the ordinal of the first greater key: "b" lies between "a" at 0 and
  // "c" at 1, which gives next(1).
  const Case cases[] = {
      {"", OrdinalHit::next(0)},   {"a", OrdinalHit::exact(0)}, {"b", OrdinalHit::next(1)},
      {"c", OrdinalHit::exact(1)}, {"cc", OrdinalHit::next(2)}, {"e", OrdinalHit::exact(2)},
      {"f", OrdinalHit::next(3)},  // past the last key of a table without index
  };
  EXPECT_EQ(dict_.key_count(), 3u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_THAT(dict_.term_ord_or_next(c.key), IsOkAndEq(c.hit));
  }
}

TEST_F(SmallDictionaryTest, MapsKeyBoundsToOrdinalBounds) {
  struct Case {
    std::string name;
    KeyBound lower;
    KeyBound upper;
    OrdBound lo;
    OrdBound hi;
  };
  // A bound at an absent key moves to the next present key at 2 or 1 and changes kind to keep the
  // same set. The upper bound "d" included becomes ordinal 2 excluded, and the lower bound "b"
  // becomes ordinal 1 included even when "b" itself was excluded.
  const Case cases[] = {
      {"(c, d]", excl("c"), incl("d"), OrdBound::excluded(1), OrdBound::excluded(2)},
      {"[b, e)", incl("b"), excl("e"), OrdBound::included(1), OrdBound::excluded(2)},
      {"[c, e]", incl("c"), incl("e"), OrdBound::included(1), OrdBound::included(2)},
      {"(b, ..)", excl("b"), KeyBound::unbounded(), OrdBound::included(1), OrdBound::unbounded()},
      {"(.., cc]", KeyBound::unbounded(), incl("cc"), OrdBound::unbounded(), OrdBound::excluded(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(dict_.term_bounds_to_ord(c.lower, c.upper), IsOkAndEq(std::pair{c.lo, c.hi}));
  }
}

TEST_F(SmallDictionaryTest, StreamsKeyRanges) {
  auto range = dict_.range();
  auto c_to_e = dict_.range().ge("c").lt("e").into_stream();
  ASSERT_TRUE(c_to_e.is_ok());
  EXPECT_THAT(testutil::collect(c_to_e.value()), IsOkAndEq(Hits{{"c", 1}}));
  auto after_a = dict_.range().gt("a").into_stream();
  ASSERT_TRUE(after_a.is_ok());
  EXPECT_THAT(testutil::collect(after_a.value()), IsOkAndEq(Hits{{"c", 1}, {"e", 2}}));
  auto all = dict_.stream();
  ASSERT_TRUE(all.is_ok());
  EXPECT_THAT(testutil::collect(all.value()), IsOkAndEq(Hits{{"a", 0}, {"c", 1}, {"e", 2}}));
  auto none = dict_.range().gt("e").into_stream();
  ASSERT_TRUE(none.is_ok());
  EXPECT_THAT(testutil::collect(none.value()), IsOkAndEq(Hits{}));
  // Bounds that cross give an empty stream, not an error.
  auto backwards = dict_.range().ge("e").le("a").into_stream();
  ASSERT_TRUE(backwards.is_ok());
  EXPECT_THAT(testutil::collect(backwards.value()), IsOkAndEq(Hits{}));
}

TEST_F(SmallDictionaryTest, MapsOrdinalsToKeys) {
  Bytes key;
  for (uint64_t ord = 0; ord < 3; ++ord) {
    ASSERT_THAT(dict_.ord_to_term(ord, key), IsOkAndEq(true));
    // The keys are every second letter, so ordinals 0, 1 and 2 give "a", "c" and "e".
    EXPECT_EQ(testutil::as_string(key), std::string(1, static_cast<char>('a' + 2 * ord)));
  }
  // An ordinal equal to the key count is an ordinary miss, reported as false and not as an error.
  EXPECT_THAT(dict_.ord_to_term(3, key), IsOkAndEq(false));
}

TEST(DictionaryTest, EmptyTable) {
  const Bytes table = testutil::void_table(Keys{});
  const auto dict = testutil::open<VoidSSTable>(table);
  EXPECT_EQ(dict.key_count(), 0u);
  EXPECT_TRUE(dict.core().index().is_single_block());
  // With no keys, the key count is 0 and there is no index, so every probe lies past the end and
  // answers next(0).
  for (const std::string key : {"", "a", "\xFF"}) {
    EXPECT_THAT(dict.term_ord_or_next(key), IsOkAndEq(OrdinalHit::next(0)));
  }
  auto all = dict.stream();
  ASSERT_TRUE(all.is_ok());
  EXPECT_THAT(testutil::collect(all.value()), IsOkAndEq(Hits{}));
  auto bounded = dict.range().ge("a").le("z").into_stream();
  ASSERT_TRUE(bounded.is_ok());
  EXPECT_THAT(testutil::collect(bounded.value()), IsOkAndEq(Hits{}));
  Bytes key;
  EXPECT_THAT(dict.ord_to_term(0, key), IsOkAndEq(false));
}

TEST(DictionaryTest, RangeTableValues) {
  using namespace std::string_literals;
  // The keys hold zero bytes, so they need the s suffix: a plain literal turned into a string
  // would stop at the first zero. For the same reason the bounds below state their length of 4.
  // The range takes in both "col" keys and leaves out "other".
  const std::vector<std::pair<std::string, ByteRange>> entries = {
      {"col\0\x01"s, {0, 10}}, {"col\0\x02"s, {10, 25}}, {"other\0\x01"s, {25, 25}}};
  const auto dict = testutil::open<RangeSSTable>(testutil::range_table(entries));
  auto stream = dict.range()
                    .ge(std::string_view("col\x00", 4))
                    .lt(std::string_view("col\x01", 4))
                    .into_stream();
  ASSERT_TRUE(stream.is_ok());
  std::vector<ByteRange> values;
  while (stream->advance()) values.push_back(stream->value());
  ASSERT_THAT(stream->status(), IsOk());
  EXPECT_EQ(values, (std::vector<ByteRange>{{0, 10}, {10, 25}}));
}

TEST(DictionaryTest, RangeValuesOverManyBlocks) {
  std::mt19937_64 rng = kx::testkit::seeded_rng(0xB1);
  std::vector<std::pair<std::string, ByteRange>> entries;
  uint64_t offset = 0;
  for (int i = 0; i < 20000; ++i) {
    // About a third of the ranges are empty, and each range starts where the previous one ends, so
    // starts repeat when a length is 0.
    const uint64_t len = rng() % 3 == 0 ? 0 : rng() % 100000;
    // Padding to eight digits makes the byte order of the keys equal to their number order, so the
    // entries are already sorted.
    entries.emplace_back(fmt::format("column{:08}", i * 7), ByteRange{offset, offset + len});
    offset += len;
  }
  const auto dict = testutil::open<RangeSSTable>(testutil::range_table(entries));
  ASSERT_FALSE(dict.core().index().is_single_block());
  auto stream = dict.range().ge(entries[5000].first).into_stream();
  ASSERT_TRUE(stream.is_ok());
  // Starting at entry 5000 checks that key, value and ordinal stay in step when the stream begins
  // inside the table and then crosses block borders.
  for (size_t i = 5000; i < entries.size(); ++i) {
    ASSERT_TRUE(stream->advance());
    ASSERT_EQ(testutil::as_string(stream->key()), entries[i].first);
    ASSERT_EQ(stream->value(), entries[i].second) << i;
    ASSERT_EQ(stream->term_ord(), i);
  }
  // A false from advance() can mean the end or a failure, so the status is checked as well.
  EXPECT_FALSE(stream->advance());
  EXPECT_THAT(stream->status(), IsOk());
}

// Random keys with many shared prefixes: short keys over a small alphabet,
// some long ones, and the bytes 0x00 and 0xFF.
Keys random_keys(std::mt19937_64& rng, size_t n, size_t max_len) {
  // The zero byte is appended as a character because it would end the literal. Together with 0xFF
  // it tests that keys compare as unsigned bytes, with 0xFF above "z".
  const std::string alphabet = std::string("abcdz") + '\0' + '\xFF';
  // The set both sorts the keys and drops duplicates, so the loop runs until n different keys
  // exist. It would not end if the lengths allowed fewer than n.
  std::set<std::string> keys;
  while (keys.size() < n) {
    // One length in eight, on average, comes from the upper half: for max_len 20 that is 10 to 20.
    // The others are 0 to 9, so the empty key can turn up too.
    const size_t len = rng() % 8 == 0 ? max_len / 2 + rng() % (max_len / 2 + 1) : rng() % 10;
    std::string key;
    for (size_t i = 0; i < len; ++i) key += alphabet[rng() % alphabet.size()];
    keys.insert(key);
  }
  return Keys(keys.begin(), keys.end());
}

// The reference answer of term_ord_or_next.
OrdinalHit reference_hit(const Keys& keys, const std::string& key, bool has_index) {
  const auto it = std::lower_bound(keys.begin(), keys.end(), key);
  const auto pos = static_cast<uint64_t>(it - keys.begin());
  // Past the last key the answer depends on the table: with an index no block is found and the
  // ordinal is MAX, without one it is the number of keys.
  if (it == keys.end()) return OrdinalHit::next(has_index ? MAX : keys.size());
  return *it == key ? OrdinalHit::exact(pos) : OrdinalHit::next(pos);
}

// Tells whether a key lies within both bounds, independently of the dictionary. The lambda
// dereferences the value of a bound, so each call comes after a check that the bound is included
// or excluded.
bool admits(const KeyBound& lower, const KeyBound& upper, const std::string& key) {
  const auto k = as_span(key);
  const auto cmp = [&](const KeyBound& b) {
    return std::lexicographical_compare_three_way(k.begin(), k.end(), b.value()->begin(),
                                                  b.value()->end());
  };
  if (lower.kind() == BoundKind::Included && cmp(lower) < 0) return false;
  if (lower.kind() == BoundKind::Excluded && cmp(lower) <= 0) return false;
  if (upper.kind() == BoundKind::Included && cmp(upper) > 0) return false;
  if (upper.kind() == BoundKind::Excluded && cmp(upper) >= 0) return false;
  return true;
}

// The same test on ordinals, used to see which keys the bounds from term_bounds_to_ord let
// through.
bool admits(const OrdBound& lower, const OrdBound& upper, uint64_t o) {
  if (lower.kind() == BoundKind::Included && o < *lower.value()) return false;
  if (lower.kind() == BoundKind::Excluded && o <= *lower.value()) return false;
  if (upper.kind() == BoundKind::Included && o > *upper.value()) return false;
  if (upper.kind() == BoundKind::Excluded && o >= *upper.value()) return false;
  return true;
}

// A random bound: absent, or included or excluded at a present key, at a
// probe that may be absent, or past everything.
KeyBound random_bound(std::mt19937_64& rng, const Keys& keys, const Keys& probes,
                      std::string& storage) {
  // The bound only views the bytes in storage, so the caller must keep that string alive and
  // unchanged, and give each bound its own. Both key lists must be non-empty, since their sizes
  // are used as divisors.
  switch (rng() % 5) {
    case 0: return KeyBound::unbounded();
    case 1: storage = keys[rng() % keys.size()]; break;
    case 2: storage = probes[rng() % probes.size()]; break;
    case 3: storage = keys[rng() % keys.size()] + "a"; break;
    default: storage = std::string(3, '\xFF'); break;
  }
  return rng() % 2 == 0 ? KeyBound::included(as_span(storage))
                        : KeyBound::excluded(as_span(storage));
}

// An unbounded side makes no call and so leaves the builder open at that end. SST does not appear
// among the parameters and cannot be deduced, so callers name it.
template <class SST, class Builder>
void set_bounds(Builder& builder, const KeyBound& lower, const KeyBound& upper) {
  if (lower.kind() == BoundKind::Included) builder.ge(*lower.value());
  if (lower.kind() == BoundKind::Excluded) builder.gt(*lower.value());
  if (upper.kind() == BoundKind::Included) builder.le(*upper.value());
  if (upper.kind() == BoundKind::Excluded) builder.lt(*upper.value());
}

// Checks every operation of a dictionary against the sorted keys.
void check_against_reference(const Dictionary<VoidSSTable>& dict, const Keys& keys,
                             std::mt19937_64& rng) {
  const bool has_index = !dict.core().index().is_single_block();
  ASSERT_EQ(dict.key_count(), keys.size());

  auto all = dict.stream();
  ASSERT_TRUE(all.is_ok());
  Hits expected_all;
  for (size_t i = 0; i < keys.size(); ++i) expected_all.emplace_back(keys[i], i);
  ASSERT_THAT(testutil::collect(all.value()), IsOkAndEq(expected_all));

  Bytes key;
  for (int i = 0; i < 400; ++i) {
    // Each drawn ordinal is mapped to its key and the key back to its ordinal, so the two
    // directions are checked against each other as well as against the list.
    const uint64_t ord = rng() % keys.size();
    ASSERT_THAT(dict.ord_to_term(ord, key), IsOkAndEq(true));
    ASSERT_EQ(testutil::as_string(key), keys[ord]) << ord;
    ASSERT_THAT(dict.term_ord_or_next(keys[ord]), IsOkAndEq(OrdinalHit::exact(ord)));
  }
  EXPECT_THAT(dict.ord_to_term(keys.size(), key), IsOkAndEq(false));

  // The probes use the same alphabet as the keys, so they share prefixes with them: some can be
  // present, and the others fall between keys or past the end.
  const Keys probes = random_keys(rng, 400, 40);
  for (const std::string& probe : probes) {
    ASSERT_THAT(dict.term_ord_or_next(probe), IsOkAndEq(reference_hit(keys, probe, has_index)))
        << kx::quote(probe);
  }

  for (int i = 0; i < 60; ++i) {
    std::string lo_key;
    std::string hi_key;
    const KeyBound lower = random_bound(rng, keys, probes, lo_key);
    const KeyBound upper = random_bound(rng, keys, probes, hi_key);
    SCOPED_TRACE(kx::quote(lo_key) + " .. " + kx::quote(hi_key));

    auto ords = dict.term_bounds_to_ord(lower, upper);
    ASSERT_TRUE(ords.is_ok());
    Hits expected;
    // The bounds are compared by the ordinals they admit and not by value, since different bounds
    // can mean the same set: excluded(0) and included(1) as lower bounds both start at ordinal 1.
    for (uint64_t o = 0; o < keys.size(); ++o) {
      const bool in_range = admits(lower, upper, keys[o]);
      ASSERT_EQ(admits(ords->first, ords->second, o), in_range) << o;
      if (in_range) expected.emplace_back(keys[o], o);
    }

    auto builder = dict.range();
    set_bounds<VoidSSTable>(builder, lower, upper);
    const bool limited = rng() % 3 == 0;
    // The limit is sometimes the largest u64, where adding it to any ordinal above 0 would wrap
    // around, and otherwise 0 to 49, so a limit of nothing is tried too.
    const uint64_t limit = rng() % 8 == 0 ? UINT64_MAX : rng() % 50;
    if (limited) builder.limit(limit);
    auto stream = builder.into_stream();
    ASSERT_TRUE(stream.is_ok());
    auto got = testutil::collect(stream.value());
    ASSERT_TRUE(got.is_ok());
    if (limited) {
      // The limit only narrows the bytes read: the stream yields at least the
      // first `limit` keys of the range, in order.
      ASSERT_GE(got->size(), std::min<uint64_t>(limit, expected.size()));
      ASSERT_LE(got->size(), expected.size());
      // Cutting the expected hits to the number received makes the comparison below check that the
      // stream gave a prefix of the range, with nothing skipped or out of order.
      expected.resize(got->size());
    }
    ASSERT_EQ(got.value(), expected);

    // The same range through an automaton.
    auto search = dict.search(kestrix_fst::Subsequence("ab"));
    set_bounds<VoidSSTable>(search, lower, upper);
    auto filtered = search.into_stream();
    ASSERT_TRUE(filtered.is_ok());
    Hits expected_filtered;
    for (const auto& hit : expected_all) {
      if (!admits(lower, upper, hit.first)) continue;
      // Looking only from the first "a" is enough, since it leaves the longest rest in which to
      // find a "b". So "azb" matches and "bca" does not.
      const size_t a = hit.first.find('a');
      if (a != std::string::npos && hit.first.find('b', a + 1) != std::string::npos) {
        expected_filtered.push_back(hit);
      }
    }
    ASSERT_THAT(testutil::collect(filtered.value()), IsOkAndEq(expected_filtered));
  }
}

TEST(DictionaryTest, AgreesWithSortedKeysOverManyBlocks) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  struct Case {
    std::string name;
    size_t num_keys;
    size_t max_key_len;
    uint64_t min_blocks;
  };
  const Case cases[] = {
      {"one block", 300, 20, 1},
      {"tens of blocks of short keys", 20000, 20, 20},
      {"over 128 blocks of long keys", 10000, 400, 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Keys keys = random_keys(rng, c.num_keys, c.max_key_len);
    const Bytes table = testutil::void_table(keys);
    const auto dict = testutil::open<VoidSSTable>(table);
    uint64_t blocks = 1;
    // Counting starts at 1 for block 0 and asks for block 1 onwards until there is none. The
    // single-block check must come first: such an index returns its one address for any block
    // number, so the loop would never end.
    while (!dict.core().index().is_single_block() && dict.core().index().get_block(blocks)) {
      ++blocks;
    }
    std::printf("%s: %zu keys in %llu blocks\n", c.name.c_str(), keys.size(),
                static_cast<unsigned long long>(blocks));
    EXPECT_GE(blocks, c.min_blocks);
    // A minimum of 1 also serves as the mark of the case that must have no index.
    EXPECT_EQ(dict.core().index().is_single_block(), c.min_blocks == 1);
    check_against_reference(dict, keys, rng);
  }
}

TEST(DictionaryTest, ReadsVersionTwoIndexes) {
  std::mt19937_64 rng = kx::testkit::seeded_rng(0xB2);
  const Keys keys = random_keys(rng, 20000, 20);
  const Bytes v3 = testutil::void_table(keys);
  const Bytes v2 = testutil::to_v2(v3, 3);
  const auto dict = testutil::open<VoidSSTable>(v2);
  ASSERT_FALSE(dict.core().index().is_single_block());
  // Both index versions must answer alike, so the same checks run here, including MAX for a probe
  // past the last key.
  check_against_reference(dict, keys, rng);
}

TEST(DictionaryTest, VersionThreeWithoutTransducerIsOneBlock) {
  std::mt19937_64 rng = kx::testkit::seeded_rng(0xB3);
  const Keys keys = random_keys(rng, 10000, 20);
  Bytes table = testutil::void_table(keys);
  ASSERT_FALSE(testutil::open<VoidSSTable>(table).core().index().is_single_block());
  // Zero the transducer length: every block is then read as one.
  std::fill(table.end() - 28, table.end() - 20, 0);
  const auto dict = testutil::open<VoidSSTable>(table);
  ASSERT_TRUE(dict.core().index().is_single_block());
  // The blocks and the key count are untouched, so all answers stay the same except past the last
  // key, where the reference now expects 10000 in place of MAX.
  check_against_reference(dict, keys, rng);
}

TEST(DictionaryTest, StreamFromTheThirdBlockCountsItsSkippedKeys) {
  std::mt19937_64 rng = kx::testkit::seeded_rng(0xB4);
  const Keys keys = random_keys(rng, 20000, 20);
  const auto dict = testutil::open<VoidSSTable>(testutil::void_table(keys));
  // Blocks are numbered from 0, so 2 is the third.
  const auto third = dict.core().index().get_block(2);
  const auto fourth = dict.core().index().get_block(3);
  ASSERT_TRUE(third && fourth);
  // A bound in the middle of the third block.
  const uint64_t ord = (third->first_ordinal + fourth->first_ordinal) / 2;
  // With first ordinals 200 and 300, the bound is key 250. The 50 keys of the block before it are
  // not yielded, yet the first hit must still report ordinal 250.
  auto stream = dict.range().ge(keys[ord]).into_stream();
  ASSERT_TRUE(stream.is_ok());
  ASSERT_TRUE(stream->advance());
  EXPECT_EQ(testutil::as_string(stream->key()), keys[ord]);
  EXPECT_EQ(stream->term_ord(), ord);
}

TEST(DictionaryTest, IndexedTableAnswersMaxPastTheLastKey) {
  std::mt19937_64 rng = kx::testkit::seeded_rng(0xB5);
  const Keys keys = random_keys(rng, 5000, 20);
  const auto dict = testutil::open<VoidSSTable>(testutil::void_table(keys));
  EXPECT_THAT(dict.term_ord_or_next(keys.back() + "a"), IsOkAndEq(OrdinalHit::next(MAX)));
  EXPECT_THAT(dict.core().index().locate_with_key(as_span(keys.back() + "a")),
              IsOkAndEq(std::optional<uint64_t>()));
  // Locating by key and by ordinal differ past the end: a key beyond the last one finds no block,
  // while an ordinal beyond the last one gives the last block.
  EXPECT_EQ(dict.core().index().locate_with_ord(keys.size() + 10),
            dict.core().index().locate_with_ord(keys.size() - 1));
}

TEST(DictionaryTest, RefusesDamagedTrailersAndIndexes) {
  std::mt19937_64 rng = kx::testkit::seeded_rng(0xB6);
  const Bytes indexed = testutil::void_table(random_keys(rng, 5000, 20));
  const Bytes empty = testutil::void_table(Keys{});
  // Takes the table by value, so each case changes its own copy. Counted from the end, the
  // transducer length starts at 28, the index offset at 20 and the version at 4, all
  // little-endian.
  const auto with_u64 = [](Bytes b, size_t from_end, uint64_t v) {
    for (size_t i = 0; i < 8; ++i) b[b.size() - from_end + i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  const auto with_version = [](Bytes b, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b[b.size() - 4 + i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  const uint64_t fst_len = [&] {
    uint64_t v = 0;
    // Each byte is widened before the shift, because shifting a 32-bit int by 32 or more is
    // undefined.
    for (size_t i = 0; i < 8; ++i) v |= uint64_t{indexed[indexed.size() - 28 + i]} << (8 * i);
    return v;
  }();
  const uint64_t index_offset = [&] {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v |= uint64_t{indexed[indexed.size() - 20 + i]} << (8 * i);
    return v;
  }();
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;
  };
  // The first case is one byte short of the 20-byte footer. An offset of 100 fails the bounds
  // check in open(), while 10 passes it but leaves too little for the 8-byte length. A transducer
  // length of UINT64_MAX - 3 would wrap to 4 if 8 were added, so it catches a length check done by
  // adding.
  const Case cases[] = {
      {"19 bytes", Bytes(19, 0), "failed to fill whole buffer"},
      {"version 4", with_version(empty, 4),
       "Unsupported sstable version, expected one of [2, 3], found 4"},
      {"version 1", with_version(empty, 1),
       "Unsupported sstable version, expected one of [2, 3], found 1"},
      {"index offset past the table", with_u64(empty, 20, 100), "SSTable corruption"},
      {"version-3 index shorter than 8 bytes", with_u64(empty, 20, 10), "SSTable corruption"},
      {"transducer length past the index", with_u64(indexed, 28, 1 << 20), "SSTable corruption"},
      {"transducer length near the top of u64", with_u64(indexed, 28, UINT64_MAX - 3),
       "SSTable corruption"},
      {"transducer length cutting the transducer", with_u64(indexed, 28, fst_len - 1),
       "SSTable corruption"},
      {"damaged transducer version", kx::testkit::flip_byte(indexed, index_offset, 0x04),
       "SSTable corruption"},
      {"version 2 with a damaged index block", with_version(indexed, 2), "SSTable corruption"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each of these must be refused by open() itself, before any key is read.
    EXPECT_THAT(Dictionary<VoidSSTable>::open(testutil::slice_of(c.bytes)), IsErrWithText(c.error));
  }
}

// A version-3 table around hand-made blocks: the end marker, no transducer,
// the index offset and a count of two keys.
Bytes table_of_blocks(const Bytes& blocks) {
  Bytes table = blocks;
  testutil::put_le(table, 0, 4);
  testutil::put_le(table, 0, 8);  // no transducer
  // The 4-byte end marker belongs to the blocks, so the index starts after it: 10 bytes of blocks
  // give an offset of 14.
  testutil::put_le(table, blocks.size() + 4, 8);
  // open() passes the count on without comparing it with the blocks, so these tables open even
  // when their blocks do not yield two keys.
  testutil::put_le(table, 2, 8);
  testutil::put_le(table, 3, 4);
  return table;
}

TEST(DictionaryTest, StreamRefusesKeysOutOfOrder) {
  // Hand-made blocks: "b" then "a" in one block; "b" then a block starting
  // with "a"; the empty key twice.
  const Bytes same_block = testutil::stored_block({0x10, 'b', 0x10, 'a'});
  Bytes two_blocks = testutil::stored_block({0x10, 'b'});
  const Bytes second = testutil::stored_block({0x10, 'a'});
  two_blocks.insert(two_blocks.end(), second.begin(), second.end());
  const Bytes empty_twice = testutil::stored_block({0x00, 0x00});
  // Keys must strictly increase, both within a block and from one block to the next, so an equal
  // key is refused like a smaller one.
  for (const Bytes& blocks : {same_block, two_blocks, empty_twice}) {
    const auto dict = testutil::open<VoidSSTable>(table_of_blocks(blocks));
    auto stream = dict.stream();
    ASSERT_TRUE(stream.is_ok());
    // The first key is yielded in all three tables. In the last one it is empty, so having no
    // previous key must not be mistaken for a previous empty key.
    EXPECT_TRUE(stream->advance());
    EXPECT_THAT(stream->status(), IsOk());
    EXPECT_FALSE(stream->advance());
    EXPECT_THAT(stream->status(), IsErrWithText("sstable keys out of order"));
    EXPECT_FALSE(stream->advance());  // stays exhausted, the error kept
    EXPECT_THAT(stream->status(), IsErrWithText("sstable keys out of order"));
  }
}

// A block cut short after a good one: the stream yields the good key, then
// ends with the read error in status(), never a key made of other bytes.
TEST(DictionaryTest, StreamReportsACutBlockInStatus) {
  Bytes blocks = testutil::stored_block({0x10, 'a'});
  // The stated length of 50 includes the byte right after it, which leaves 49 for the payload. The
  // end marker that table_of_blocks appends adds only 4 more bytes, so the block stays too short.
  const Bytes cut = {50, 0, 0, 0, 0, 0x10};  // states 49 payload bytes, holds 1
  blocks.insert(blocks.end(), cut.begin(), cut.end());
  const auto dict = testutil::open<VoidSSTable>(table_of_blocks(blocks));
  auto stream = dict.stream();
  ASSERT_TRUE(stream.is_ok());
  ASSERT_TRUE(stream->advance());
  EXPECT_EQ(testutil::as_string(stream->key()), "a");
  EXPECT_FALSE(stream->advance());
  EXPECT_THAT(stream->status(), IsErrWithText("failed to read block content"));
  // A second stream over the same dictionary meets the same error, and collect() returns it in
  // place of the one good key.
  auto again = dict.stream();
  ASSERT_TRUE(again.is_ok());
  EXPECT_THAT(testutil::collect(*again), IsErrWithText("failed to read block content"));
}

// A version-2 index whose separators each extend the previous one: a few
// compressed bytes that would expand to hundreds of megabytes of keys.
TEST(DictionaryTest, RefusesVersionTwoIndexesOfRunawayKeys) {
  constexpr size_t n = 20000;
  Bytes payload;
  vint::serialize_into_vec(n, payload);
  vint::serialize_into_vec(0, payload);
  for (size_t i = 0; i < n; ++i) payload.insert(payload.end(), {0x01, 0x01});
  detail::append_key_header(0, 1000, payload);
  payload.insert(payload.end(), 1000, 'a');
  // Each key keeps the whole previous key and adds one byte, so key i has 1000 + i bytes. Over
  // 20000 keys that sums to 219,990,000 bytes, and load() must stop once its running total passes
  // the budget derived from the index size.
  for (size_t i = 1; i < n; ++i) {
    detail::append_key_header(1000 + i - 1, 1, payload);
    payload.push_back('b');
  }
  Bytes frame;
  ASSERT_TRUE(detail::compress_frame(payload, frame).is_ok());
  Bytes table = {0, 0, 0, 0};
  // The stated length covers the byte before the frame as well, hence the + 1.
  testutil::put_le(table, frame.size() + 1, 4);
  table.push_back(1);
  table.insert(table.end(), frame.begin(), frame.end());
  // There are no blocks, so the index starts right after the 4-byte end marker.
  testutil::put_le(table, 4, 8);
  testutil::put_le(table, 0, 8);
  testutil::put_le(table, 2, 4);
  EXPECT_THAT(Dictionary<VoidSSTable>::open(testutil::slice_of(table)),
              IsErrWithText("SSTable corruption"));
}

// Whatever the damage, reading never goes out of bounds and never stops the
// program: open, stream, and look keys and ordinals up.
TEST(DictionaryTest, SurvivesSingleByteDamage) {
  std::mt19937_64 rng = kx::testkit::seeded_rng(0xB7);
  const Keys keys = random_keys(rng, 3000, 20);
  const Bytes table = testutil::void_table(keys);
  std::vector<size_t> positions;
  // Every byte of the index and trailer, and a sample of the blocks.
  const size_t tail = std::min<size_t>(table.size(), 600);
  for (size_t i = table.size() - tail; i < table.size(); ++i) positions.push_back(i);
  // The table must be larger than the 600-byte tail, or the remainder would divide by zero; the
  // 3000 keys see to that.
  for (int i = 0; i < 300; ++i) positions.push_back(rng() % (table.size() - tail));
  for (const size_t pos : positions) {
    for (const uint8_t mask : {0x01, 0x80, 0xFF}) {
      const Bytes damaged = kx::testkit::flip_byte(table, pos, mask);
      auto dict = Dictionary<VoidSSTable>::open(testutil::slice_of(damaged));
      // Being refused is a valid outcome. When the table still opens, the results below are
      // dropped, because a changed byte may leave a readable table with other keys.
      if (dict.is_err()) continue;
      auto stream = dict->range().ge(keys[keys.size() / 3]).into_stream();
      if (stream.is_ok()) (void)testutil::collect(stream.value());
      (void)dict->term_ord_or_next(keys[keys.size() / 2]);
      Bytes key;
      (void)dict->ord_to_term(keys.size() / 2, key);
      (void)dict->term_bounds_to_ord(incl(keys[10]), excl(keys[keys.size() - 10]));
    }
  }
}

}  // namespace
}  // namespace kestrix_sstable
