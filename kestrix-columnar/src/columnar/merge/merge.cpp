// The columnar merge. Every input column is filed under its (raw name, type
// category) group; required columns create or type groups first. Groups are
// written in map order, which is the output's key order: for each, the
// present columns are opened and checked against their file, columns with no
// value (or no alive value) are set aside, one type is settled (the required
// one, the only one, or the numerical rule over column minima and maxima),
// numbers are viewed in that type without copying, and the body is written
// from the merged column index and the streamed merged values.
#include "kestrix_columnar/columnar/merge/merge.h"

#include <fmt/format.h>

#include <map>

#include "kestrix_columnar/column_index/merge.h"
#include "kestrix_columnar/column_values/compact_space.h"
#include "kestrix_columnar/column_values/merge.h"
#include "kestrix_columnar/column_values/monotonic_mapping.h"
#include "kestrix_columnar/column_values/u64_based.h"
#include "kestrix_columnar/columnar/merge/merge_dict_column.h"
#include "kestrix_columnar/columnar/reader/column.h"
#include "kestrix_columnar/columnar/writer/serializer.h"
#include "kestrix_common/order_preserving.h"
#include "kx/assert.h"

namespace kestrix_columnar::columnar::merge {

namespace {

using column_index::ColumnIndex;
using column_values::ColumnValues;
using column_values::MonotonicMappingColumn;
using column_values::u128;
using kestrix_common::ReadOnlyBitSet;
using kestrix_common::Write;

using U64Values = std::shared_ptr<const ColumnValues<uint64_t>>;
using U128Values = std::shared_ptr<const ColumnValues<u128>>;

kx::IoError invalid_data(std::string message) {
  return kx::IoError(kx::IoErrorKind::InvalidData, std::move(message));
}

kx::IoError invalid_input(std::string message) {
  return kx::IoError(kx::IoErrorKind::InvalidInput, std::move(message));
}

// Ordered as the type codes, so (name, category) order is key order.
enum class ColumnTypeCategory : uint8_t { Numerical, Bytes, Str, Bool, IpAddr, DateTime };

ColumnTypeCategory category_of(ColumnType type) {
  switch (type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64: return ColumnTypeCategory::Numerical;
    case ColumnType::Bytes: return ColumnTypeCategory::Bytes;
    case ColumnType::Str: return ColumnTypeCategory::Str;
    case ColumnType::Bool: return ColumnTypeCategory::Bool;
    case ColumnType::IpAddr: return ColumnTypeCategory::IpAddr;
    case ColumnType::DateTime: return ColumnTypeCategory::DateTime;
  }
  KX_PANIC("internal error: entered unreachable code");
}

bool is_numerical(ColumnType type) { return category_of(type) == ColumnTypeCategory::Numerical; }

struct GroupedColumnsHandle {
  explicit GroupedColumnsHandle(size_t num_inputs) : columns(num_inputs) {}

  std::vector<std::optional<DynamicColumnHandle>> columns;
  std::optional<ColumnType> required_column_type;
};

// Names compare as raw bytes (std::string compares as unsigned chars).
using GroupMap = std::map<std::pair<std::string, ColumnTypeCategory>, GroupedColumnsHandle>;

// One input's column, opened: internal u64 values (numbers, booleans,
// dates), 128-bit values (IP addresses) or a dictionary column.
struct OpenedColumn {
  ColumnType type = ColumnType::U64;
  ColumnIndex index = ColumnIndex::Full{};
  U64Values u64;
  U128Values u128_values;
  std::optional<BytesColumn> bytes;

  uint32_t num_vals() const {
    if (bytes) return bytes->term_ord_column.values->num_vals();
    if (u128_values) return u128_values->num_vals();
    return u64->num_vals();
  }
};

kx::IoResult<OpenedColumn> open_column(const DynamicColumnHandle& handle) {
  OpenedColumn opened;
  opened.type = handle.column_type;
  switch (handle.column_type) {
    case ColumnType::Bytes:
    case ColumnType::Str: {
      KX_TRY(DynamicColumn column, open_dynamic_column(handle));
      BytesColumn bytes = std::holds_alternative<StrColumn>(column)
                              ? std::move(std::get<StrColumn>(column).bytes)
                              : std::move(std::get<BytesColumn>(column));
      opened.index = bytes.term_ord_column.index;
      opened.bytes = std::move(bytes);
      return opened;
    }
    case ColumnType::IpAddr: {
      KX_TRY(DynamicColumn column, open_dynamic_column(handle));
      auto& ip = std::get<Column<column_values::IpAddr>>(column);
      const auto* codes =
          column_values::concrete_reader<column_values::CompactSpaceDecompressor>(*ip.values);
      KX_ASSERT_MSG(codes != nullptr, "IP columns open over the compact space reader");
      opened.index = std::move(ip.index);
      // Shares ownership with the typed view that holds the reader.
      opened.u128_values = U128Values(ip.values, codes);
      return opened;
    }
    default: {
      KX_TRY(Column<uint64_t> column, open_u64_lenient(handle));
      opened.index = std::move(column.index);
      opened.u64 = std::move(column.values);
      return opened;
    }
  }
}

// The index must cover exactly its file's rows, its optional rows strictly
// ascending below them, and its start offsets begin at 0: the row sources of
// the merged index rely on it, and a damaged index could otherwise yield
// rows out of order or disagree with the values.
kx::IoResult<void> check_against_file(const OpenedColumn& column, uint32_t num_rows) {
  const auto mismatch = [] {
    return kx::Err(invalid_data("column index does not match the rows of its columnar file"));
  };
  const ColumnIndex& index = column.index;
  if (index.num_docs(column.num_vals()) != num_rows) return mismatch();
  const column_index::OptionalIndex* optional = nullptr;
  if (const auto* o = std::get_if<column_index::OptionalIndex>(&index.kind())) optional = o;
  if (const auto* multi = std::get_if<column_index::MultivaluedIndex>(&index.kind())) {
    const column_index::StartOffsets* start = nullptr;
    if (const auto* v2 = std::get_if<column_index::MultivaluedIndexV2>(&multi->layout())) {
      optional = &v2->optional_index;
      start = &v2->start_index_column;
    } else {
      start = &std::get<column_index::MultivaluedIndexV1>(multi->layout()).start_index_column;
    }
    if ((*start)->get_val(0) != 0) return mismatch();
  }
  if (optional != nullptr) {
    column_index::OptionalIndexSelectCursor cursor = optional->select_cursor();
    RowId previous = 0;
    for (uint32_t rank = 0; rank < optional->num_non_null_rows(); ++rank) {
      const RowId row = cursor.select(rank);
      if (row >= num_rows || (rank > 0 && row <= previous)) return mismatch();
      previous = row;
    }
  }
  return {};
}

// Whether any alive row below num_rows has a value.
bool has_alive_value(const ColumnIndex& index, const ReadOnlyBitSet& alive, uint32_t num_rows) {
  ReadOnlyBitSet::Iter rows = alive.iter();
  while (const std::optional<uint32_t> row = rows.next()) {
    if (*row >= num_rows) return false;
    const column_values::RowRange values = index.value_row_ids(*row);
    if (values.end > values.begin) return true;
  }
  return false;
}

// Minimum and maximum of a numerical column as stored (internal form).
struct NumericalBounds {
  ColumnType type;
  uint64_t min;
  uint64_t max;
};

ColumnType numerical_merged_type(std::span<const NumericalBounds> columns) {
  bool fits_i64 = true;
  bool fits_u64 = true;
  for (const NumericalBounds& c : columns) {
    switch (c.type) {
      case ColumnType::I64:
        if (kestrix_common::u64_to_i64(c.min) < 0 || kestrix_common::u64_to_i64(c.max) < 0) {
          fits_u64 = false;
        }
        break;
      case ColumnType::U64:
        // Strict: a maximum of 2^63 - 1 already clears the flag, as in the
        // columnar writer.
        if (!(c.min < uint64_t{INT64_MAX} && c.max < uint64_t{INT64_MAX})) fits_i64 = false;
        break;
      case ColumnType::F64:
        fits_i64 = false;
        fits_u64 = false;
        break;
      default: KX_PANIC("a group of several types holds only numerical columns");
    }
  }
  if (fits_i64) return ColumnType::I64;
  if (fits_u64) return ColumnType::U64;
  return ColumnType::F64;
}

// Internal values of From read as internal values of To, through a mapping
// M from From to To.
template <class From, class To, class M>
struct InternalCoercion {
  using Input = uint64_t;
  using Output = uint64_t;
  using FromMap = column_values::StrictlyMonotonicMappingToInternal<From>;
  using ToMap = column_values::StrictlyMonotonicMappingToInternal<To>;
  static uint64_t to_output(uint64_t v) {
    return ToMap::to_output(M::to_output(FromMap::to_input(v)));
  }
  static uint64_t to_input(uint64_t v) {
    return FromMap::to_output(M::to_input(ToMap::to_input(v)));
  }
};

template <class From, class To, class M>
U64Values coerced(U64Values values) {
  return std::make_shared<const MonotonicMappingColumn<U64Values, InternalCoercion<From, To, M>>>(
      std::move(values));
}

// The column's internal values in the merged numerical type.
kx::IoResult<U64Values> coerce_numerical(const OpenedColumn& column, ColumnType to) {
  const ColumnType from = column.type;
  if (from == to) return column.u64;
  const uint64_t min = column.u64->min_value();
  const uint64_t max = column.u64->max_value();
  const auto refused = [] { return kx::Err(invalid_input("")); };
  switch (to) {
    case ColumnType::I64:
      if (from == ColumnType::U64 && max <= uint64_t{INT64_MAX}) {
        return coerced<uint64_t, int64_t, column_values::MappingU64ToI64>(column.u64);
      }
      return refused();
    case ColumnType::U64:
      if (from == ColumnType::I64 && kestrix_common::u64_to_i64(min) >= 0) {
        return coerced<int64_t, uint64_t, column_values::MappingI64ToU64>(column.u64);
      }
      return refused();
    case ColumnType::F64:
      if (from == ColumnType::I64) {
        return coerced<int64_t, double, column_values::MappingI64ToF64>(column.u64);
      }
      return coerced<uint64_t, double, column_values::MappingU64ToF64>(column.u64);
    default: return refused();
  }
}

// [column index][values][L] of a column stored in the internal u64 form.
kx::IoResult<void> write_u64_body(std::span<const ColumnIndex> indexes,
                                  std::span<const U64Values> values, const MergeRowOrder& order,
                                  Write& out) {
  const column_index::MergedColumnIndex index = column_index::merge_column_index(indexes, order);
  KX_TRY(uint32_t index_len, column_index::serialize_column_index(index.serializable(), out));
  const column_values::MergedColumnValues<uint64_t> merged(indexes, values, order);
  KX_TRY(
      column_values::serialize_u64_based_column_values(merged, column_values::VALUE_CODECS, out));
  return writer::write_body_len(index_len, out);
}

kx::IoResult<void> write_ip_body(std::span<const ColumnIndex> indexes,
                                 std::span<const U128Values> values, const MergeRowOrder& order,
                                 Write& out) {
  const column_index::MergedColumnIndex index = column_index::merge_column_index(indexes, order);
  KX_TRY(uint32_t index_len, column_index::serialize_column_index(index.serializable(), out));
  const column_values::MergedColumnValues<u128> merged(indexes, values, order);
  KX_TRY(column_values::write_compact_space_column(merged, out));
  return writer::write_body_len(index_len, out);
}

// Checks the caller's row order and the addresses against the files.
kx::IoResult<void> check_row_order(const MergeRowOrder& order,
                                   std::span<const std::shared_ptr<const ColumnarReader>> readers) {
  const size_t n = readers.size();
  if (const MergeRowOrder::Stacked* stacked = order.stacked()) {
    KX_ASSERT_MSG(stacked->cumulated_num_rows.size() == n,
                  "assertion failed: one cumulated row count per reader");
    uint64_t total = 0;
    for (size_t i = 0; i < n; ++i) {
      total += readers[i]->num_rows();
      // Row counts come from the files' footers; their sum must stay a row id.
      if (total > UINT32_MAX) {
        return kx::Err(invalid_data("the inputs hold more than 2^32 - 1 rows together"));
      }
      KX_ASSERT_MSG(
          stacked->cumulated_num_rows[i] == total,
          "assertion failed: cumulated_num_rows is the running sum of the readers' num_rows");
    }
    return {};
  }
  const MergeRowOrder::Shuffled& shuffled = *order.shuffled();
  KX_ASSERT_MSG(shuffled.alive_bitsets.size() == n,
                "assertion failed: one alive bit set entry per reader");
  for (const RowAddress& address : shuffled.new_row_addresses) {
    KX_ASSERT_MSG(address.segment_ord < n, "assertion failed: segment_ord within the readers");
    // The addresses come from the segments' documents; a columnar file
    // claiming fewer rows is damaged.
    if (address.row_id >= readers[address.segment_ord]->num_rows()) {
      return kx::Err(invalid_data("row address past the rows of its columnar file"));
    }
  }
  return {};
}

kx::IoResult<void> merge_group(const std::string& name, const GroupedColumnsHandle& group,
                               std::span<const uint32_t> num_rows, const MergeRowOrder& order,
                               writer::ColumnarSerializer& serializer) {
  const size_t n = group.columns.size();
  std::vector<std::optional<OpenedColumn>> columns(n);
  const MergeRowOrder::Shuffled* shuffled = order.shuffled();
  for (size_t i = 0; i < n; ++i) {
    if (!group.columns[i].has_value()) continue;
    KX_TRY(OpenedColumn column, open_column(*group.columns[i]));
    KX_TRY(check_against_file(column, num_rows[i]));
    if (column.num_vals() == 0) continue;
    if (shuffled != nullptr && shuffled->alive_bitsets[i].has_value() &&
        !has_alive_value(column.index, *shuffled->alive_bitsets[i], num_rows[i])) {
      continue;
    }
    columns[i] = std::move(column);
  }

  std::optional<ColumnType> merged_type = group.required_column_type;
  if (!merged_type) {
    std::vector<NumericalBounds> bounds;
    bool same = true;
    for (const std::optional<OpenedColumn>& c : columns) {
      if (!c) continue;
      if (merged_type && *merged_type != c->type) same = false;
      merged_type = c->type;
      if (c->u64) bounds.push_back({c->type, c->u64->min_value(), c->u64->max_value()});
    }
    if (!merged_type) return {};  // no value anywhere: nothing to write
    if (!same) merged_type = numerical_merged_type(bounds);
  }
  const ColumnType type = *merged_type;

  // Every present column is checked (and numbers viewed in the merged
  // type) before the column is started.
  std::vector<ColumnIndex> indexes;
  indexes.reserve(n);
  std::vector<U64Values> u64_values(n);
  for (size_t i = 0; i < n; ++i) {
    if (!columns[i]) {
      indexes.emplace_back(ColumnIndex::Empty{num_rows[i]});
      continue;
    }
    const OpenedColumn& c = *columns[i];
    if (is_numerical(type) && is_numerical(c.type)) {
      KX_TRY(u64_values[i], coerce_numerical(c, type));
    } else if (c.type != type) {
      return kx::Err(invalid_input(fmt::format("Cannot coerce column of type `{}` to `{}`",
                                               column_type_name(c.type), column_type_name(type))));
    } else {
      u64_values[i] = c.u64;
    }
    indexes.push_back(c.index);
  }

  writer::ColumnSerializer out = serializer.serialize_column(name, type);
  switch (type) {
    case ColumnType::Bytes:
    case ColumnType::Str: {
      std::vector<const BytesColumn*> bytes(n, nullptr);
      for (size_t i = 0; i < n; ++i) {
        if (columns[i]) bytes[i] = &*columns[i]->bytes;
      }
      KX_TRY(merge_bytes_or_str_column(indexes, bytes, order, out));
      break;
    }
    case ColumnType::IpAddr: {
      std::vector<U128Values> values(n);
      for (size_t i = 0; i < n; ++i) {
        if (columns[i]) values[i] = columns[i]->u128_values;
      }
      KX_TRY(write_ip_body(indexes, values, order, out));
      break;
    }
    default: KX_TRY(write_u64_body(indexes, u64_values, order, out)); break;
  }
  return out.finalize();
}

}  // namespace

kx::IoResult<void> merge_columnar(
    std::span<const std::shared_ptr<const ColumnarReader>> columnar_readers,
    std::span<const RequiredColumn> required_columns, MergeRowOrder merge_row_order,
    Write& output) {
  const size_t n = columnar_readers.size();
  KX_TRY(check_row_order(merge_row_order, columnar_readers));
  writer::ColumnarSerializer serializer(output);
  std::vector<uint32_t> num_rows;
  num_rows.reserve(n);
  for (const auto& reader : columnar_readers) num_rows.push_back(reader->num_rows());

  GroupMap groups;
  const auto group_of = [&](const std::string& name, ColumnType type) -> GroupedColumnsHandle& {
    return groups.try_emplace({name, category_of(type)}, n).first->second;
  };
  for (const auto& [name, type] : required_columns) {
    GroupedColumnsHandle& group = group_of(name, type);
    if (group.required_column_type && *group.required_column_type != type) {
      return kx::Err(invalid_input(
          "Required column conflicts with another required column of the same type category."));
    }
    group.required_column_type = type;
  }
  for (size_t s = 0; s < n; ++s) {
    // Names stay raw bytes: two different invalid UTF-8 names remain two
    // columns, and every name is written back as it was.
    KX_TRY(auto columns, columnar_readers[s]->list_columns_raw());
    for (auto& [name, handle] : columns) {
      // A 0x00 inside a name would break the output's key order.
      if (name.find('\0') != std::string::npos) {
        return kx::Err(invalid_data("column name holds a 0x00 byte"));
      }
      // Of two columns of one category in one input, the later key (the
      // higher type code) remains.
      group_of(name, handle.column_type).columns[s] = std::move(handle);
    }
  }

  for (const auto& [key, group] : groups) {
    KX_TRY(merge_group(key.first, group, num_rows, merge_row_order, serializer));
  }
  return std::move(serializer).finalize(merge_row_order.num_rows());
}

}  // namespace kestrix_columnar::columnar::merge
