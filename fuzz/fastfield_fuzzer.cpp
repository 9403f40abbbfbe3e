// Fast fields from arbitrary input, over a schema of a u64, a text and two
// JSON fields (dot expansion on and off). First byte even: the rest is JSON
// text, given to every field of two documents; the written ".fast" file must
// open and every column of it must open and read, and each is found again
// through the readers' term-path lookup. First byte odd: the rest is a
// ".fast" file; the readers look up every column name it holds (work capped).
// Nothing may crash, abort or read outside the bytes.
// links: kestrix
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrix/fastfield/readers.h"
#include "kestrix/fastfield/writer.h"
#include "kestrix/schema/document/owned_value.h"
#include "kestrix/schema/schema.h"

namespace {

using namespace kestrix;
using kestrix_columnar::columnar::BytesColumn;
using kestrix_columnar::columnar::open_dynamic_column;

constexpr size_t MAX_INPUT_LEN = 8192;
constexpr size_t MAX_COLUMNS = 32;
constexpr uint32_t MAX_DOCS = 256;

struct Setup {
  Setup() {
    schema::SchemaBuilder b;
    schema::NumericOptions fast;
    fast.fast = true;
    schema::TextOptions text;
    text.fast = schema::FastFieldTextOptions::with_tokenizer("default");
    schema::JsonObjectOptions on;
    on.fast = schema::FastFieldTextOptions::enabled(true);
    on.expand_dots_enabled = true;
    schema::JsonObjectOptions off = on;
    off.expand_dots_enabled = false;
    fields.push_back(*b.add_u64_field("n", fast));
    fields.push_back(*b.add_text_field("t", text));
    fields.push_back(*b.add_json_field("on", on));
    fields.push_back(*b.add_json_field("off.x", off));
    schema = std::move(b).build();
  }
  schema::Schema schema;
  std::vector<schema::Field> fields;
};

const Setup& setup() {
  static const Setup* s = new Setup();
  return *s;
}

template <class T>
void read_values(const kestrix_columnar::columnar::Column<T>& column) {
  const uint32_t docs = std::min(column.num_docs(), MAX_DOCS);
  std::vector<T> values;
  for (uint32_t doc = 0; doc < docs; ++doc) {
    // A damaged file may give one document billions of value rows.
    const kestrix_columnar::columnar::RowRange rows = column.index.value_row_ids(doc);
    if (rows.end > rows.begin && rows.end - rows.begin > 4 * MAX_DOCS) continue;
    column.values_for_doc(doc, values);
  }
}

// The field and term path of a column name: the text before the first 0x01
// names the field.
std::optional<fastfield::FieldPath> field_path_of(const std::string& name) {
  const size_t sep = name.find('\x01');
  auto field = setup().schema.get_field(name.substr(0, sep));
  if (field.is_err()) return std::nullopt;
  const std::string_view path =
      sep == std::string::npos ? std::string_view() : std::string_view(name).substr(sep + 1);
  return fastfield::FieldPath{field.value(), path};
}

// Every column of the readers' file, through the lookups. must_open: the
// file is our own writer's, so every step has to succeed.
void look_up_all(const fastfield::FastFieldReaders& readers, bool must_open) {
  const auto columns = readers.columnar()->list_columns();
  if (columns.is_err()) {
    if (must_open) std::abort();
    return;
  }
  size_t n = 0;
  for (const auto& [name, handle] : columns.value()) {
    if (++n > MAX_COLUMNS) break;
    const auto column = open_dynamic_column(handle);
    if (column.is_err()) {
      if (must_open) std::abort();
    } else {
      std::visit(
          [](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, BytesColumn>) {
              read_values(c.term_ord_column);
            } else if constexpr (std::is_same_v<C, kestrix_columnar::columnar::StrColumn>) {
              read_values(c.bytes.term_ord_column);
            } else {
              read_values(c);
            }
          },
          column.value());
    }
    const std::optional<fastfield::FieldPath> path = field_path_of(name);
    if (!path) continue;
    // Objects in fields that are not JSON are written under paths that no
    // lookup reaches, and so is an empty top-level key (its term path is the
    // empty one of a top-level value); every other column is found again.
    const bool is_json = readers.schema().get_field_entry(path->field).field_type().kind() ==
                         schema::FieldType::Kind::JsonObject;
    const bool reachable =
        name.find('\x01') == std::string::npos || (is_json && !path->path.empty());
    const auto found = readers.dynamic_column_handle(*path, handle.column_type);
    if (must_open && reachable && (found.is_err() || !found.value())) std::abort();
    (void)readers.str(*path);
    const auto lenient = readers.u64_lenient_for_type(std::nullopt, *path);
    if (lenient.is_ok() && lenient.value()) read_values(lenient.value()->first);
    (void)readers.resolve_field(name);
  }
}

void write_and_read(std::string_view text) {
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return;
  const schema::document::OwnedValue value = schema::document::OwnedValue::from_json(parsed);
  auto writer = fastfield::FastFieldsWriter::from_schema_and_tokenizer_manager(
      setup().schema, tokenizer::TokenizerManager());
  if (writer.is_err()) std::abort();
  for (DocId doc = 0; doc < 2; ++doc) {
    // A refused value is an error, never a crash; the u64 field refuses
    // negative and fractional numbers.
    for (schema::Field field : setup().fields)
      (void)writer.value().add_doc_value(doc, field, value);
    writer.value().end_document();
  }
  std::vector<uint8_t> bytes;
  kestrix_common::VecWriter sink(bytes);
  if (std::move(writer).value().serialize(sink).is_err()) std::abort();
  auto readers = fastfield::FastFieldReaders::open(
      kestrix_common::FileSlice(kestrix_common::SharedBytes(std::move(bytes))), setup().schema);
  if (readers.is_err()) std::abort();
  look_up_all(readers.value(), true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > MAX_INPUT_LEN) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    write_and_read(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
    return 0;
  }
  auto readers = fastfield::FastFieldReaders::open(
      kestrix_common::FileSlice(kestrix_common::SharedBytes::copy_of(rest)), setup().schema);
  if (readers.is_ok()) look_up_all(readers.value(), false);
  return 0;
}
