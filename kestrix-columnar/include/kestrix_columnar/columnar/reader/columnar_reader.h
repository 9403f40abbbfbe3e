// The read side of a columnar file's frame (docs/formats/columnar.md): the
// footer check, the column dictionary, the columns of one name and the walk
// over all columns, each as a lazy handle on its byte range. Immutable once
// opened; shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix_columnar/column_type.h"
#include "kestrix_common/file_slice.h"
#include "kestrix_sstable/dictionary.h"
#include "kestrix_sstable/sstable.h"
#include "kx/io_error.h"

namespace kestrix_columnar::columnar {

// "I64", "U64", ..., "DateTime".
std::string_view column_type_name(ColumnType type);
// "Unknown column code `N`" (InvalidData) for codes of 8 and above.
kx::IoResult<ColumnType> column_type_from_code(uint8_t code);

// One column of a file: its bytes, type, the file's format version and its
// document count (absent for a handle made outside a file).
struct DynamicColumnHandle {
  kestrix_common::FileSlice file_slice;
  ColumnType column_type = ColumnType::U64;
  uint32_t format_version = 2;
  std::optional<uint32_t> num_docs;
};

class ColumnarReader {
 public:
  // Checks the footer ("Invalid data" for a wrong magic or a version other
  // than 1 or 2; a file too short for its footer or dictionary is
  // InvalidData too) and opens the column dictionary.
  [[nodiscard]] static kx::IoResult<std::shared_ptr<const ColumnarReader>> open(
      const kestrix_common::FileSlice& file);

  uint32_t num_rows() const { return num_rows_; }
  uint32_t format_version() const { return format_version_; }

  // The columns named exactly `name`, by ascending type code; none when the
  // name is absent.
  [[nodiscard]] kx::IoResult<std::vector<DynamicColumnHandle>> read_columns(
      std::string_view name) const;
  // Every column in key order, names decoded as UTF-8 (invalid sequences
  // replaced).
  [[nodiscard]] kx::IoResult<std::vector<std::pair<std::string, DynamicColumnHandle>>>
  list_columns() const;
  // The same with each name as stored, bytes unchanged (the columnar merge
  // writes names back as they were). A key shorter than two bytes is
  // InvalidData.
  [[nodiscard]] kx::IoResult<std::vector<std::pair<std::string, DynamicColumnHandle>>>
  list_columns_raw() const;

 private:
  ColumnarReader(kestrix_sstable::Dictionary<kestrix_sstable::RangeSSTable> dictionary,
                 kestrix_common::FileSlice column_data, uint32_t num_rows, uint32_t version)
      : dictionary_(std::move(dictionary)),
        column_data_(std::move(column_data)),
        num_rows_(num_rows),
        format_version_(version) {}

  kx::IoResult<DynamicColumnHandle> handle(uint8_t type_code,
                                           const kestrix_sstable::ByteRange& range) const;

  kestrix_sstable::Dictionary<kestrix_sstable::RangeSSTable> dictionary_;
  kestrix_common::FileSlice column_data_;
  uint32_t num_rows_;
  uint32_t format_version_;
};

}  // namespace kestrix_columnar::columnar
