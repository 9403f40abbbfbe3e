/*
 * Checks the shared column interface with a synthetic column whose value, row * 10, reveals which
 * row was read, and with a small vector-backed column. Bulk reads, range reads, value-range
 * searches and iteration are each compared with results worked out by hand. The synthetic column
 * also counts its reads, so a test can tell whether a call touched a value at all. A test that
 * checks the count starts from a fresh column or resets the counter first.
 */
#include "kestrix_columnar/column_values/column_values.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace kestrix_columnar::column_values {
namespace {

using ::testing::ElementsAre;

// Values 10 * row; counts the reads so that laziness shows.
class CountingColumn final : public ColumnValuesImpl<CountingColumn, uint64_t> {
 public:
  explicit CountingColumn(uint32_t num_vals) : num_vals_(num_vals) {}
  // The row is widened before multiplying, so row 0xFFFFFFFF gives 42949672950 instead of
  // wrapping. There is no bounds check, and the wrap test relies on that.
  uint64_t get_val(RowId row) const final {
    ++reads;
    return uint64_t{row} * 10;
  }
  uint64_t min_value() const final { return 0; }
  uint64_t max_value() const final { return uint64_t{num_vals_ - 1} * 10; }
  uint32_t num_vals() const final { return num_vals_; }
  // Mutable because get_val is const yet has to count.
  mutable uint64_t reads = 0;

 private:
  uint32_t num_vals_;
};

TEST(ColumnValuesTest, GetValsMatchesGetValInAnyOrder) {
  const CountingColumn column(100);
  const ColumnValues<uint64_t>& values = column;
  // Unsorted, with a repeat and the last row: output slot i must answer rows[i], so 3 yields 30
  // twice.
  const std::vector<RowId> rows = {7, 3, 3, 99, 0};
  std::vector<uint64_t> out(rows.size());
  values.get_vals(rows, out);
  EXPECT_THAT(out, ElementsAre(70, 30, 30, 990, 0));

  std::vector<std::optional<uint64_t>> opt(rows.size());
  values.get_vals_opt(rows, opt);
  EXPECT_THAT(opt, ElementsAre(70, 30, 30, 990, 0));

  std::vector<uint64_t> none;
  values.get_vals({}, none);  // two empty sequences: nothing happens
}

TEST(ColumnValuesDeathTest, GetValsRefusesDifferentLengths) {
  const CountingColumn column(10);
  const std::vector<RowId> rows = {1, 2, 3};
  std::vector<uint64_t> out(4);
  // The death assertion runs the call in a child process, so the abort does not stop the second
  // check below.
  EXPECT_DEATH(column.get_vals(rows, out),
               "assertion failed: indexes.len\\(\\) == output.len\\(\\)");
  std::vector<std::optional<uint64_t>> opt(4);
  EXPECT_DEATH(column.get_vals_opt(rows, opt),
               "assertion failed: indexes.len\\(\\) == output.len\\(\\)");
}

TEST(ColumnValuesTest, GetRangeWrapsAt32Bits) {
  // Rows past num_vals are outside the contract; this column answers them.
  const CountingColumn column(10);
  std::vector<uint64_t> out(2);
  column.get_range(0xFFFF'FFFFu, out);
  EXPECT_THAT(out, ElementsAre(uint64_t{0xFFFF'FFFFu} * 10, 0));
  column.get_range(3, out);
  EXPECT_THAT(out, ElementsAre(30, 40));
  std::vector<uint64_t> empty;
  column.reads = 0;
  column.get_range(5, empty);
  EXPECT_EQ(column.reads, 0u);
}

TEST(ColumnValuesTest, SharedRangeSearch) {
  struct Case {
    const char* name;
    // Both value bounds are inclusive, while the end of the row range is exclusive.
    uint64_t low, high;
    RowRange rows;
    // Hits are appended, so whatever the vector already holds must survive, even when the search
    // finds nothing.
    std::vector<RowId> before;
    std::vector<RowId> after;
  };
  const Case cases[] = {
      {"reversed row range", 0, 1000, {5, 3}, {42}, {42}},
      {"row range past num_vals", 0, 1000, {8, 50}, {}, {8, 9}},
      {"bounds are hits", 30, 50, {0, 10}, {}, {3, 4, 5}},
      {"low above high", 50, 30, {0, 10}, {}, {}},
      {"keeps earlier entries", 80, 80, {0, 10}, {1, 2}, {1, 2, 8}},
      {"absolute row ids", 0, 1000, {6, 9}, {}, {6, 7, 8}},
  };
  const CountingColumn column(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RowId> hits = c.before;
    column.get_row_ids_for_value_range({c.low, c.high}, c.rows, hits);
    EXPECT_EQ(hits, c.after);
  }
}

TEST(ColumnValuesTest, IterIsLazyAndOrdered) {
  const CountingColumn empty(0);
  EXPECT_FALSE(empty.iter().next().has_value());

  const CountingColumn column(6);
  auto it = column.iter();
  EXPECT_EQ(column.reads, 0u);
  it.skip(3);
  EXPECT_EQ(column.reads, 0u);
  EXPECT_EQ(it.next(), 30u);
  EXPECT_EQ(it.remaining(), 2u);
  // Only rows 4 and 5 are left here; skipping beyond them must end the iteration, not wrap.
  it.skip(100);
  EXPECT_FALSE(it.next().has_value());

  std::vector<uint64_t> all;
  for (uint64_t v : column.iter()) all.push_back(v);
  EXPECT_THAT(all, ElementsAre(0, 10, 20, 30, 40, 50));
}

TEST(ColumnValuesTest, VecColumnRecordsBounds) {
  const VecColumn<uint64_t> column({5, 2, 9, 2});
  EXPECT_EQ(column.min_value(), 2u);
  EXPECT_EQ(column.max_value(), 9u);
  EXPECT_EQ(column.num_vals(), 4u);
  std::vector<RowId> hits;
  // Value 2 sits at rows 1 and 3 and 5 at row 0; hits come in row order, not value order.
  column.get_row_ids_for_value_range({2, 5}, {0, 4}, hits);
  EXPECT_THAT(hits, ElementsAre(0, 1, 3));
  EXPECT_THAT(VecColumn<uint64_t>({}).iter().remaining(), 0u);
}

}  // namespace
}  // namespace kestrix_columnar::column_values
