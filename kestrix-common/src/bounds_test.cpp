/*
 * Checks how bounds are transformed and how keys compare with them. The mapping tests apply a
 * function to the values inside bounds, first one that cannot fail and then one that returns a
 * Result. The comparison test runs a table of byte keys through is_below and is_above, against
 * bounds that own their bytes and then against the same bounds mapped to views.
 */
#include "kestrix_common/bounds.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "kx/testkit/matchers.h"

namespace kestrix_common {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOkAndEq;

TEST(BoundsTest, MapBoundKeepsKindsAndSkipsUnboundedSides) {
  int calls = 0;
  // Counts its calls, so the test can show that an unbounded side is not handed to the function.
  auto add_one = [&calls](const int& v) {
    ++calls;
    return v + 1;
  };
  const BoundsRange<int> range(Bound<int>::unbounded(), Bound<int>::excluded(10));
  const BoundsRange<int> mapped = range.map_bound(add_one);
  EXPECT_EQ(mapped, BoundsRange<int>(Bound<int>::unbounded(), Bound<int>::excluded(11)));
  EXPECT_EQ(calls, 1);

  // The value type may change: bounds of numbers become bounds of their text.
  const BoundsRange<int> closed(Bound<int>::included(3), Bound<int>::excluded(7));
  const auto texts = closed.map_bound([](const int& v) { return std::to_string(v); });
  EXPECT_EQ(texts.lower_bound, Bound<std::string>::included("3"));
  EXPECT_EQ(texts.upper_bound, Bound<std::string>::excluded("7"));
  EXPECT_EQ(*texts.upper_bound.value(), "7");
  EXPECT_EQ(texts.upper_bound.kind(), BoundKind::Excluded);

  EXPECT_EQ(map_bound(Bound<int>::included(1), add_one), Bound<int>::included(2));
  EXPECT_EQ(map_bound(Bound<int>::unbounded(), add_one), Bound<int>::unbounded());
  // An unbounded bound has no value to point at, so value() must be checked for null before it is
  // dereferenced.
  EXPECT_EQ(Bound<int>::unbounded().value(), nullptr);
  // One call came from excluded(10) and one from included(1); the two unbounded bounds added none.
  EXPECT_EQ(calls, 2);
}

struct TextError {
  std::string text;
  std::string to_string() const { return text; }
};

TEST(BoundsTest, TryMapBoundPassesTheFirstErrorOn) {
  auto half = [](const int& v) -> kx::Result<int, TextError> {
    if (v % 2 != 0) return kx::Err(TextError{"odd " + std::to_string(v)});
    return v / 2;
  };
  const BoundsRange<int> even(Bound<int>::included(4), Bound<int>::unbounded());
  EXPECT_THAT(even.try_map_bound(half),
              IsOkAndEq(BoundsRange<int>(Bound<int>::included(2), Bound<int>::unbounded())));
  // Both sides are odd, so either could fail; "odd 3" shows that the lower side's error is the one
  // returned.
  const BoundsRange<int> odd(Bound<int>::excluded(3), Bound<int>::included(5));
  EXPECT_THAT(odd.try_map_bound(half), IsErrWithText("odd 3"));
  EXPECT_THAT(try_map_bound(Bound<int>::included(5), half), IsErrWithText("odd 5"));
}

TEST(BoundsTest, KeyBoundsCompareInByteOrder) {
  using Key = std::vector<uint8_t>;
  using B = Bound<Key>;
  struct Case {
    B bound;
    Key key;
    bool below;  // as a lower bound
    bool above;  // as an upper bound
  };
  // The two kinds differ only when the key equals the bound: b passes included(b) on both sides
  // and fails excluded(b) on both. A prefix sorts first, so {b, 0} lies above b. Bytes compare as
  // unsigned, so a key starting with 0x7F is below 0xFF, whatever follows.
  const Case cases[] = {
      {B::unbounded(), {}, false, false},
      {B::included({'b'}), {'a'}, true, false},
      {B::included({'b'}), {'b'}, false, false},
      {B::excluded({'b'}), {'b'}, true, true},
      {B::included({'b'}), {'b', 0}, false, true},
      {B::excluded({'b'}), {'c'}, false, true},
      {B::included({}), {}, false, false},
      {B::excluded({}), {}, true, true},
      {B::included({0xFF}), {0x7F, 0xFF}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.key) + " against " +
                 (c.bound.is_unbounded() ? "none" : testing::PrintToString(*c.bound.value())));
    EXPECT_EQ(is_below(c.bound, c.key), c.below);
    EXPECT_EQ(is_above(c.bound, c.key), c.above);
    // A bound over a view of the same bytes answers the same.
    const auto view = map_bound(c.bound, [](const Key& k) { return std::span<const uint8_t>(k); });
    EXPECT_EQ(is_below(view, c.key), c.below);
    EXPECT_EQ(is_above(view, c.key), c.above);
  }
}

}  // namespace
}  // namespace kestrix_common
