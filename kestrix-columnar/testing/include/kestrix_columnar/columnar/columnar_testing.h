// Helpers shared by the columnar file tests: a plain decoder of a whole
// columnar file (footer, column dictionary, each column's index, values and
// own dictionary) into per-row internal values, asserting that the bytes are
// well formed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestrix_columnar/column_index/column_index.h"
#include "kestrix_columnar/column_type.h"
#include "kestrix_columnar/column_values/compact_space.h"
#include "kestrix_columnar/column_values/u64_based.h"
#include "kestrix_columnar/columnar/writer/serializer.h"
#include "kestrix_common/byte_order.h"
#include "kestrix_common/file_slice.h"
#include "kestrix_sstable/dictionary.h"
#include "kx/assert.h"

namespace kestrix_columnar::columnar::testutil {

using Bytes = std::vector<uint8_t>;
using column_values::u128;

struct DecodedColumn {
  std::string name;
  ColumnType type = ColumnType::U64;
  // Both offsets are set by decode_columnar, since decode_column sees just the body and leaves
  // them 0.
  uint64_t start = 0;  // body byte range in the file
  uint64_t end = 0;
  column_index::Cardinality cardinality = column_index::Cardinality::Full;
  std::vector<std::string> dictionary;      // Str and Bytes: keys by ordinal
  std::vector<std::vector<uint64_t>> rows;  // internal values per row (IpAddr: empty)
  std::vector<std::vector<u128>> ip_rows;   // IpAddr only
};

struct DecodedFile {
  uint64_t dictionary_len = 0;
  uint32_t num_rows = 0;
  uint32_t version = 0;
  std::vector<DecodedColumn> columns;
};

// Asserts success, then moves the value out, so types that cannot be copied pass through as well.
template <class T>
T unwrap(kx::IoResult<T> r) {
  KX_ASSERT_MSG(r.is_ok(), "columnar test bytes do not decode");
  return std::move(r).value();
}

inline uint32_t u32_at(const kestrix_common::SharedBytes& b, uint64_t at) {
  KX_ASSERT(at + 4 <= b.len());
  return kestrix_common::load_le<uint32_t>(b.data() + at);
}

// Walks the table in stream order, so a key's place in the result serves as its ordinal. The loop
// ends alike at the last key and on a failure, hence the status check after it.
inline std::vector<std::string> keys_of(const kestrix_common::SharedBytes& table) {
  auto dict = unwrap(kestrix_sstable::Dictionary<kestrix_sstable::VoidSSTable>::open(table));
  auto stream = unwrap(dict.stream());
  std::vector<std::string> keys;
  while (stream.advance()) keys.emplace_back(stream.key().begin(), stream.key().end());
  KX_ASSERT(stream.status().is_ok());
  return keys;
}

// Peels a body from its end: the last four bytes give the length of the part at the front. A Str
// or Bytes body is dictionary, index, values, index length, dictionary length; other types start
// at the index and end with the index length.
inline DecodedColumn decode_column(std::string name, ColumnType type,
                                   const kestrix_common::SharedBytes& body, uint32_t num_rows,
                                   uint32_t version) {
  DecodedColumn col;
  col.name = std::move(name);
  col.type = type;
  kestrix_common::SharedBytes rest = body;
  if (type == ColumnType::Str || type == ColumnType::Bytes) {
    const uint32_t dict_len = u32_at(rest, rest.len() - 4);
    KX_ASSERT(dict_len + 4 <= rest.len());
    col.dictionary = keys_of(rest.slice(0, dict_len));
    // Cutting both ends leaves the layout of a column without a dictionary. For a 100-byte body
    // with dict_len 10 this keeps bytes 10 to 95, and the index length is again the last four.
    rest = rest.slice(dict_len, rest.len() - 4);
  }
  const uint32_t index_len = u32_at(rest, rest.len() - 4);
  KX_ASSERT(index_len + 4 <= rest.len());
  const column_index::ColumnIndex index =
      unwrap(column_index::open_column_index(rest.slice(0, index_len), version));
  col.cardinality = index.cardinality();
  const kestrix_common::SharedBytes values = rest.slice(index_len, rest.len() - 4);
  // Sized for IpAddr too, where it stays a list of num_rows empty rows.
  col.rows.resize(num_rows);
  if (type == ColumnType::IpAddr) {
    col.ip_rows.resize(num_rows);
    auto reader = unwrap(column_values::open_u128_column_values<u128>(values));
    for (uint32_t doc = 0; doc < num_rows; ++doc) {
      // The index turns a row into a range of value positions: empty for a row without values,
      // longer than one for a row with several.
      const column_values::RowRange r = index.value_row_ids(doc);
      for (uint32_t v = r.begin; v < r.end; ++v) col.ip_rows[doc].push_back(reader->get_val(v));
    }
    return col;
  }
  auto reader = unwrap(column_values::load_u64_based_column_values<uint64_t>(values));
  for (uint32_t doc = 0; doc < num_rows; ++doc) {
    const column_values::RowRange r = index.value_row_ids(doc);
    for (uint32_t v = r.begin; v < r.end; ++v) {
      // Fails when the index points past the stored values.
      KX_ASSERT(v < reader->num_vals());
      col.rows[doc].push_back(reader->get_val(v));
    }
  }
  return col;
}

inline DecodedFile decode_columnar(const Bytes& file) {
  KX_ASSERT(file.size() >= writer::COLUMNAR_FOOTER_LEN);
  // The footer begins at f and holds the dictionary length (8 bytes), then row count, version and
  // magic (4 each). The column dictionary ends right at f, after the bodies.
  const size_t f = file.size() - writer::COLUMNAR_FOOTER_LEN;
  DecodedFile out;
  out.dictionary_len = kestrix_common::load_le<uint64_t>(file.data() + f);
  out.num_rows = kestrix_common::load_le<uint32_t>(file.data() + f + 8);
  out.version = kestrix_common::load_le<uint32_t>(file.data() + f + 12);
  KX_ASSERT(kestrix_common::load_le<uint32_t>(file.data() + f + 16) == writer::COLUMNAR_MAGIC);
  // Keeps f - dictionary_len below from wrapping. With f = 100 and a length of 30, the dictionary
  // is bytes 70 to 99 and no body may reach past 70.
  KX_ASSERT(out.dictionary_len <= f);
  const kestrix_common::SharedBytes all{Bytes(file)};
  const kestrix_common::SharedBytes dict_bytes = all.slice(f - out.dictionary_len, f);
  auto dict = unwrap(kestrix_sstable::Dictionary<kestrix_sstable::RangeSSTable>::open(dict_bytes));
  auto stream = unwrap(dict.stream());
  while (stream.advance()) {
    const std::span<const uint8_t> key = stream.key();
    // A key is the column name, a zero byte and the type code, so two bytes is the least, with an
    // empty name.
    KX_ASSERT(key.size() >= 2 && key[key.size() - 2] == 0);
    const kestrix_sstable::ByteRange range = stream.value();
    KX_ASSERT(range.start <= range.end && range.end <= f - out.dictionary_len);
    DecodedColumn col =
        decode_column(std::string(key.begin(), key.end() - 2), static_cast<ColumnType>(key.back()),
                      all.slice(range.start, range.end), out.num_rows, out.version);
    col.start = range.start;
    col.end = range.end;
    out.columns.push_back(std::move(col));
  }
  KX_ASSERT(stream.status().is_ok());
  return out;
}

}  // namespace kestrix_columnar::columnar::testutil
