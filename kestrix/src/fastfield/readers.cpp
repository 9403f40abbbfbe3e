/*
 * Turns a field name as a user writes it, or a field with a term path, into a column name of the
 * columnar file and then opens that column in the form asked for. The public lookups call
 * resolve_field first and pass its result to handle_of, str_of or u64_lenient_of. An empty
 * optional means that nothing matched and passes through as a normal result, while a field that
 * exists but is not fast is an InvalidArgument error.
 */
#include "kestrix/fastfield/readers.h"

#include <algorithm>
#include <variant>
#include <vector>

#include "kestrix/core/json_utils.h"
#include "kestrix_common/json_path_writer.h"
#include "kx/debug.h"

namespace kestrix::fastfield {
namespace {

using kestrix_common::JSON_PATH_SEGMENT_SEP;
using schema::FieldEntry;
using schema::FieldType;

// Takes the name as the caller asked for it, path included, and quotes it, so a quote mark inside
// comes out escaped.
KestrixError not_fast(std::string_view requested) {
  return KestrixError::InvalidArgument{"Field " + kx::quote(requested) +
                                       " is not configured as fast field"};
}

}  // namespace

kx::IoResult<FastFieldReaders> FastFieldReaders::open(const kestrix_common::FileSlice& file,
                                                      schema::Schema schema) {
  KX_TRY(std::shared_ptr<const ColumnarReader> columnar, ColumnarReader::open(file));
  return FastFieldReaders(std::move(columnar), std::move(schema));
}

KestrixResult<std::optional<std::string>> FastFieldReaders::resolve_field(
    std::string_view name) const {
  // A match gives the field and the rest of the name as its path; the path is empty when the whole
  // name is a field's own.
  const auto found = schema_.find_field(name);
  if (!found) return std::optional<std::string>();
  const auto [field, path] = *found;
  const FieldEntry& entry = schema_.get_field_entry(field);
  const bool is_json = entry.field_type().kind() == FieldType::Kind::JsonObject;
  // Only a JSON field has paths below it, so price.x is no match. This comes before the fast
  // check, so a path below a plain field gives none even when that field is not fast.
  if (!path.empty() && !is_json) return std::optional<std::string>();
  if (!entry.is_fast()) return kx::Err(not_fast(name));
  if (path.empty()) return std::optional<std::string>(entry.name());
  // The key sequence the writer would push for this path.
  kestrix_common::JsonPathWriter writer;
  writer.push(entry.name());
  // Set only after the field name is pushed, so dots in the field's own name stay whole. With
  // expansion on, the escaped key a\.b becomes the segments a and b; with it off it stays a.b.
  writer.set_expand_dots(entry.field_type().as_json_object()->expand_dots_enabled);
  for (const std::string& segment : core::split_json_path(path)) writer.push(segment);
  return std::optional<std::string>(std::string(writer.as_str()));
}

KestrixResult<std::optional<std::string>> FastFieldReaders::resolve_field(
    FieldPath field_path) const {
  // An id past the schema's end is no match and must be caught before get_field_entry is called
  // with it.
  if (field_path.field.field_id() >= schema_.num_fields()) return std::optional<std::string>();
  const FieldEntry& entry = schema_.get_field_entry(field_path.field);
  const bool is_json = entry.field_type().kind() == FieldType::Kind::JsonObject;
  if (!field_path.path.empty() && !is_json) return std::optional<std::string>();
  if (!entry.is_fast()) {
    // Named as a user would write it.
    std::string requested = entry.name();
    if (!field_path.path.empty()) {
      requested += '.';
      for (char c : field_path.path) requested += c == JSON_PATH_SEGMENT_SEP ? '.' : c;
    }
    return kx::Err(not_fast(requested));
  }
  std::string column = entry.name();
  if (!field_path.path.empty()) {
    // The path must already be in the writer's form, with segments separated and dots expanded if
    // the field asks for it: nothing is split or unescaped here.
    column += JSON_PATH_SEGMENT_SEP;
    column += field_path.path;
  }
  return std::optional<std::string>(std::move(column));
}

KestrixResult<std::optional<DynamicColumnHandle>> FastFieldReaders::handle_of(
    const std::optional<std::string>& column, ColumnType type) const {
  if (!column) return std::optional<DynamicColumnHandle>();
  KX_TRY(std::vector<DynamicColumnHandle> handles, columnar_->read_columns(*column));
  // One name can have several columns of different types, as when a JSON key holds a number in one
  // document and text in another, so the type picks the handle.
  for (DynamicColumnHandle& handle : handles) {
    if (handle.column_type == type) return std::optional<DynamicColumnHandle>(std::move(handle));
  }
  return std::optional<DynamicColumnHandle>();
}

KestrixResult<std::optional<StrColumn>> FastFieldReaders::str_of(
    const std::optional<std::string>& column) const {
  KX_TRY(std::optional<DynamicColumnHandle> handle, handle_of(column, ColumnType::Str));
  if (!handle) return std::optional<StrColumn>();
  KX_TRY(kestrix_columnar::columnar::DynamicColumn opened,
         kestrix_columnar::columnar::open_dynamic_column(*handle));
  if (StrColumn* text = std::get_if<StrColumn>(&opened)) {
    return std::optional<StrColumn>(std::move(*text));
  }
  return std::optional<StrColumn>();
}

// g++ 12 at -O3 takes the shared pointers inside the moved column's index
// variant for uninitialised here (-Wmaybe-uninitialized); they are not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
KestrixResult<std::optional<FastFieldReaders::U64Column>> FastFieldReaders::u64_lenient_of(
    std::optional<std::span<const ColumnType>> accepted,
    const std::optional<std::string>& column) const {
  if (!column) return std::optional<U64Column>();
  KX_TRY(std::vector<DynamicColumnHandle> handles, columnar_->read_columns(*column));
  for (const DynamicColumnHandle& handle : handles) {
    // No list accepts every type, an empty list accepts none. The first accepted handle in
    // read_columns order wins.
    if (accepted &&
        std::find(accepted->begin(), accepted->end(), handle.column_type) == accepted->end()) {
      continue;
    }
    KX_TRY(Column<uint64_t> opened, kestrix_columnar::columnar::open_u64_lenient(handle));
    // The type goes along because the u64 values are read differently by type: term ordinals for
    // Str, an order-preserving form for I64.
    return std::optional<U64Column>(U64Column(std::move(opened), handle.column_type));
  }
  return std::optional<U64Column>();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

KestrixResult<std::optional<DynamicColumnHandle>> FastFieldReaders::dynamic_column_handle(
    std::string_view name, ColumnType type) const {
  KX_TRY(std::optional<std::string> column, resolve_field(name));
  return handle_of(column, type);
}

KestrixResult<std::optional<DynamicColumnHandle>> FastFieldReaders::dynamic_column_handle(
    FieldPath field_path, ColumnType type) const {
  KX_TRY(std::optional<std::string> column, resolve_field(field_path));
  return handle_of(column, type);
}

KestrixResult<std::optional<StrColumn>> FastFieldReaders::str(std::string_view name) const {
  KX_TRY(std::optional<std::string> column, resolve_field(name));
  return str_of(column);
}

KestrixResult<std::optional<StrColumn>> FastFieldReaders::str(FieldPath field_path) const {
  KX_TRY(std::optional<std::string> column, resolve_field(field_path));
  return str_of(column);
}

KestrixResult<std::optional<FastFieldReaders::U64Column>> FastFieldReaders::u64_lenient_for_type(
    std::optional<std::span<const ColumnType>> accepted, std::string_view name) const {
  KX_TRY(std::optional<std::string> column, resolve_field(name));
  return u64_lenient_of(accepted, column);
}

KestrixResult<std::optional<FastFieldReaders::U64Column>> FastFieldReaders::u64_lenient_for_type(
    std::optional<std::span<const ColumnType>> accepted, FieldPath field_path) const {
  KX_TRY(std::optional<std::string> column, resolve_field(field_path));
  return u64_lenient_of(accepted, column);
}

}  // namespace kestrix::fastfield
