// The typed columns a columnar file's columns open into: a column index and
// shared column values (numbers, booleans, dates, IP addresses), or a
// dictionary and a column of term ordinals (bytes, strings). Opening checks
// that the index and the values agree, so no document reaches a value row
// the values lack. Layout: docs/formats/columnar.md. Immutable; shared
// between threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "kestrix_columnar/column_index/column_index.h"
#include "kestrix_columnar/column_values/column_values.h"
#include "kestrix_columnar/column_values/monotonic_mapping.h"
#include "kestrix_columnar/columnar/reader/columnar_reader.h"
#include "kestrix_common/datetime.h"
#include "kestrix_sstable/dictionary.h"

namespace kestrix_columnar::columnar {

using column_index::ColumnIndex;
using column_index::RowId;
using column_values::ColumnValues;
using column_values::RowRange;
using column_values::ValueRange;

template <class T>
struct Column {
  ColumnIndex index;
  std::shared_ptr<const ColumnValues<T>> values;

  // A Full index covers as many documents as there are values.
  uint32_t num_docs() const { return index.num_docs(values->num_vals()); }

  void values_for_doc(RowId doc, std::vector<T>& out) const {
    out.clear();
    const RowRange rows = index.value_row_ids(doc);
    for (RowId row = rows.begin; row < rows.end; ++row) out.push_back(values->get_val(row));
  }

  // The value rows searched at a time: a window's documents may own far
  // more rows than there are documents (a damaged file can claim billions
  // in a few bytes), so rows are searched chunk by chunk and only documents
  // are kept.
  static constexpr uint32_t SEARCH_CHUNK_ROWS = 1u << 20;

  // The ascending distinct documents of [docs.begin, docs.end) with a value
  // in the range, into `out` (cleared first).
  void get_docids_for_value_range(const ValueRange<T>& range, RowRange docs,
                                  std::vector<RowId>& out) const {
    out.clear();
    const RowRange rows = index.docid_range_to_rowids(docs.begin, docs.end);
    std::vector<RowId> hits;
    for (uint64_t begin = rows.begin; begin < rows.end; begin += SEARCH_CHUNK_ROWS) {
      const auto end = static_cast<RowId>(std::min<uint64_t>(rows.end, begin + SEARCH_CHUNK_ROWS));
      hits.clear();
      values->get_row_ids_for_value_range(range, {static_cast<RowId>(begin), end}, hits);
      index.select_batch_in_place(docs.begin, hits);
      // A document owning rows of two chunks comes once. A damaged optional
      // index block may name documents out of order or outside the window;
      // they never reach the caller.
      for (const RowId doc : hits) {
        if (doc < docs.begin || doc >= docs.end || (!out.empty() && doc <= out.back())) continue;
        out.push_back(doc);
      }
    }
  }
};

struct BytesColumn {
  std::shared_ptr<const kestrix_sstable::Dictionary<kestrix_sstable::VoidSSTable>> dictionary;
  Column<uint64_t> term_ord_column;

  uint64_t num_terms() const { return dictionary->key_count(); }
  // The bytes of a term ordinal; false when the ordinal is past the last.
  kx::IoResult<bool> ord_to_bytes(uint64_t ord, std::vector<uint8_t>& out) const {
    return dictionary->ord_to_term(ord, out);
  }
};

// A bytes column whose keys are UTF-8 text.
struct StrColumn {
  BytesColumn bytes;
};

// By kind: Bool, I64, U64, F64, IpAddr, DateTime, Bytes, Str.
using DynamicColumn = std::variant<Column<bool>, Column<int64_t>, Column<uint64_t>, Column<double>,
                                   Column<column_values::IpAddr>, Column<kestrix_common::DateTime>,
                                   BytesColumn, StrColumn>;

// [column index][codec byte and codec data][L]: the values unmapped.
// num_docs, the file's document count, is the count the index must cover
// (a Full one: as many values) when given.
[[nodiscard]] kx::IoResult<Column<uint64_t>> open_column_u64(
    const kestrix_common::SharedBytes& bytes, uint32_t format_version,
    std::optional<uint32_t> num_docs = std::nullopt);
// [keys-only dictionary][term ordinal column][D].
[[nodiscard]] kx::IoResult<BytesColumn> open_column_bytes(
    const kestrix_common::SharedBytes& bytes, uint32_t format_version,
    std::optional<uint32_t> num_docs = std::nullopt);

// The column typed by its handle's type.
[[nodiscard]] kx::IoResult<DynamicColumn> open_dynamic_column(const DynamicColumnHandle& handle);
// The stored order-preserving numbers whatever the type: term ordinals for
// bytes and strings, compact space codes for IP addresses.
[[nodiscard]] kx::IoResult<Column<uint64_t>> open_u64_lenient(const DynamicColumnHandle& handle);

}  // namespace kestrix_columnar::columnar
