// Helpers shared by the columnar merge tests, fuzz target and benchmark:
// columnar files written into memory and opened, alive sets, the row orders
// the index merger builds, and every column's values per row in one
// comparable form (internal numbers, 128-bit addresses, key bytes).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kestrix_columnar/columnar/merge/merge_mapping.h"
#include "kestrix_columnar/columnar/reader/column.h"
#include "kestrix_columnar/columnar/reader/columnar_reader.h"
#include "kestrix_columnar/columnar/writer/columnar_writer.h"
#include "kestrix_common/bitset.h"
#include "kx/assert.h"

namespace kestrix_columnar::columnar::testutil {

using Bytes = std::vector<uint8_t>;
using merge::MergeRowOrder;
using merge::RowAddress;

inline Bytes write_columnar(writer::ColumnarWriter&& writer, uint32_t num_docs) {
  Bytes out;
  kestrix_common::VecWriter sink(out);
  const kx::IoResult<void> r = std::move(writer).serialize(num_docs, sink);
  KX_ASSERT_MSG(r.is_ok(), "columnar writer failed in a test");
  return out;
}

inline kx::IoResult<std::shared_ptr<const ColumnarReader>> open_columnar(const Bytes& file) {
  return ColumnarReader::open(kestrix_common::FileSlice(kestrix_common::SharedBytes(file)));
}

// The rows 0 .. max_doc - 1 that `alive` keeps.
inline kestrix_common::ReadOnlyBitSet alive_set(uint32_t max_doc, const std::vector<bool>& alive) {
  kestrix_common::BitSet set = kestrix_common::BitSet::with_max_value(max_doc);
  for (uint32_t d = 0; d < max_doc && d < alive.size(); ++d) {
    if (alive[d]) set.insert(d);
  }
  return kestrix_common::ReadOnlyBitSet::from(set);
}

// The order of the index merger: each input's alive rows in ascending order
// (all rows without a set), inputs one after another.
inline MergeRowOrder shuffled_order(
    const std::vector<uint32_t>& num_rows,
    std::vector<std::optional<kestrix_common::ReadOnlyBitSet>> alive_bitsets) {
  MergeRowOrder::Shuffled shuffled;
  for (uint32_t s = 0; s < num_rows.size(); ++s) {
    for (uint32_t r = 0; r < num_rows[s]; ++r) {
      if (!alive_bitsets[s] || alive_bitsets[s]->contains(r)) {
        shuffled.new_row_addresses.push_back({s, r});
      }
    }
  }
  shuffled.alive_bitsets = std::move(alive_bitsets);
  return MergeRowOrder(std::move(shuffled));
}

// One value in comparable form: the internal u64 of numbers, booleans and
// dates; the 128-bit form of addresses; the bytes of strings and bytes.
using Canonical = std::variant<uint64_t, column_values::u128, std::string>;
using CanonicalRows = std::vector<std::vector<Canonical>>;

inline kx::IoResult<CanonicalRows> read_rows(const DynamicColumnHandle& handle, uint32_t num_rows) {
  CanonicalRows rows(num_rows);
  switch (handle.column_type) {
    case ColumnType::Bytes:
    case ColumnType::Str: {
      KX_TRY(DynamicColumn column, open_dynamic_column(handle));
      const BytesColumn& bytes = std::holds_alternative<StrColumn>(column)
                                     ? std::get<StrColumn>(column).bytes
                                     : std::get<BytesColumn>(column);
      std::vector<uint64_t> ords;
      std::vector<uint8_t> key;
      for (uint32_t r = 0; r < num_rows; ++r) {
        bytes.term_ord_column.values_for_doc(r, ords);
        for (const uint64_t ord : ords) {
          KX_TRY(bool found, bytes.ord_to_bytes(ord, key));
          if (!found) {
            return kx::Err(kx::IoError(kx::IoErrorKind::InvalidData, "ordinal past dictionary"));
          }
          rows[r].emplace_back(std::string(key.begin(), key.end()));
        }
      }
      return rows;
    }
    case ColumnType::IpAddr: {
      KX_TRY(DynamicColumn column, open_dynamic_column(handle));
      const auto& ip = std::get<Column<column_values::IpAddr>>(column);
      std::vector<column_values::IpAddr> values;
      for (uint32_t r = 0; r < num_rows; ++r) {
        ip.values_for_doc(r, values);
        for (const auto& v : values) {
          rows[r].emplace_back(
              column_values::StrictlyMonotonicMappingToInternal<column_values::IpAddr>::to_output(
                  v));
        }
      }
      return rows;
    }
    default: {
      KX_TRY(Column<uint64_t> column, open_u64_lenient(handle));
      std::vector<uint64_t> values;
      for (uint32_t r = 0; r < num_rows; ++r) {
        column.values_for_doc(r, values);
        for (const uint64_t v : values) rows[r].emplace_back(v);
      }
      return rows;
    }
  }
}

}  // namespace kestrix_columnar::columnar::testutil
