// The per-column records of the columnar writer: plain fixed-size values
// kept inside the entries of its hash maps (copied out, updated, copied
// back), each with the column's operation log in the shared arena, the row it
// last logged and the cardinality seen so far; numerical columns add their
// type tracking, bytes and str columns their dictionary's position. They own
// no heap memory. One owner thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "kestrix_columnar/column_index/column_index.h"
#include "kestrix_columnar/columnar/writer/column_operation.h"
#include "kestrix_columnar/dictionary.h"
#include "kestrix_stacker/expull.h"
#include "kx/io_error.h"

namespace kestrix_columnar::columnar::writer {

using column_index::Cardinality;
using kestrix_stacker::MemoryArena;

// The decoded operations of a log copied into a buffer; views valid as long
// as the buffer is left alone.
template <class V>
class OperationIterator {
 public:
  explicit OperationIterator(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  std::optional<ColumnOperation<V>> next() { return ColumnOperation<V>::deserialize(bytes_); }

 private:
  std::span<const uint8_t> bytes_;
};

struct ColumnWriter {
  std::optional<RowId> last_row;  // the last row given a new-row operation
  kestrix_stacker::ExpUnrolledLinkedList values;
  Cardinality cardinality = Cardinality::Full;  // never decreases

  // Logs a new row when the row moves forward (raising the cardinality to
  // Optional when rows were skipped), joins the value to the last row
  // otherwise (Multivalued), then logs the value.
  template <class V>
  void record(RowId row, const V& value, MemoryArena& arena) {
    const uint64_t expected = last_row ? uint64_t{*last_row} + 1 : 0;
    if (row >= expected) {
      if (row > expected && cardinality < Cardinality::Optional) {
        cardinality = Cardinality::Optional;
      }
      append(ColumnOperation<V>::new_row(row), arena);
      last_row = row;
    } else {
      cardinality = Cardinality::Multivalued;
    }
    append(ColumnOperation<V>::value(value), arena);
  }

  // The recorded cardinality, at least Optional when rows up to num_docs
  // never got a value.
  Cardinality get_cardinality(uint32_t num_docs) const {
    const uint64_t expected = last_row ? uint64_t{*last_row} + 1 : 0;
    if (expected < num_docs && cardinality < Cardinality::Optional) return Cardinality::Optional;
    return cardinality;
  }

  // The log copied into the cleared buffer, decoded one operation at a time.
  template <class V>
  OperationIterator<V> operation_iterator(const MemoryArena& arena,
                                          std::vector<uint8_t>& buffer) const {
    buffer.clear();
    values.read_to_end(arena, buffer);
    return OperationIterator<V>(buffer);
  }

 private:
  template <class V>
  void append(const ColumnOperation<V>& op, MemoryArena& arena) {
    std::array<uint8_t, MAX_OPERATION_LEN + 8> buf;
    kestrix_stacker::ExpUnrolledLinkedListWriter(values, arena)
        .extend_from_slice(op.serialize(buf));
  }
};

// Which numerical types can still hold every value of a column: tracked
// while values arrive (dynamic), or fixed by the schema (forced).
struct CompatibleNumericalTypes {
  bool is_forced = false;
  NumericalType forced_type = NumericalType::I64;
  bool all_values_within_i64_range = true;
  bool all_values_within_u64_range = true;

  static CompatibleNumericalTypes forced(NumericalType type) { return {true, type, true, true}; }

  bool is_type_accepted(NumericalType type) const;
  // Takes the value into the dynamic flags; false (nothing changed) when a
  // forced column refuses its type.
  bool accept_value(const NumericalValue& value);
  // Forced: that type. Dynamic: I64 while every value fits it, else U64
  // while every value fits that, else F64.
  NumericalType to_numerical_type() const;
};

// Why a column forced to `forced` refuses `value`: "Input type forbidden.
// This column has been forced to type U64, received I64(-3)".
std::string input_type_forbidden(NumericalType forced, const NumericalValue& value);

struct NumericalColumnWriter {
  CompatibleNumericalTypes compatible_numerical_types;
  ColumnWriter column_writer;

  // Refuses a value of another type on a forced column with InvalidInput
  // ("Input type forbidden. This column has been forced to type U64,
  // received I64(-3)"), leaving the column as it was.
  [[nodiscard]] kx::IoResult<void> record_numerical_value(RowId row, const NumericalValue& value,
                                                          MemoryArena& arena);
  NumericalType numerical_type() const { return compatible_numerical_types.to_numerical_type(); }
  void force_numerical_type(NumericalType type);
};

struct StrOrBytesColumnWriter {
  uint32_t dictionary_id = 0;  // position of its dictionary in the writer
  bool sort_values_per_row = false;
  ColumnWriter column_writer;

  // Logs the value's unordered id, allocating it in the column's dictionary
  // (keys in the shared arena) when the value is new.
  void record_bytes(RowId row, std::span<const uint8_t> value,
                    std::vector<ColumnDictionaryBuilder>& dictionaries, MemoryArena& arena) {
    const uint32_t id = dictionaries[dictionary_id].get_or_allocate_id(value, arena);
    column_writer.record(row, UnorderedId{id}, arena);
  }
};

static_assert(std::is_trivially_copyable_v<ColumnWriter>);
static_assert(std::is_trivially_copyable_v<NumericalColumnWriter>);
static_assert(std::is_trivially_copyable_v<StrOrBytesColumnWriter>);

}  // namespace kestrix_columnar::columnar::writer
