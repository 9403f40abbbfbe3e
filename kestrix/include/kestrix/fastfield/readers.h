// The fast fields of an opened segment: its columnar reader over the ".fast"
// file, with the lookups that find the column of a field or of a path inside
// a JSON field. Immutable once opened; any number of threads may use it.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kestrix/error.h"
#include "kestrix/schema/field.h"
#include "kestrix/schema/schema.h"
#include "kestrix_columnar/column_type.h"
#include "kestrix_columnar/columnar/reader/column.h"
#include "kestrix_columnar/columnar/reader/columnar_reader.h"
#include "kestrix_common/file_slice.h"
#include "kx/io_error.h"

namespace kestrix::fastfield {

using kestrix_columnar::ColumnType;
using kestrix_columnar::columnar::Column;
using kestrix_columnar::columnar::ColumnarReader;
using kestrix_columnar::columnar::DynamicColumnHandle;
using kestrix_columnar::columnar::StrColumn;

// A field and a path inside it as terms carry it: segments joined by the
// byte 0x01, the field's dot expansion already applied. An empty path is the
// field itself. The view must outlive the call it is passed to.
struct FieldPath {
  schema::Field field;
  std::string_view path;
};

class FastFieldReaders {
 public:
  // The I/O error of opening the columnar file is returned; a damaged file
  // is refused as InvalidData.
  [[nodiscard]] static kx::IoResult<FastFieldReaders> open(const kestrix_common::FileSlice& file,
                                                           schema::Schema schema);

  // The column name of a user-written name: a field name, or a JSON field's
  // name, a dot and a dotted path inside it ('\' escapes a dot), looked up
  // as the schema looks up paths. None when no field matches or a path
  // follows a field that is not JSON; a field that is not fast is
  // InvalidArgument "Field \"name\" is not configured as fast field".
  [[nodiscard]] KestrixResult<std::optional<std::string>> resolve_field(
      std::string_view name) const;
  // The same for a field and a term's path, which is not split again: the
  // field name, and for a path 0x01 and the path bytes.
  [[nodiscard]] KestrixResult<std::optional<std::string>> resolve_field(FieldPath field_path) const;

  // The column of the name with that type; none when it does not exist.
  [[nodiscard]] KestrixResult<std::optional<DynamicColumnHandle>> dynamic_column_handle(
      std::string_view name, ColumnType type) const;
  [[nodiscard]] KestrixResult<std::optional<DynamicColumnHandle>> dynamic_column_handle(
      FieldPath field_path, ColumnType type) const;

  // The text column of the name (its dictionary and term ordinals); none
  // when there is none.
  [[nodiscard]] KestrixResult<std::optional<StrColumn>> str(std::string_view name) const;
  [[nodiscard]] KestrixResult<std::optional<StrColumn>> str(FieldPath field_path) const;

  // The first column of the name, by type code, whose type is accepted (any
  // when no list is given), opened as order-preserving unsigned numbers:
  // the stored numbers of numerical, bool and date columns, the term
  // ordinals of text and bytes, the compact codes of addresses; with its
  // type. None when there is no such column.
  using U64Column = std::pair<Column<uint64_t>, ColumnType>;
  [[nodiscard]] KestrixResult<std::optional<U64Column>> u64_lenient_for_type(
      std::optional<std::span<const ColumnType>> accepted, std::string_view name) const;
  [[nodiscard]] KestrixResult<std::optional<U64Column>> u64_lenient_for_type(
      std::optional<std::span<const ColumnType>> accepted, FieldPath field_path) const;

  const std::shared_ptr<const ColumnarReader>& columnar() const { return columnar_; }
  const schema::Schema& schema() const { return schema_; }

 private:
  FastFieldReaders(std::shared_ptr<const ColumnarReader> columnar, schema::Schema schema)
      : columnar_(std::move(columnar)), schema_(std::move(schema)) {}

  KestrixResult<std::optional<DynamicColumnHandle>> handle_of(
      const std::optional<std::string>& column, ColumnType type) const;
  KestrixResult<std::optional<StrColumn>> str_of(const std::optional<std::string>& column) const;
  KestrixResult<std::optional<U64Column>> u64_lenient_of(
      std::optional<std::span<const ColumnType>> accepted,
      const std::optional<std::string>& column) const;

  std::shared_ptr<const ColumnarReader> columnar_;
  schema::Schema schema_;
};

}  // namespace kestrix::fastfield
