// The columnar writer of a segment being indexed: every fast-field value is
// logged per column (name and kind) into one shared arena, with no sorting,
// typing or compression until the segment is written. Six hash maps (one per
// column kind, each owning the arena of its entries) hold the column records;
// bytes and str columns each have a dictionary of their distinct values.
// Memory is counted by pages and buckets without a walk. One owner thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix_columnar/column_type.h"
#include "kestrix_columnar/columnar/writer/column_writers.h"
#include "kestrix_common/datetime.h"
#include "kestrix_common/io.h"
#include "kestrix_stacker/arena_hashmap.h"

namespace kestrix_columnar::columnar::writer {

// A column of one kind: its name (a view into its map's arena, valid as long
// as the writer) and a copy of its record.
template <class W>
struct NamedColumn {
  std::string_view name;
  W writer;
};

class ColumnarWriter {
 public:
  ColumnarWriter() = default;
  ColumnarWriter(ColumnarWriter&&) noexcept = default;
  ColumnarWriter& operator=(ColumnarWriter&&) noexcept = default;

  // Column names and str/bytes values are cut to their first 65,535 bytes.

  // Refuses a value of another type on a column forced to a numerical type
  // (InvalidInput, "Input type forbidden. ..."), leaving the column as it was.
  [[nodiscard]] kx::IoResult<void> record_numerical(RowId row, std::string_view column_name,
                                                    const NumericalValue& value);
  void record_bool(RowId row, std::string_view column_name, bool value);
  // The address in its IPv6 form (IPv4 ones mapped).
  void record_ip_addr(RowId row, std::string_view column_name, const IpAddr& value);
  // Logged as the I64 nanosecond timestamp; the caller truncates it first.
  void record_datetime(RowId row, std::string_view column_name, kestrix_common::DateTime value);
  void record_str(RowId row, std::string_view column_name, std::string_view value);
  void record_bytes(RowId row, std::string_view column_name, std::span<const uint8_t> value);

  // Creates the numerical column if missing and fixes its type. A type that
  // contradicts values already recorded stops the program (the fast-field
  // writer forces types before any value).
  void force_numerical_type(std::string_view column_name, NumericalType type);
  // Creates an empty column of the kind if missing; for Str and Bytes also
  // sets sort_values_per_row. Numerical types create a dynamic numerical
  // column.
  void declare_column_type(std::string_view column_name, ColumnType type, bool sort_values_per_row);

  // (pages of the shared arena and of the six maps' arenas) x 1 MiB +
  // (buckets of the six maps and of every dictionary) x 8.
  size_t memory_usage() const;

  // The columns of each kind, sorted by name: what the file writer reads.
  std::vector<NamedColumn<NumericalColumnWriter>> numerical_columns() const;
  std::vector<NamedColumn<ColumnWriter>> datetime_columns() const;
  std::vector<NamedColumn<ColumnWriter>> bool_columns() const;
  std::vector<NamedColumn<ColumnWriter>> ip_addr_columns() const;
  std::vector<NamedColumn<StrOrBytesColumnWriter>> bytes_columns() const;
  std::vector<NamedColumn<StrOrBytesColumnWriter>> str_columns() const;

  // Writes the columnar file of num_docs rows (layout:
  // docs/formats/columnar.md): columns in key order, those whose name holds a
  // 0x00 byte left out. The first write error is returned, the bytes written
  // so far staying in the output. Consumes the writer.
  [[nodiscard]] kx::IoResult<void> serialize(uint32_t num_docs, kestrix_common::Write& output) &&;

  // The arena of the operation logs and dictionary keys.
  const MemoryArena& arena() const { return arena_; }
  const std::vector<ColumnDictionaryBuilder>& dictionaries() const { return dictionaries_; }

 private:
  template <class W>
  static std::vector<NamedColumn<W>> columns_of(const kestrix_stacker::ArenaHashMap& map);
  template <class V>
  void record_plain(kestrix_stacker::ArenaHashMap& map, RowId row, std::string_view column_name,
                    const V& value);
  void record_str_or_bytes(kestrix_stacker::ArenaHashMap& map, RowId row,
                           std::string_view column_name, std::span<const uint8_t> value);
  void declare_str_or_bytes(kestrix_stacker::ArenaHashMap& map, std::string_view column_name,
                            bool sort_values_per_row);
  // The column's record, or a new one with a new dictionary at the end of
  // the list.
  StrOrBytesColumnWriter str_or_bytes_writer(const std::optional<StrOrBytesColumnWriter>& existing);

  kestrix_stacker::ArenaHashMap numerical_field_hash_map_;
  kestrix_stacker::ArenaHashMap datetime_field_hash_map_;
  kestrix_stacker::ArenaHashMap bool_field_hash_map_;
  kestrix_stacker::ArenaHashMap ip_addr_field_hash_map_;
  kestrix_stacker::ArenaHashMap bytes_field_hash_map_;
  kestrix_stacker::ArenaHashMap str_field_hash_map_;
  MemoryArena arena_;  // shared by every column's log and dictionary keys
  std::vector<ColumnDictionaryBuilder> dictionaries_;
};

}  // namespace kestrix_columnar::columnar::writer
