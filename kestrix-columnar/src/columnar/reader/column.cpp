/*
 * Turns the stored bytes of one column into a typed Column, a BytesColumn or a plain u64 column.
 * Numeric, address and ordinal data meet in open_indexed, which cuts off the index, opens it,
 * loads the values and checks that both agree before it builds the Column. Byte and string columns
 * first split off a term dictionary and then open the rest as a u64 column of term ordinals.
 * open_dynamic_column picks the value type from the handle, while open_u64_lenient gives u64
 * values whatever the column type.
 */
#include "kestrix_columnar/columnar/reader/column.h"

#include "kestrix_columnar/column_values/compact_space.h"
#include "kestrix_columnar/column_values/u64_based.h"
#include "kestrix_common/byte_order.h"

namespace kestrix_columnar::columnar {

namespace {

using kestrix_common::SharedBytes;

kx::IoError invalid_data() { return kx::IoError(kx::IoErrorKind::InvalidData, "Invalid data"); }

// (front, back) split at the u32 length stored in the last 4 bytes.
kx::IoResult<std::pair<SharedBytes, SharedBytes>> split_by_trailing_len(const SharedBytes& bytes) {
  // With fewer than 4 bytes there is no length to read, and the subtraction below would wrap.
  if (bytes.len() < 4) return kx::Err(invalid_data());
  const uint64_t body = bytes.len() - 4;
  const auto len = kestrix_common::load_le<uint32_t>(bytes.data() + body);
  // A length equal to body is valid and leaves the back part empty. Seven bytes ending in FF 00 00
  // 00 give body 3 and length 255, which is refused here.
  if (len > body) return kx::Err(invalid_data());
  return std::pair{bytes.slice(0, len), bytes.slice(len, body)};
}

// No row of the optional index lies past its row count.
kx::IoResult<void> check_rows(const column_index::OptionalIndex& optional) {
  // select(n - 1) is the row of the last value, so it bounds the rows before it too. Rows {0, 5}
  // over 3 rows give select(1) = 5 and are refused. With n = 0 the subtraction would wrap, hence
  // the guard.
  const uint32_t n = optional.num_non_null_rows();
  if (n > 0 && optional.select(n - 1) >= optional.num_rows()) return kx::Err(invalid_data());
  return {};
}

// Every value row the index reaches must exist, every document it names
// must be one it covers, and it covers the file's documents when their
// count is known.
kx::IoResult<void> check_agreement(const ColumnIndex& index, uint32_t num_vals,
                                   std::optional<uint32_t> num_docs) {
  // num_vals is handed over because in a Full column, with one value per document, the value count
  // is also the document count.
  if (num_docs && index.num_docs(num_vals) != *num_docs) {
    return kx::Err(kx::IoError(kx::IoErrorKind::InvalidData,
                               "column index does not match the rows of its columnar file"));
  }
  switch (index.cardinality()) {
    case column_index::Cardinality::Full: return {};
    case column_index::Cardinality::Optional: {
      if (const auto* optional = std::get_if<column_index::OptionalIndex>(&index.kind())) {
        // Each row with a value owns exactly one entry, so two such rows with one value would send
        // the second lookup past the end.
        if (optional->num_non_null_rows() != num_vals) return kx::Err(invalid_data());
        KX_TRY(check_rows(*optional));
      }
      return {};
    }
    case column_index::Cardinality::Multivalued: {
      const auto& multi = std::get<column_index::MultivaluedIndex>(index.kind());
      if (const auto* v2 = std::get_if<column_index::MultivaluedIndexV2>(&multi.layout())) {
        // This layout also names the documents that have values, so those rows need the same bound
        // as in an Optional column.
        KX_TRY(check_rows(v2->optional_index));
      }
      // The range over all documents ends where the last one's values end. Start offsets 0, 2, 2,
      // 3 end at 3 and so need exactly 3 values.
      if (multi.docid_range_to_rowids(0, multi.num_docs()).end != num_vals) {
        return kx::Err(invalid_data());
      }
      return {};
    }
  }
  return {};
}

// [index][values][index length]: the values come from `load_values`.
template <class V, class LoadValues>
kx::IoResult<Column<V>> open_indexed(const SharedBytes& bytes, uint32_t version,
                                     std::optional<uint32_t> num_docs, LoadValues&& load_values) {
  KX_TRY(auto parts, split_by_trailing_len(bytes));
  KX_TRY(ColumnIndex index, column_index::open_column_index(parts.first, version, num_docs));
  KX_TRY(std::shared_ptr<const ColumnValues<V>> values, load_values(parts.second));
  // Comes before the Column is built, so no caller receives one whose index and values disagree.
  KX_TRY(check_agreement(index, values->num_vals(), num_docs));
  return Column<V>{std::move(index), std::move(values)};
}

// V decides how the stored u64 is read back. An i64 of -1 is stored as 0x7FFFFFFFFFFFFFFF: V =
// int64_t returns -1, V = uint64_t the stored number.
template <class V>
kx::IoResult<Column<V>> open_mapped(const SharedBytes& bytes, uint32_t version,
                                    std::optional<uint32_t> num_docs) {
  return open_indexed<V>(bytes, version, num_docs, [](const SharedBytes& values) {
    return column_values::load_u64_based_column_values<V>(values);
  });
}

template <class V>
kx::IoResult<Column<V>> open_ip(const SharedBytes& bytes, uint32_t version,
                                std::optional<uint32_t> num_docs) {
  return open_indexed<V>(
      bytes, version, num_docs,
      [](const SharedBytes& values) -> kx::IoResult<std::shared_ptr<const ColumnValues<V>>> {
        // Decided at compile time, so the 128-bit loader is not instantiated for uint64_t. Both
        // branches convert to the same pointer type, which the lambda has to return.
        if constexpr (std::is_same_v<V, uint64_t>) {
          KX_TRY(auto v, column_values::open_u128_mapped_to_u64(values));
          return std::shared_ptr<const ColumnValues<V>>(std::move(v));
        } else {
          KX_TRY(auto v, column_values::open_u128_column_values<V>(values));
          return std::shared_ptr<const ColumnValues<V>>(std::move(v));
        }
      });
}

}  // namespace

kx::IoResult<Column<uint64_t>> open_column_u64(const SharedBytes& bytes, uint32_t format_version,
                                               std::optional<uint32_t> num_docs) {
  return open_mapped<uint64_t>(bytes, format_version, num_docs);
}

kx::IoResult<BytesColumn> open_column_bytes(const SharedBytes& bytes, uint32_t format_version,
                                            std::optional<uint32_t> num_docs) {
  // The layout is [dictionary][ordinal column][dictionary length]. The ordinal column ends in an
  // index length of its own, which open_indexed splits off in turn.
  KX_TRY(auto parts, split_by_trailing_len(bytes));
  KX_TRY(auto dictionary,
         kestrix_sstable::Dictionary<kestrix_sstable::VoidSSTable>::open(parts.first));
  KX_TRY(Column<uint64_t> ords, open_column_u64(parts.second, format_version, num_docs));
  return BytesColumn{
      std::make_shared<const kestrix_sstable::Dictionary<kestrix_sstable::VoidSSTable>>(
          std::move(dictionary)),
      std::move(ords)};
}

kx::IoResult<DynamicColumn> open_dynamic_column(const DynamicColumnHandle& handle) {
  KX_TRY(SharedBytes bytes, handle.file_slice.read_bytes());
  const uint32_t v = handle.format_version;
  const std::optional<uint32_t> n = handle.num_docs;
  switch (handle.column_type) {
    case ColumnType::I64: {
      KX_TRY(auto c, open_mapped<int64_t>(bytes, v, n));
      return DynamicColumn(std::move(c));
    }
    case ColumnType::U64: {
      KX_TRY(auto c, open_mapped<uint64_t>(bytes, v, n));
      return DynamicColumn(std::move(c));
    }
    case ColumnType::F64: {
      KX_TRY(auto c, open_mapped<double>(bytes, v, n));
      return DynamicColumn(std::move(c));
    }
    case ColumnType::Bool: {
      KX_TRY(auto c, open_mapped<bool>(bytes, v, n));
      return DynamicColumn(std::move(c));
    }
    case ColumnType::DateTime: {
      KX_TRY(auto c, open_mapped<kestrix_common::DateTime>(bytes, v, n));
      return DynamicColumn(std::move(c));
    }
    case ColumnType::IpAddr: {
      KX_TRY(auto c, open_ip<column_values::IpAddr>(bytes, v, n));
      return DynamicColumn(std::move(c));
    }
    case ColumnType::Bytes: {
      KX_TRY(BytesColumn c, open_column_bytes(bytes, v, n));
      return DynamicColumn(std::move(c));
    }
    case ColumnType::Str: {
      // Strings are stored just like byte columns; only the StrColumn wrapper tells them apart.
      KX_TRY(BytesColumn c, open_column_bytes(bytes, v, n));
      return DynamicColumn(StrColumn{std::move(c)});
    }
  }
  // Reached only when column_type holds none of the values above, since each case returns.
  return kx::Err(invalid_data());
}

kx::IoResult<Column<uint64_t>> open_u64_lenient(const DynamicColumnHandle& handle) {
  KX_TRY(SharedBytes bytes, handle.file_slice.read_bytes());
  const uint32_t v = handle.format_version;
  const std::optional<uint32_t> n = handle.num_docs;
  switch (handle.column_type) {
    case ColumnType::Bytes:
    case ColumnType::Str: {
      KX_TRY(BytesColumn c, open_column_bytes(bytes, v, n));
      // The dictionary was opened too, so an error in it fails this call, but only the ordinals
      // are handed out.
      return std::move(c.term_ord_column);
    }
    case ColumnType::IpAddr: return open_ip<uint64_t>(bytes, v, n);
    // Numbers, bools and dates come back as the stored u64, without the mapping to their own type.
    default: return open_column_u64(bytes, v, n);
  }
}

}  // namespace kestrix_columnar::columnar
