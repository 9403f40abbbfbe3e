// The term dictionary against a std::map on a large random dictionary: every
// lookup by key and ordinal, absent keys, the whole stream, and streams over
// random ranges with every kind of bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kestrix/termdict/termdict.h"
#include "kestrix/termdict/termdict_testing.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"

namespace kestrix::termdict {
namespace termdict_reference_test {
namespace {

using testutil::Bytes;
using testutil::Entries;
using testutil::Item;

Bytes random_key(std::mt19937_64& rng) {
  Bytes key;
  if (rng() % 8 == 0) {
    // Any bytes, long or short.
    for (size_t i = 0, n = rng() % 40; i < n; ++i) key.push_back(static_cast<uint8_t>(rng()));
  } else {
    // Words over a small alphabet, sharing prefixes and suffixes.
    for (size_t i = 0, n = 1 + rng() % 12; i < n; ++i) {
      key.push_back(static_cast<uint8_t>('a' + rng() % 10));
    }
  }
  return key;
}

enum class Side { Unbounded, Included, Excluded };

TEST(TermDictionaryReferenceTest, LargeRandomDictionaryMatchesAMap) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  Entries entries;
  while (entries.size() < 120'000) entries[random_key(rng)];
  testutil::fill_term_infos(entries, rng, 20);
  TermDictionary dict = testutil::open_dict(testutil::build_dict(entries));
  ASSERT_EQ(dict.num_terms(), entries.size());

  const std::vector<Item> all =
      testutil::reference_items(entries, [](const Bytes&) { return true; });
  // Plain checks in the loops: a matcher per term costs more than the lookup.
  for (const auto& [key, ord, info] : all) {
    const auto found = dict.term_ord(key);
    ASSERT_TRUE(found.is_ok() && *found == std::optional<TermOrdinal>(ord)) << ord;
    const auto got = dict.term_info_from_ord(ord);
    ASSERT_TRUE(got.is_ok() && *got == info) << ord;
  }
  for (int i = 0; i < 20'000; ++i) {
    const Bytes key = random_key(rng);
    const auto it = entries.find(key);
    const auto got = dict.get(key);
    ASSERT_TRUE(got.is_ok());
    ASSERT_EQ(*got, it == entries.end() ? std::optional<TermInfo>()
                                        : std::optional<TermInfo>(it->second));
  }
  ASSERT_EQ(testutil::collect(dict.stream().value()), all);

  // Ranges of up to a few thousand terms, from bounds that are keys, keys cut
  // or extended by a byte, or keys with a changed last byte; an unbounded
  // side starts near its end of the dictionary.
  auto bound_near = [&](size_t rank) {
    Bytes b = std::get<0>(all[std::min(rank, all.size() - 1)]);
    switch (rng() % 4) {
      case 0: break;
      case 1:
        if (!b.empty()) b.pop_back();
        break;
      case 2: b.push_back(static_cast<uint8_t>(rng())); break;
      default:
        if (!b.empty()) b.back() = static_cast<uint8_t>(b.back() + rng() % 3 - 1);
    }
    return b;
  };
  auto first_above = [&](const Bytes& b, Side side) {
    return static_cast<size_t>(std::partition_point(all.begin(), all.end(),
                                                    [&](const Item& item) {
                                                      return side == Side::Included
                                                                 ? std::get<0>(item) < b
                                                                 : std::get<0>(item) <= b;
                                                    }) -
                               all.begin());
  };
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    const auto lo_side = static_cast<Side>(rng() % 3), hi_side = static_cast<Side>(rng() % 3);
    if (lo_side == Side::Unbounded && hi_side == Side::Unbounded) continue;  // the whole stream
    const size_t from = lo_side == Side::Unbounded   ? 0
                        : hi_side == Side::Unbounded ? all.size() - rng() % 3000
                                                     : rng() % all.size();
    const Bytes lo = bound_near(from), hi = bound_near(from + rng() % 3000);
    auto builder = dict.range();
    size_t begin = 0, end = all.size();
    if (lo_side != Side::Unbounded) {
      lo_side == Side::Included ? builder.ge(lo) : builder.gt(lo);
      begin = first_above(lo, lo_side);
    }
    if (hi_side != Side::Unbounded) {
      hi_side == Side::Included ? builder.le(hi) : builder.lt(hi);
      end = first_above(hi, hi_side == Side::Included ? Side::Excluded : Side::Included);
    }
    const std::vector<Item> expected(all.begin() + std::min(begin, end), all.begin() + end);
    ASSERT_EQ(testutil::collect(builder.into_stream().value()), expected);
  }
}

}  // namespace
}  // namespace termdict_reference_test
}  // namespace kestrix::termdict
