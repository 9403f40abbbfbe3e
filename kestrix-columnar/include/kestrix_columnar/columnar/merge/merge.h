// The columnar merge: the columnar files of several segments into one new
// columnar file, each merged column in the layout, index kind, codecs and
// dictionary the columnar writer gives a column holding the same rows'
// values (only the numerical type may differ: it follows every stored value
// of the inputs, deleted rows included). Values are streamed, never
// collected, except the distinct addresses of IP columns; columns are opened
// one (name, type category) group at a time. One thread; the inputs are
// only read. Layout: docs/formats/columnar.md.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "kestrix_columnar/column_type.h"
#include "kestrix_columnar/columnar/merge/merge_mapping.h"
#include "kestrix_columnar/columnar/reader/columnar_reader.h"
#include "kestrix_common/io.h"

namespace kestrix_columnar::columnar::merge {

// A column the output must hold with exactly this type, values or not.
using RequiredColumn = std::pair<std::string, ColumnType>;

// Merges the readers (the position of each is its segment_ord) in the given
// row order into `output`, which on success holds a whole columnar file and
// has been flushed. With Stacked, cumulated_num_rows must hold the running
// sum of the readers' num_rows; with Shuffled, one alive set entry per
// reader and every segment_ord below the number of readers (asserted).
// Errors: InvalidInput for conflicting required columns ("Required column
// conflicts with another required column of the same type category."), for
// a column that cannot take the merged type ("Cannot coerce column of type
// `A` to `B`", or an empty message for numbers); InvalidData for damaged
// inputs ("Unknown column code `N`", a key without name and type, a name
// holding a 0x00 byte, a column index that does not cover its file's rows,
// a term ordinal outside its dictionary, inputs of more than 2^32 - 1 rows
// together, a row address past its file's rows); errors of opening columns
// and of the output pass through. On an error, what was written so far
// stays in the output.
[[nodiscard]] kx::IoResult<void> merge_columnar(
    std::span<const std::shared_ptr<const ColumnarReader>> columnar_readers,
    std::span<const RequiredColumn> required_columns, MergeRowOrder merge_row_order,
    kestrix_common::Write& output);

}  // namespace kestrix_columnar::columnar::merge
