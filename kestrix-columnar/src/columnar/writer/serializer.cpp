// The columnar file writer: the frame (column keys, dictionary, footer) and
// each column's body from its operation log.

#include "kestrix_columnar/columnar/writer/serializer.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "kestrix_columnar/column_index/column_index.h"
#include "kestrix_columnar/column_values/compact_space.h"
#include "kestrix_columnar/column_values/iterable.h"
#include "kestrix_columnar/column_values/u64_based.h"
#include "kestrix_columnar/columnar/writer/columnar_writer.h"
#include "kestrix_common/byte_order.h"
#include "kestrix_common/order_preserving.h"
#include "kx/assert.h"

namespace kestrix_columnar::columnar::writer {

using column_values::Iterable;
using column_values::SpanIterable;
using column_values::StrictlyMonotonicMappingToInternal;
using column_values::u128;
using kestrix_common::Write;

// Builds the key as name, zero byte, type code. The zero byte sorts below every other byte, so "a"
// with its type comes before "a\x01", and keys order by name first and type second. That matches
// the sort in ColumnarWriter::serialize and holds as long as names contain no zero byte
// themselves.
void append_column_key(std::string_view name, ColumnType type, std::vector<uint8_t>& out) {
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(type));
}

// Writes a length as four little-endian bytes; 300 becomes 2C 01 00 00. These go at the end of a
// body, where a reader can find them by starting from the end of the column's range.
kx::IoResult<void> write_body_len(uint32_t len, Write& out) {
  std::array<uint8_t, 4> bytes{};
  kestrix_common::store_le(len, bytes.data());
  return out.write_all(std::span<const uint8_t>(bytes));
}

// Opens a column: its key is held in key_buffer_ and the current output position becomes the start
// of its range. The key buffer is shared by the whole serializer, so one column has to be
// finalized before the next is opened, and the serializer must stay in place while a column refers
// to it.
ColumnSerializer ColumnarSerializer::serialize_column(std::string_view name, ColumnType type) {
  key_buffer_.clear();
  append_column_key(name, type, key_buffer_);
  return ColumnSerializer(*this, output_.written_bytes());
}

// Closes the column by storing its key with the range from start_ to the present output position.
// It belongs after the last body byte: bytes written later would fall outside the range, and
// without this call the body would be in the file with no key leading to it.
kx::IoResult<void> ColumnSerializer::finalize() {
  const kestrix_sstable::ByteRange range{start_, parent_->output_.written_bytes()};
  KX_TRY(parent_->dictionary_.insert(std::span<const uint8_t>(parent_->key_buffer_), range));
  parent_->key_buffer_.clear();
  return {};
}

// Ends the file with the key dictionary and the footer. finish has to come first, because
// dictionary_bytes_ is complete only after it and both the bytes and their length are used below.
// The serializer is consumed, so no column can follow.
kx::IoResult<void> ColumnarSerializer::finalize(uint32_t num_rows) && {
  KX_TRY(std::move(dictionary_).finish());
  KX_TRY(output_.write_all(std::span<const uint8_t>(dictionary_bytes_)));
  std::array<uint8_t, COLUMNAR_FOOTER_LEN> footer{};
  // The cast fixes this field at eight bytes, since store_le writes as many bytes as its argument
  // type has. The other fields take four bytes each, at offsets 8, 12 and 16. A reader takes the
  // footer from the end of the file and steps back over the dictionary by this length.
  kestrix_common::store_le(static_cast<uint64_t>(dictionary_bytes_.size()), footer.data());
  kestrix_common::store_le(num_rows, footer.data() + 8);
  kestrix_common::store_le(COLUMNAR_VERSION, footer.data() + 12);
  kestrix_common::store_le(COLUMNAR_MAGIC, footer.data() + 16);
  KX_TRY(output_.write_all(std::span<const uint8_t>(footer)));
  return output_.flush();
}

namespace {

// The rows that have a value, ascending.
struct OptionalIndexBuilder {
  std::vector<RowId> rows;

  void reset() { rows.clear(); }
  // Adds the row without looking for duplicates. It relies on the log, which has one marker per
  // row and writes them in rising order.
  void record_row(RowId row) { rows.push_back(row); }
};

// The rows that have a value and, per such row, the position of its first
// value; finish() closes the offsets with the total.
struct MultivaluedIndexBuilder {
  // For rows 3, 3, 9 this ends as [3, 9] with start_offsets [0, 2, 3]: row 3 owns values 0 and 1,
  // row 9 owns value 2. start_offsets has one entry more than this vector after finish().
  std::vector<RowId> rows_with_values;
  std::vector<uint32_t> start_offsets;
  uint32_t total_num_vals_seen = 0;
  RowId current_row = 0;
  bool current_row_has_value = false;

  void reset() {
    rows_with_values.clear();
    start_offsets.clear();
    total_num_vals_seen = 0;
    current_row = 0;
    current_row_has_value = false;
  }
  void record_row(RowId row) {
    current_row = row;
    current_row_has_value = false;
  }
  // The row is entered at its first value rather than at its marker, so a marker without values
  // would leave no entry. Later values of the same row merely raise the total.
  void record_value() {
    if (!current_row_has_value) {
      current_row_has_value = true;
      rows_with_values.push_back(current_row);
      start_offsets.push_back(total_num_vals_seen);
    }
    ++total_num_vals_seen;
  }
  // Call once, after the last value. The closing total gives the last row an end like the others
  // have; a column without values gets the single offset 0.
  void finish() { start_offsets.push_back(total_num_vals_seen); }
};

// Scratch vectors cleared and refilled by every column, so their capacity
// carries over.
struct ReusableBuffers {
  // write_index resets the two builders itself, while the value vectors are cleared by the
  // functions that fill them. The contents last until the next column is written.
  OptionalIndexBuilder optional_index_builder;
  MultivaluedIndexBuilder multivalued_index_builder;
  std::vector<uint64_t> u64_values;
  std::vector<u128> u128_values;
  std::vector<uint8_t> log;  // each column's operation log
};

// Decodes the log into a column index, handing each value to `on_value`,
// and writes the index after `prepare` (called once the values are in);
// returns L.
template <class V, class OnValue, class Prepare>
kx::IoResult<uint32_t> write_index(Cardinality cardinality, uint32_t num_docs,
                                   OperationIterator<V> ops, ReusableBuffers& buffers,
                                   OnValue&& on_value, Prepare&& prepare, Write& out) {
  // The log mixes rows and values, but in the body the index precedes the values. So the values go
  // to on_value, which buffers them, and the index can be written as soon as the log is read. The
  // caller writes the buffered values afterwards.
  switch (cardinality) {
    case Cardinality::Full: {
      while (std::optional<ColumnOperation<V>> op = ops.next()) {
        // Row markers are dropped: with exactly one value per row, a value's position is its row
        // number.
        if (const V* v = std::get_if<V>(&op->op)) on_value(*v);
      }
      prepare(std::span<const uint32_t>());
      return column_index::serialize_column_index(column_index::ColumnIndex::Full{}, out);
    }
    case Cardinality::Optional: {
      OptionalIndexBuilder& builder = buffers.optional_index_builder;
      builder.reset();
      while (std::optional<ColumnOperation<V>> op = ops.next()) {
        if (const NewRow* row = std::get_if<NewRow>(&op->op)) {
          builder.record_row(row->row);
        } else {
          on_value(std::get<V>(op->op));
        }
      }
      // At most one value per row means there are no offsets to hand over.
      prepare(std::span<const uint32_t>());
      // The index structure below takes the address of this wrapper, which in turn reads the
      // builder's vector, so both must stay unchanged until serialization returns.
      const SpanIterable<RowId> rows(builder.rows);
      return column_index::serialize_column_index(
          column_index::SerializableOptionalIndex{&rows, num_docs}, out);
    }
    case Cardinality::Multivalued: {
      MultivaluedIndexBuilder& builder = buffers.multivalued_index_builder;
      builder.reset();
      while (std::optional<ColumnOperation<V>> op = ops.next()) {
        if (const NewRow* row = std::get_if<NewRow>(&op->op)) {
          builder.record_row(row->row);
        } else {
          builder.record_value();
          on_value(std::get<V>(op->op));
        }
      }
      // Must precede prepare, which reads the row limits from these offsets and needs the closing
      // one for the last row.
      builder.finish();
      prepare(std::span<const uint32_t>(builder.start_offsets));
      const SpanIterable<RowId> rows(builder.rows_with_values);
      const SpanIterable<RowId> offsets(builder.start_offsets);
      return column_index::serialize_column_index(
          column_index::SerializableMultivalueIndex{{&rows, num_docs}, &offsets}, out);
    }
  }
  // Reached only if the cardinality is none of the three enumerators.
  KX_PANIC("internal error: entered unreachable code");
}

// Turns a logged value into the u64 stored for the column's final type, in a form whose unsigned
// order is the order of the numbers. I64 5 becomes 0x8000000000000005 and I64 -1 becomes
// 0x7FFFFFFFFFFFFFFF; U64 stays as it is. A float in an integer column matches no branch and
// panics.
uint64_t coerce(const NumericalValue& value, NumericalType to) {
  const NumericalType from = value.numerical_type();
  switch (to) {
    case NumericalType::I64:
      if (from == NumericalType::I64) return kestrix_common::i64_to_u64(value.as_i64());
      if (from == NumericalType::U64) {
        // The number survives the cast as long as it fits i64, which is the condition under which
        // mixed integers settle on I64.
        return kestrix_common::i64_to_u64(static_cast<int64_t>(value.as_u64()));
      }
      break;
    case NumericalType::U64:
      if (from == NumericalType::U64) return value.as_u64();
      // Relies on the value not being negative: 3 stays 3, but -1 would wrap to 2^64-1.
      if (from == NumericalType::I64) return static_cast<uint64_t>(value.as_i64());
      break;
    case NumericalType::F64:
      switch (from) {
        case NumericalType::I64:
          // Integers beyond 2^53 are rounded to the nearest double; 2^53 + 1 becomes 2^53.
          return kestrix_common::f64_to_u64(static_cast<double>(value.as_i64()));
        case NumericalType::U64:
          return kestrix_common::f64_to_u64(static_cast<double>(value.as_u64()));
        case NumericalType::F64: return kestrix_common::f64_to_u64(value.as_f64());
      }
      break;
  }
  KX_PANIC("internal error: entered unreachable code");
}

// [index][one 64-bit value block][L], values from `to_u64`.
template <class V, class ToU64>
kx::IoResult<void> write_u64_column(Cardinality cardinality, uint32_t num_docs,
                                    OperationIterator<V> ops, ReusableBuffers& buffers,
                                    ToU64&& to_u64, Write& out) {
  // The buffer still holds the previous column's values. write_index then fills it while writing
  // the index, so the value block can be written only after that call.
  buffers.u64_values.clear();
  KX_TRY(uint32_t index_len, write_index<V>(
                                 cardinality, num_docs, ops, buffers,
                                 [&](const V& v) { buffers.u64_values.push_back(to_u64(v)); },
                                 [](std::span<const uint32_t>) {}, out));
  const SpanIterable<uint64_t> values(buffers.u64_values);
  KX_TRY(
      column_values::serialize_u64_based_column_values(values, column_values::VALUE_CODECS, out));
  return write_body_len(index_len, out);
}

kx::IoResult<void> serialize_numerical_column(Cardinality cardinality, uint32_t num_docs,
                                              NumericalType type,
                                              OperationIterator<NumericalValue> ops,
                                              ReusableBuffers& buffers, Write& out) {
  return write_u64_column<NumericalValue>(
      cardinality, num_docs, ops, buffers,
      [type](const NumericalValue& v) { return coerce(v, type); }, out);
}

kx::IoResult<void> write_str_or_bytes_column(const StrOrBytesColumnWriter& column,
                                             uint32_t num_docs, const ColumnarWriter& writer,
                                             ReusableBuffers& buffers, Write& out) {
  // A body here starts with its own key dictionary, followed by index, values and two lengths. The
  // dictionary must be sorted first, because the stored values are positions in it and not the ids
  // from the log.
  const ColumnDictionaryBuilder& dictionary = writer.dictionaries().at(column.dictionary_id);
  std::vector<std::pair<std::span<const uint8_t>, uint32_t>> entries;
  entries.reserve(dictionary.len());
  for (const auto& [key, addr] : dictionary.map().iter(writer.arena())) {
    // Keys are kept as views and not copied; the id is read from the arena address stored with the
    // key.
    entries.emplace_back(key, writer.arena().copy_out<uint32_t>(addr));
  }
  // Compares unsigned bytes, so 0xFF sorts after 0x61. The sorted dictionary needs its keys in
  // this order, and it makes comparing two ordinals the same as comparing their values.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(),
                                        b.first.end());
  });
  // Maps a first-seen id to its sorted position. With "b" recorded before "a", the ids are b=0 and
  // a=1, the sorted order is a, b, and mapping becomes [1, 0]; the logged ids 0, 1, 0 are then
  // stored as 1, 0, 1.
  std::vector<uint32_t> mapping(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // Ids have to be dense, from 0 to one less than the number of entries, for them to index this
    // vector.
    if (entries[i].second >= mapping.size()) KX_PANIC("unordered id outside its dictionary");
    mapping[entries[i].second] = static_cast<uint32_t>(i);
  }

  // Counts from zero at the start of this body, unlike a count of the whole output, so it yields
  // the dictionary's length alone.
  kestrix_common::CountingWriter<Write*> counted(&out);
  {
    kestrix_sstable::Writer<kestrix_sstable::VoidSSTable, kestrix_common::CountingWriter<Write*>*>
        keys(&counted);
    for (const auto& entry : entries) KX_TRY(keys.insert(entry.first));
    KX_TRY(std::move(keys).finish());
  }
  // Read after finish, which may still write bytes that belong to the dictionary.
  const auto dictionary_len = static_cast<uint32_t>(counted.written_bytes());

  const Cardinality cardinality = column.column_writer.get_cardinality(num_docs);
  buffers.u64_values.clear();
  // Outside Multivalued a row has at most one value, so there would be nothing to sort.
  const bool sort_rows = column.sort_values_per_row && cardinality == Cardinality::Multivalued;
  KX_TRY(uint32_t index_len,
         write_index<UnorderedId>(
             cardinality, num_docs,
             column.column_writer.operation_iterator<UnorderedId>(writer.arena(), buffers.log),
             buffers,
             [&](UnorderedId id) {
               if (id.id >= mapping.size()) KX_PANIC("unordered id outside its dictionary");
               buffers.u64_values.push_back(mapping[id.id]);
             },
             [&](std::span<const uint32_t> offsets) {
               if (!sort_rows) return;
               // Sorts within each row and never across rows, so the offsets stay valid. Offsets
               // [0, 2, 3] with values [2, 0, 1] give [0, 2, 1]. It has to happen here, when the
               // values are complete but not yet written.
               for (size_t i = 0; i + 1 < offsets.size(); ++i) {
                 std::sort(buffers.u64_values.begin() + offsets[i],
                           buffers.u64_values.begin() + offsets[i + 1]);
               }
             },
             out));
  const SpanIterable<uint64_t> values(buffers.u64_values);
  KX_TRY(
      column_values::serialize_u64_based_column_values(values, column_values::VALUE_CODECS, out));
  // The index length goes first and the dictionary length last, so a reader working backwards can
  // cut off the dictionary before it looks for the index.
  KX_TRY(write_body_len(index_len, out));
  return write_body_len(dictionary_len, out);
}

kx::IoResult<void> write_ip_column(const ColumnWriter& column, uint32_t num_docs,
                                   const ColumnarWriter& writer, ReusableBuffers& buffers,
                                   Write& out) {
  // Same layout as the 64-bit columns, but the values are 128 bits wide and go through the compact
  // space format instead.
  buffers.u128_values.clear();
  KX_TRY(
      uint32_t index_len,
      write_index<IpAddr>(
          column.get_cardinality(num_docs), num_docs,
          column.operation_iterator<IpAddr>(writer.arena(), buffers.log), buffers,
          [&](const IpAddr& v) {
            // The conversion keeps address order and takes the last byte as the least significant:
            // an address of zeros ending in 9 becomes 9.
            buffers.u128_values.push_back(StrictlyMonotonicMappingToInternal<IpAddr>::to_output(v));
          },
          [](std::span<const uint32_t>) {}, out));
  const SpanIterable<u128> values(buffers.u128_values);
  KX_TRY(column_values::write_compact_space_column(values, out));
  return write_body_len(index_len, out);
}

}  // namespace

kx::IoResult<void> ColumnarWriter::serialize(uint32_t num_docs, Write& output) && {
  ColumnarSerializer serializer(output);
  ReusableBuffers buffers;

  // (name, type, position in its kind's list)
  const auto numerical = numerical_columns();
  const auto datetime = datetime_columns();
  const auto bools = bool_columns();
  const auto ips = ip_addr_columns();
  const auto bytes = bytes_columns();
  const auto strs = str_columns();
  // The third field is an index into the list of the column's own kind, so those lists must keep
  // their order and stay alive until the last body is written.
  std::vector<std::tuple<std::string_view, ColumnType, size_t>> columns;
  for (size_t i = 0; i < numerical.size(); ++i) {
    // The cast relies on NumericalType and ColumnType using the same codes for the three numerical
    // types.
    columns.emplace_back(numerical[i].name,
                         static_cast<ColumnType>(numerical[i].writer.numerical_type()), i);
  }
  for (size_t i = 0; i < bytes.size(); ++i)
    columns.emplace_back(bytes[i].name, ColumnType::Bytes, i);
  for (size_t i = 0; i < strs.size(); ++i) columns.emplace_back(strs[i].name, ColumnType::Str, i);
  for (size_t i = 0; i < bools.size(); ++i)
    columns.emplace_back(bools[i].name, ColumnType::Bool, i);
  for (size_t i = 0; i < ips.size(); ++i) columns.emplace_back(ips[i].name, ColumnType::IpAddr, i);
  for (size_t i = 0; i < datetime.size(); ++i) {
    columns.emplace_back(datetime[i].name, ColumnType::DateTime, i);
  }
  // string_view compares bytes as unsigned chars.
  std::sort(columns.begin(), columns.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
    return std::get<1>(a) < std::get<1>(b);
  });

  for (const auto& [name, type, i] : columns) {
    // A zero byte separates name and type in the key, so a name containing one could not be told
    // apart from its type. Such a column is left out without an error.
    if (name.find('\0') != std::string_view::npos) continue;
    ColumnSerializer column = serializer.serialize_column(name, type);
    switch (type) {
      case ColumnType::I64:
      case ColumnType::U64:
      case ColumnType::F64: {
        const NumericalColumnWriter& w = numerical[i].writer;
        // The iterator refills buffers.log with this column's log, which is fine because the
        // previous column was fully written before.
        KX_TRY(serialize_numerical_column(
            w.column_writer.get_cardinality(num_docs), num_docs, w.numerical_type(),
            w.column_writer.operation_iterator<NumericalValue>(arena_, buffers.log), buffers,
            column));
        break;
      }
      case ColumnType::DateTime: {
        const ColumnWriter& w = datetime[i].writer;
        // Timestamps are logged as numerical values and stored like I64. The key still says
        // DateTime, which is how a reader tells them apart.
        KX_TRY(serialize_numerical_column(w.get_cardinality(num_docs), num_docs, NumericalType::I64,
                                          w.operation_iterator<NumericalValue>(arena_, buffers.log),
                                          buffers, column));
        break;
      }
      case ColumnType::Bool: {
        const ColumnWriter& w = bools[i].writer;
        KX_TRY(write_u64_column<bool>(
            w.get_cardinality(num_docs), num_docs, w.operation_iterator<bool>(arena_, buffers.log),
            buffers, [](bool v) { return uint64_t{v ? 1u : 0u}; }, column));
        break;
      }
      case ColumnType::IpAddr:
        KX_TRY(write_ip_column(ips[i].writer, num_docs, *this, buffers, column));
        break;
      case ColumnType::Bytes:
        KX_TRY(write_str_or_bytes_column(bytes[i].writer, num_docs, *this, buffers, column));
        break;
      case ColumnType::Str:
        KX_TRY(write_str_or_bytes_column(strs[i].writer, num_docs, *this, buffers, column));
        break;
    }
    // Has to run before the next turn of the loop, which overwrites the shared key buffer.
    KX_TRY(column.finalize());
  }
  return std::move(serializer).finalize(num_docs);
}

}  // namespace kestrix_columnar::columnar::writer
