// The column index: which value rows of a column belong to which document,
// in four kinds (Empty, Full, Optional, Multivalued), the multivalued one in
// the layout of its file's format version (1: start offsets by document; 2:
// an optional index of the documents with values and start offsets by rank).
// Opened in place; immutable and safe to share between threads. Layout:
// docs/formats/column_index.md.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrix_columnar/column_index/optional_index.h"
#include "kestrix_columnar/column_values/column_values.h"

namespace kestrix_columnar::column_index {

// Ordered: Full < Optional < Multivalued; the greatest wins where indexes
// are combined.
enum class Cardinality : uint8_t { Full = 0, Optional = 1, Multivalued = 2 };

std::string_view cardinality_name(Cardinality cardinality);  // "Full", ...

// The half-open range [begin, end) of value rows.
using RowRange = column_values::RowRange;

using StartOffsets = std::shared_ptr<const column_values::ColumnValues<RowId>>;

// Version 1: start offsets indexed by document, one more than documents.
struct MultivaluedIndexV1 {
  StartOffsets start_index_column;
};

// Version 2: the documents with at least one value, and start offsets
// indexed by a document's rank among them, one more than such documents.
struct MultivaluedIndexV2 {
  OptionalIndex optional_index;
  StartOffsets start_index_column;
};

class MultivaluedIndex {
 public:
  explicit MultivaluedIndex(MultivaluedIndexV1 v1) : index_(std::move(v1)) {}
  explicit MultivaluedIndex(MultivaluedIndexV2 v2) : index_(std::move(v2)) {}

  bool has_value(RowId doc) const;
  RowRange value_row_ids(RowId doc) const;
  RowRange docid_range_to_rowids(RowId begin, RowId end) const;
  void select_batch_in_place(RowId doc_start, std::vector<RowId>& rows) const;
  uint32_t num_docs() const;

  const std::variant<MultivaluedIndexV1, MultivaluedIndexV2>& layout() const { return index_; }

 private:
  std::variant<MultivaluedIndexV1, MultivaluedIndexV2> index_;
};

class ColumnIndex {
 public:
  // Stands for a column without values over num_docs rows; never read from
  // a file.
  struct Empty {
    uint32_t num_docs = 0;
  };
  struct Full {};

  ColumnIndex(Empty empty) : index_(empty) {}                           // NOLINT
  ColumnIndex(Full full) : index_(full) {}                              // NOLINT
  ColumnIndex(OptionalIndex optional) : index_(std::move(optional)) {}  // NOLINT
  ColumnIndex(MultivaluedIndex multi) : index_(std::move(multi)) {}     // NOLINT

  // Empty counts as Optional over some documents, as Full over none.
  Cardinality cardinality() const;
  // The documents covered; a Full index covers as many as its column has
  // values, which the column gives.
  uint32_t num_docs(uint32_t full_num_vals) const;

  bool has_value(RowId doc) const;
  // The value rows of a document (0 to 0 when it has none).
  RowRange value_row_ids(RowId doc) const;
  // The value rows owned by the documents [begin, end); a range that runs
  // past the last document ends at the last value row.
  RowRange docid_range_to_rowids(RowId begin, RowId end) const;
  // Rewrites ascending value rows, all owned by documents at or after
  // doc_start, into the ascending distinct documents that own them. Rows
  // obtained from docid_range_to_rowids of a range starting at doc_start
  // always qualify; others stop the program.
  void select_batch_in_place(RowId doc_start, std::vector<RowId>& rows) const;

  const std::variant<Empty, Full, OptionalIndex, MultivaluedIndex>& kind() const { return index_; }

 private:
  std::variant<Empty, Full, OptionalIndex, MultivaluedIndex> index_;
};

// The write side. Iterables are borrowed: they must outlive the call that
// serialises them.
struct SerializableOptionalIndex {
  const column_values::Iterable<RowId>* non_null_rows = nullptr;  // ascending
  uint32_t num_rows = 0;
};

struct SerializableMultivalueIndex {
  SerializableOptionalIndex doc_ids_for_non_empty_docs;
  // Non-decreasing, one per document with values plus one.
  const column_values::Iterable<RowId>* start_offsets = nullptr;
};

using SerializableColumnIndex =
    std::variant<ColumnIndex::Full, SerializableOptionalIndex, SerializableMultivalueIndex>;

// Writes the code byte and the kind's form (multivalued always in the
// version 2 layout) and returns the bytes written. Sink errors pass through,
// the bytes written so far staying in the sink.
[[nodiscard]] kx::IoResult<uint32_t> serialize_column_index(const SerializableColumnIndex& index,
                                                            kestrix_common::Write& out);

// Opens an index written by a file of the given format version (1 or 2;
// any other reads as 2). Damage is an I/O error: "Failed to deserialize
// column index. Empty buffer." (UnexpectedEof), "Invalid data" for a code
// above 2, the errors of the optional index and of the start offsets'
// codec, and InvalidData for start offsets that fall or do not match the
// optional index. A version 1 multivalued index must hold num_docs + 1
// start offsets when num_docs is given (the file's document count); the
// check comes first, so a damaged count costs nothing to refuse.
[[nodiscard]] kx::IoResult<ColumnIndex> open_column_index(
    kestrix_common::SharedBytes bytes, uint32_t format_version,
    std::optional<uint32_t> num_docs = std::nullopt);

}  // namespace kestrix_columnar::column_index
