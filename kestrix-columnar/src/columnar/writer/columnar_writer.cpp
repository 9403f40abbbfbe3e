// Every record call costs one lookup of the column name in its kind's map:
// mutate_or_create copies the column record out of the entry, the update
// appends the operations to the log in the shared arena (and, for bytes and
// str values, looks the value up in the column's dictionary), and the record
// is copied back. A new column starts Full with an empty log.
#include "kestrix_columnar/columnar/writer/columnar_writer.h"

#include <algorithm>

#include "kestrix_common/byte_order.h"

namespace kestrix_columnar::columnar::writer {

namespace {

using kestrix_common::as_bytes;
using kestrix_stacker::ArenaHashMap;

}  // namespace

// Returns a snapshot of one map, sorted by name because hash map iteration gives no useful order.
// W must be the record type the map was filled with, since copy_out reads the stored record as a
// W. The records are copies, so changing them does not alter the map, and values recorded later do
// not show up in them.
template <class W>
std::vector<NamedColumn<W>> ColumnarWriter::columns_of(const ArenaHashMap& map) {
  std::vector<NamedColumn<W>> out;
  out.reserve(map.len());
  for (const auto [key, addr] : map.iter()) {
    out.push_back({kestrix_common::as_text(key), map.arena().copy_out<W>(addr)});
  }
  std::sort(out.begin(), out.end(),
            [](const NamedColumn<W>& a, const NamedColumn<W>& b) { return a.name < b.name; });
  return out;
}

// Serves the kinds whose record is a bare ColumnWriter: bool, IP address and datetime. The map
// passed in decides the kind, so one name used with two kinds gives two separate columns.
template <class V>
void ColumnarWriter::record_plain(ArenaHashMap& map, RowId row, std::string_view column_name,
                                  const V& value) {
  map.mutate_or_create<ColumnWriter>(as_bytes(column_name), [&](std::optional<ColumnWriter> w) {
    ColumnWriter writer = w.value_or(ColumnWriter{});
    writer.record(row, value, arena_);
    // The update changed a copy; without returning it the map would not learn of the operation
    // just appended.
    return writer;
  });
}

// Bytes and str columns share dictionaries_, and a record refers to its dictionary by index, which
// stays valid when the vector grows. The result has to be stored in the map, or the dictionary
// added here would belong to no column.
StrOrBytesColumnWriter ColumnarWriter::str_or_bytes_writer(
    const std::optional<StrOrBytesColumnWriter>& existing) {
  // An existing record keeps its id, so the ids already in its log still refer to the same
  // dictionary.
  if (existing) return *existing;
  StrOrBytesColumnWriter writer;
  // The id is taken before the append: the first column gets 0 and the second 1, each matching the
  // slot created on the next line.
  writer.dictionary_id = static_cast<uint32_t>(dictionaries_.size());
  dictionaries_.emplace_back();
  return writer;
}

void ColumnarWriter::record_str_or_bytes(ArenaHashMap& map, RowId row, std::string_view column_name,
                                         std::span<const uint8_t> value) {
  map.mutate_or_create<StrOrBytesColumnWriter>(
      as_bytes(column_name), [&](std::optional<StrOrBytesColumnWriter> w) {
        StrOrBytesColumnWriter writer = str_or_bytes_writer(w);
        writer.record_bytes(row, value, dictionaries_, arena_);
        return writer;
      });
}

// Creates the column if needed, even with no values, and sets its sorting flag. On an existing
// column the log and dictionary stay as they are, and the last call decides the flag.
void ColumnarWriter::declare_str_or_bytes(ArenaHashMap& map, std::string_view column_name,
                                          bool sort_values_per_row) {
  map.mutate_or_create<StrOrBytesColumnWriter>(
      as_bytes(column_name), [&](std::optional<StrOrBytesColumnWriter> w) {
        StrOrBytesColumnWriter writer = str_or_bytes_writer(w);
        writer.sort_values_per_row = sort_values_per_row;
        return writer;
      });
}

// Fails with InvalidInput when the column is forced to a type other than that of the value. No
// conversion is tried: a column forced to U64 refuses I64(5) as well as I64(-1).
kx::IoResult<void> ColumnarWriter::record_numerical(RowId row, std::string_view column_name,
                                                    const NumericalValue& value) {
  kx::IoResult<void> result;
  numerical_field_hash_map_.mutate_or_create<NumericalColumnWriter>(
      as_bytes(column_name), [&](std::optional<NumericalColumnWriter> w) {
        NumericalColumnWriter writer = w.value_or(NumericalColumnWriter{});
        // The callback must return the record, so the outcome leaves through the captured result.
        // A refused value appends nothing, and the record goes back unchanged.
        result = writer.record_numerical_value(row, value, arena_);
        return writer;
      });
  return result;
}

void ColumnarWriter::record_bool(RowId row, std::string_view column_name, bool value) {
  record_plain(bool_field_hash_map_, row, column_name, value);
}

void ColumnarWriter::record_ip_addr(RowId row, std::string_view column_name, const IpAddr& value) {
  record_plain(ip_addr_field_hash_map_, row, column_name, value);
}

void ColumnarWriter::record_datetime(RowId row, std::string_view column_name,
                                     kestrix_common::DateTime value) {
  // Datetimes are logged as i64 nanoseconds but in a map of their own, so they take no part in
  // numerical type tracking and do not mix with a number column of the same name.
  record_plain(datetime_field_hash_map_, row, column_name,
               NumericalValue::I64(value.into_timestamp_nanos()));
}

void ColumnarWriter::record_str(RowId row, std::string_view column_name, std::string_view value) {
  // Strings take the same path as bytes; the separate map is what keeps str and bytes columns of
  // one name apart.
  record_str_or_bytes(str_field_hash_map_, row, column_name, as_bytes(value));
}

void ColumnarWriter::record_bytes(RowId row, std::string_view column_name,
                                  std::span<const uint8_t> value) {
  record_str_or_bytes(bytes_field_hash_map_, row, column_name, value);
}

// Pins the column to one type, after which values of other types are refused. The type must suit
// what was recorded before, or the assertion in the column's own force_numerical_type fails: after
// I64(-1), I64 and F64 are accepted but U64 is not. Forcing again works for the same type alone.
// Values already in the log are not rewritten.
void ColumnarWriter::force_numerical_type(std::string_view column_name, NumericalType type) {
  numerical_field_hash_map_.mutate_or_create<NumericalColumnWriter>(
      as_bytes(column_name), [&](std::optional<NumericalColumnWriter> w) {
        if (!w) return NumericalColumnWriter{CompatibleNumericalTypes::forced(type), {}};
        NumericalColumnWriter writer = *w;
        writer.force_numerical_type(type);
        return writer;
      });
}

// Makes sure a column exists, so that it is listed even if no value is recorded. Calling it for an
// existing column keeps the recorded values. The sorting flag matters for Str and Bytes and is
// ignored for the other types.
void ColumnarWriter::declare_column_type(std::string_view column_name, ColumnType type,
                                         bool sort_values_per_row) {
  auto declare = [&](ArenaHashMap& map) {
    map.mutate_or_create<ColumnWriter>(as_bytes(column_name), [](std::optional<ColumnWriter> w) {
      return w.value_or(ColumnWriter{});
    });
  };
  switch (type) {
    case ColumnType::Bool: declare(bool_field_hash_map_); return;
    case ColumnType::DateTime: declare(datetime_field_hash_map_); return;
    case ColumnType::IpAddr: declare(ip_addr_field_hash_map_); return;
    case ColumnType::Str:
      declare_str_or_bytes(str_field_hash_map_, column_name, sort_values_per_row);
      return;
    case ColumnType::Bytes:
      declare_str_or_bytes(bytes_field_hash_map_, column_name, sort_values_per_row);
      return;
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
      // The three number types share one map, and the requested one is not stored: the column
      // still settles on a type from its values. Use force_numerical_type to fix it.
      numerical_field_hash_map_.mutate_or_create<NumericalColumnWriter>(
          as_bytes(column_name), [](std::optional<NumericalColumnWriter> w) {
            return w.value_or(NumericalColumnWriter{});
          });
      return;
  }
}

// Adds up the shared arena with the logs of all columns, the six maps and the dictionaries. A new
// map has to be added to the list below to be counted.
size_t ColumnarWriter::memory_usage() const {
  size_t total = arena_.memory_usage();
  for (const ArenaHashMap* map :
       {&numerical_field_hash_map_, &datetime_field_hash_map_, &bool_field_hash_map_,
        &ip_addr_field_hash_map_, &bytes_field_hash_map_, &str_field_hash_map_}) {
    total += map->memory_usage();
  }
  for (const ColumnDictionaryBuilder& dictionary : dictionaries_) {
    total += dictionary.memory_usage();
  }
  return total;
}

// This and the following accessors pair each map with the record type its record and declare calls
// store; the two must change together.
std::vector<NamedColumn<NumericalColumnWriter>> ColumnarWriter::numerical_columns() const {
  return columns_of<NumericalColumnWriter>(numerical_field_hash_map_);
}
std::vector<NamedColumn<ColumnWriter>> ColumnarWriter::datetime_columns() const {
  return columns_of<ColumnWriter>(datetime_field_hash_map_);
}
std::vector<NamedColumn<ColumnWriter>> ColumnarWriter::bool_columns() const {
  return columns_of<ColumnWriter>(bool_field_hash_map_);
}
std::vector<NamedColumn<ColumnWriter>> ColumnarWriter::ip_addr_columns() const {
  return columns_of<ColumnWriter>(ip_addr_field_hash_map_);
}
std::vector<NamedColumn<StrOrBytesColumnWriter>> ColumnarWriter::bytes_columns() const {
  return columns_of<StrOrBytesColumnWriter>(bytes_field_hash_map_);
}
std::vector<NamedColumn<StrOrBytesColumnWriter>> ColumnarWriter::str_columns() const {
  return columns_of<StrOrBytesColumnWriter>(str_field_hash_map_);
}

}  // namespace kestrix_columnar::columnar::writer
