// RangeDocSet over columns built in memory: the scan window's growth (up to
// either cap) and its reset by seeks, matches of a multivalued column
// yielded once (one by one, by blocks, through windows of any cap), seeks
// against a reference; search_on_u64_ff's empty ranges and the 128-bit
// bounds of address ranges.
#include "kestrix/query/range_doc_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "kestrix/query/const_scorer.h"
#include "kestrix/query/empty_scorer.h"
#include "kestrix/query/fast_field_range_weight.h"
#include "kestrix_columnar/column_index/column_index.h"
#include "kestrix_columnar/column_values/column_values.h"
#include "kestrix_common/binary.h"
#include "kx/testkit/seed.h"

namespace kestrix::query {
namespace range_doc_set_test {
namespace {

using kestrix_columnar::column_index::ColumnIndex;
using kestrix_columnar::column_index::MultivaluedIndex;
using kestrix_columnar::column_index::MultivaluedIndexV1;
using kestrix_columnar::column_values::IpAddr;
using kestrix_columnar::column_values::RowId;
using kestrix_columnar::column_values::VecColumn;
using kestrix_columnar::columnar::Column;
using kestrix_common::Bound;
using kestrix_common::u128;
using U64Bound = Bound<uint64_t>;

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

// One value per document.
Column<uint64_t> full_column(std::vector<uint64_t> values) {
  return {ColumnIndex(ColumnIndex::Full{}),
          std::make_shared<const VecColumn<uint64_t>>(std::move(values))};
}

// The values of each document, several or none.
Column<uint64_t> multivalued_column(const std::vector<std::vector<uint64_t>>& docs) {
  std::vector<RowId> starts = {0};
  std::vector<uint64_t> values;
  for (const auto& doc : docs) {
    values.insert(values.end(), doc.begin(), doc.end());
    starts.push_back(static_cast<RowId>(values.size()));
  }
  MultivaluedIndex index(
      MultivaluedIndexV1{std::make_shared<const VecColumn<RowId>>(std::move(starts))});
  return {ColumnIndex(std::move(index)),
          std::make_shared<const VecColumn<uint64_t>>(std::move(values))};
}

std::vector<DocId> drain(DocSet& doc_set) {
  std::vector<DocId> docs;
  for (DocId doc = doc_set.doc(); doc != END_OF_DOCS; doc = doc_set.advance()) docs.push_back(doc);
  return docs;
}

// Matches at 5, 300 and 200,000 of a million documents: the first window
// holds 5, the second 300; then windows double from 512 up to the 100,000
// cap before the third match; past the last, the doc set stays exhausted.
TEST(RangeDocSetTest, WindowDoublesUpToItsCapWhileScanning) {
  std::vector<uint64_t> values(1'000'000, 0);
  for (DocId doc : {5u, 300u, 200'000u}) values[doc] = 1;
  RangeDocSet<uint64_t> doc_set({1, 1}, full_column(std::move(values)));
  EXPECT_EQ(doc_set.doc(), 5u);
  EXPECT_EQ(doc_set.window(), 256u);
  EXPECT_EQ(doc_set.size_hint(), 1'000'000u);
  EXPECT_EQ(doc_set.advance(), 300u);
  EXPECT_EQ(doc_set.window(), 512u);
  EXPECT_EQ(doc_set.advance(), 200'000u);
  EXPECT_EQ(doc_set.window(), RANGE_DOC_SET_MAX_WINDOW);
  EXPECT_EQ(doc_set.advance(), END_OF_DOCS);
  EXPECT_EQ(doc_set.doc(), END_OF_DOCS);
  EXPECT_EQ(doc_set.advance(), END_OF_DOCS);
  EXPECT_EQ(doc_set.seek(999'999), END_OF_DOCS);
  // A doc set for the first matches grows to its lower cap, with the same
  // matches; a cap below the initial window is the initial window.
  for (const uint32_t cap : {RANGE_DOC_SET_FIRST_MATCHES_WINDOW, 1u}) {
    SCOPED_TRACE(cap);
    std::vector<uint64_t> capped_values(1'000'000, 0);
    for (DocId doc : {5u, 300u, 200'000u}) capped_values[doc] = 1;
    RangeDocSet<uint64_t> capped({1, 1}, full_column(std::move(capped_values)), cap);
    EXPECT_EQ(drain(capped), (std::vector<DocId>{5, 300, 200'000}));
    EXPECT_EQ(capped.window(), std::max(cap, RANGE_DOC_SET_INITIAL_WINDOW));
  }
}

// Every document matches. The first seek resets the window to 128, a seek
// fewer than 128 ids after the previous target keeps it, one 128 or more
// away (or backwards) resets it; a seek past the buffer skips the scan up
// to its target.
TEST(RangeDocSetTest, SeeksResetTheWindowWhenTheyJumpFar) {
  RangeDocSet<uint64_t> doc_set({0, 0}, full_column(std::vector<uint64_t>(10'000, 0)));
  EXPECT_EQ(doc_set.window(), 256u);
  struct Step {
    DocId target;
    DocId doc;
    uint32_t window;
  };
  const Step steps[] = {
      {10, 10, 128},        // first seek: reset, inside the first window
      {100, 100, 128},      // 90 after
      {300, 300, 256},      // 200 after: reset; the scan restarts at 300 and grows once
      {350, 350, 256},      // 50 after, inside the buffer
      {340, 350, 128},      // backwards: reset, stays on 350
      {467, 467, 256},      // 127 after 340: kept; past the buffer's end (428), one refill
      {595, 595, 256},      // 128 after: reset, then one refill from 595
      {9'999, 9'999, 128},  // the last window reaches the end: no growth
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.target);
    EXPECT_EQ(doc_set.seek(step.target), step.doc);
    EXPECT_EQ(doc_set.doc(), step.doc);
    EXPECT_EQ(doc_set.window(), step.window);
  }
  EXPECT_EQ(doc_set.advance(), END_OF_DOCS);
}

// Random multivalued documents (none, one or several values, repeats): each
// matching document comes once, in order, by advance, by blocks and by seeks
// of every distance, as a plain filter finds them.
TEST(RangeDocSetTest, MultivaluedMatchesComeOnceAndSeeksLandOnTheReference) {
  const uint64_t seed = kx::testkit::test_seed(3302);
  SCOPED_TRACE(seed);
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 20; ++round) {
    const uint32_t num_docs = 1 + static_cast<uint32_t>(rng() % 3000);
    std::vector<std::vector<uint64_t>> docs(num_docs);
    for (auto& doc : docs) {
      const size_t n = rng() % 4 == 0 ? 0 : rng() % 6;
      for (size_t k = 0; k < n; ++k) doc.push_back(rng() % 50);
    }
    const uint64_t low = rng() % 50;
    const uint64_t high = low + rng() % 20;
    std::vector<DocId> want;
    for (DocId doc = 0; doc < num_docs; ++doc) {
      if (std::any_of(docs[doc].begin(), docs[doc].end(),
                      [&](uint64_t v) { return low <= v && v <= high; })) {
        want.push_back(doc);
      }
    }
    RangeDocSet<uint64_t> scanned({low, high}, multivalued_column(docs));
    EXPECT_EQ(drain(scanned), want);
    // Windows that stop growing at the first one: a document's values
    // across many window ends.
    RangeDocSet<uint64_t> small({low, high}, multivalued_column(docs),
                                RANGE_DOC_SET_INITIAL_WINDOW);
    EXPECT_EQ(drain(small), want);
    // By blocks, after a first step by advance.
    RangeDocSet<uint64_t> blocks({low, high}, multivalued_column(docs));
    std::vector<DocId> by_blocks;
    if (blocks.doc() != END_OF_DOCS) {
      by_blocks.push_back(blocks.doc());
      blocks.advance();
    }
    std::array<DocId, DOC_BLOCK_LEN> block;
    for (size_t n = blocks.fill_buffer(block); n > 0; n = blocks.fill_buffer(block)) {
      by_blocks.insert(by_blocks.end(), block.begin(), block.begin() + static_cast<ptrdiff_t>(n));
    }
    EXPECT_EQ(by_blocks, want);
    EXPECT_EQ(blocks.doc(), END_OF_DOCS);
    RangeDocSet<uint64_t> sought({low, high}, multivalued_column(docs));
    DocId target = 0;
    while (true) {
      const auto it = std::lower_bound(want.begin(), want.end(), target);
      const DocId expected = it == want.end() ? END_OF_DOCS : *it;
      ASSERT_EQ(sought.seek(target), expected) << "target " << target;
      if (expected == END_OF_DOCS) break;
      // Near and far jumps, sometimes onto the current document.
      const uint32_t jump = static_cast<uint32_t>(rng() % 4 == 0 ? rng() % 600 : rng() % 130);
      target = std::max(target, expected) + jump;
    }
  }
}

TEST(SearchOnU64FfTest, BoundsThatAdmitNothingGiveAnEmptyScorer) {
  const std::vector<uint64_t> values = {0, 3, 5, 6, 9, U64_MAX};
  struct Case {
    const char* name;
    U64Bound lower;
    U64Bound upper;
    std::vector<DocId> want;
  };
  const Case cases[] = {
      {"gt 5 lt 6", U64Bound::excluded(5), U64Bound::excluded(6), {}},
      {"lt 0", U64Bound::unbounded(), U64Bound::excluded(0), {}},
      {"gt max", U64Bound::excluded(U64_MAX), U64Bound::unbounded(), {}},
      {"ge 9 le 3", U64Bound::included(9), U64Bound::included(3), {}},
      {"ge max", U64Bound::included(U64_MAX), U64Bound::unbounded(), {5}},
      {"le 0", U64Bound::unbounded(), U64Bound::included(0), {0}},
      {"gt 3 le 6", U64Bound::excluded(3), U64Bound::included(6), {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Scorer> scorer =
        search_on_u64_ff(full_column(values), 3.0f, U64BoundsRange(c.lower, c.upper));
    EXPECT_EQ(is<EmptyScorer>(*scorer), c.want.empty());
    EXPECT_EQ(drain(*scorer), c.want);
    if (!c.want.empty()) {
      EXPECT_TRUE(is<ConstScorer<RangeDocSet<uint64_t>>>(*scorer));
    }
  }
  // The column's smallest and largest value stand in for absent bounds.
  std::unique_ptr<Scorer> all = search_on_u64_ff(
      full_column({7, 8}), 1.0f, U64BoundsRange(U64Bound::unbounded(), U64Bound::included(100)));
  EXPECT_EQ(all->seek(1), 1u);
  EXPECT_EQ(all->score(), 1.0f);
}

IpAddr ip_of(u128 v) {
  IpAddr addr{};
  for (size_t i = addr.size(); i-- > 0;) {
    addr[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return addr;
}

TEST(BoundRangeInclusiveIpTest, WorksOn128BitAddresses) {
  using B = IpBound;
  const u128 max = ~u128{0};
  const u128 carry = static_cast<u128>(U64_MAX);  // 2^64 - 1
  const IpAddr lo = ip_of(10), hi = ip_of(1000);
  struct Case {
    const char* name;
    B lower;
    B upper;
    std::optional<std::pair<u128, u128>> want;
  };
  const Case cases[] = {
      {"unbounded", B::unbounded(), B::unbounded(), std::pair{10, 1000}},
      {"included", B::included(ip_of(20)), B::included(ip_of(30)), std::pair{20, 30}},
      {"excluded, carry into the high word", B::excluded(ip_of(carry)),
       B::excluded(ip_of(carry + 2)), std::pair{carry + 1, carry + 1}},
      {"excluded below 0", B::unbounded(), B::excluded(ip_of(0)), std::nullopt},
      {"excluded past the last", B::excluded(ip_of(max)), B::unbounded(), std::nullopt},
      {"included extremes", B::included(ip_of(0)), B::included(ip_of(max)), std::pair{0, max}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto range = bound_range_inclusive_ip(c.lower, c.upper, lo, hi);
    ASSERT_EQ(range.has_value(), c.want.has_value());
    if (!range) continue;
    EXPECT_EQ(range->low, ip_of(c.want->first));
    EXPECT_EQ(range->high, ip_of(c.want->second));
  }
}

}  // namespace
}  // namespace range_doc_set_test
}  // namespace kestrix::query
