// Row sources of the shuffled order: output row n comes from the input row
// at address n, so it is listed when that row has values and adds their
// count to the start offsets. The cardinality walk reads rows up front, but
// only the alive rows of inputs with deletions, and only until each input's
// declared cardinality is reached; so a column can lose cardinality when the
// rows that needed it were deleted. Rows and counts both come from
// value_row_ids, so the index always agrees with the merged values, which
// are read through it too.
#include <algorithm>
#include <optional>

#include "kx/assert.h"
#include "merge_impl.h"

namespace kestrix_columnar::column_index::detail {

namespace {

using column_values::Iterable;
using column_values::ValueIterator;
using columnar::merge::RowAddress;

struct ShuffledInputs {
  std::span<const ColumnIndex> indexes;
  const std::vector<RowAddress>* addresses;

  uint32_t num_values(const RowAddress& address) const {
    KX_ASSERT_MSG(address.segment_ord < indexes.size(),
                  "assertion failed: segment_ord within the inputs");
    return range_len(indexes[address.segment_ord].value_row_ids(address.row_id));
  }
};

// A source that starts a fresh `It` over the inputs on each pass.
template <class It>
class ShuffledSource final : public Iterable<RowId> {
 public:
  explicit ShuffledSource(ShuffledInputs inputs) : inputs_(inputs) {}

  std::unique_ptr<ValueIterator<RowId>> boxed_iter() const override {
    return std::make_unique<It>(inputs_);
  }

 private:
  ShuffledInputs inputs_;
};

// The new rows holding values.
class ShuffledRowsIter final : public ValueIterator<RowId> {
 public:
  explicit ShuffledRowsIter(ShuffledInputs inputs) : inputs_(inputs) {}
  std::optional<RowId> next() override {
    const std::vector<RowAddress>& addresses = *inputs_.addresses;
    while (pos_ < addresses.size()) {
      const auto row = static_cast<RowId>(pos_);
      if (inputs_.num_values(addresses[pos_++]) > 0) return row;
    }
    return std::nullopt;
  }

 private:
  ShuffledInputs inputs_;
  size_t pos_ = 0;
};

// 0, then the running number of values after each row with values.
class ShuffledStartOffsetsIter final : public ValueIterator<RowId> {
 public:
  explicit ShuffledStartOffsetsIter(ShuffledInputs inputs) : inputs_(inputs) {}
  std::optional<RowId> next() override {
    if (!started_) {
      started_ = true;
      return 0;
    }
    const std::vector<RowAddress>& addresses = *inputs_.addresses;
    while (pos_ < addresses.size()) {
      const uint32_t n = inputs_.num_values(addresses[pos_++]);
      if (n > 0) return total_ += n;
    }
    return std::nullopt;
  }

 private:
  ShuffledInputs inputs_;
  bool started_ = false;
  size_t pos_ = 0;
  RowId total_ = 0;
};

using ShuffledIndex = ShuffledSource<ShuffledRowsIter>;
using ShuffledMultivaluedIndex = ShuffledSource<ShuffledStartOffsetsIter>;

Cardinality shuffled_cardinality(std::span<const ColumnIndex> indexes,
                                 const MergeRowOrder::Shuffled& order) {
  Cardinality result = Cardinality::Full;
  const size_t n = std::min(indexes.size(), order.alive_bitsets.size());
  for (size_t i = 0; i < n; ++i) {
    const ColumnIndex& index = indexes[i];
    const Cardinality bound = index.cardinality();
    Cardinality input = bound;
    const std::optional<kestrix_common::ReadOnlyBitSet>& alive = order.alive_bitsets[i];
    if (alive.has_value() && bound != Cardinality::Full) {
      input = Cardinality::Full;
      kestrix_common::ReadOnlyBitSet::Iter rows = alive->iter();
      while (const std::optional<uint32_t> row = rows.next()) {
        input = std::max(input, row_cardinality(range_len(index.value_row_ids(*row))));
        if (input >= bound) break;
      }
    }
    if (input == Cardinality::Multivalued) return Cardinality::Multivalued;
    result = std::max(result, input);
  }
  return result;
}

}  // namespace

RowSources shuffled_sources(std::span<const ColumnIndex> indexes,
                            const MergeRowOrder::Shuffled& order) {
  const ShuffledInputs inputs{indexes, &order.new_row_addresses};
  RowSources sources;
  sources.cardinality = shuffled_cardinality(indexes, order);
  switch (sources.cardinality) {
    case Cardinality::Full: break;
    case Cardinality::Optional: sources.rows = std::make_unique<ShuffledIndex>(inputs); break;
    case Cardinality::Multivalued:
      sources.rows = std::make_unique<ShuffledIndex>(inputs);
      sources.start_offsets = std::make_unique<ShuffledMultivaluedIndex>(inputs);
      break;
  }
  return sources;
}

}  // namespace kestrix_columnar::column_index::detail
