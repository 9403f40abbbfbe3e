// Test helpers of the fast fields: writers and JSON field options, every
// column of a columnar file read back as plain text per document, and the
// ".fast" bytes of a writer.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrix/error.h"
#include "kestrix/fastfield/writer.h"
#include "kestrix/schema/document/owned_value.h"
#include "kestrix/tokenizer/tokenizer_manager.h"
#include "kestrix_columnar/columnar/reader/column.h"
#include "kestrix_columnar/columnar/reader/columnar_reader.h"
#include "kestrix_common/io.h"

namespace kestrix::fastfield::testutil {

using ColumnKey = std::pair<std::string, kestrix_columnar::ColumnType>;
// Per document, its values in stored order.
using DocValues = std::vector<std::vector<std::string>>;
using ColumnDump = std::map<ColumnKey, DocValues>;

// A writer over the schema with the default tokenizers.
inline FastFieldsWriter make_writer(const schema::Schema& schema) {
  auto writer =
      FastFieldsWriter::from_schema_and_tokenizer_manager(schema, tokenizer::TokenizerManager());
  EXPECT_TRUE(writer.is_ok());
  return std::move(writer).value();
}

// The options of a fast JSON field, with a fast-field tokenizer when named.
inline schema::JsonObjectOptions fast_json(bool expand_dots,
                                           std::optional<std::string> tokenizer = std::nullopt) {
  schema::JsonObjectOptions options;
  options.fast = tokenizer ? schema::FastFieldTextOptions::with_tokenizer(*tokenizer)
                           : schema::FastFieldTextOptions::enabled(true);
  options.expand_dots_enabled = expand_dots;
  return options;
}

inline schema::document::OwnedValue json(std::string_view text) {
  return schema::document::OwnedValue::from_json(nlohmann::json::parse(text));
}

// The text of an InvalidArgument error; a marker for anything else.
template <class T>
std::string invalid_argument_text(const KestrixResult<T>& result) {
  if (result.is_ok()) return "<ok>";
  const auto* invalid = std::get_if<KestrixError::InvalidArgument>(&result.error().kind());
  return invalid ? invalid->text : "<other: " + result.error().to_string() + ">";
}

// The ".fast" file of the writer.
inline std::vector<uint8_t> serialize_fast(FastFieldsWriter writer) {
  std::vector<uint8_t> out;
  kestrix_common::VecWriter sink(out);
  EXPECT_TRUE(std::move(writer).serialize(sink).is_ok());
  return out;
}

inline kestrix_common::FileSlice as_file(std::vector<uint8_t> bytes) {
  return kestrix_common::FileSlice(kestrix_common::SharedBytes(std::move(bytes)));
}

// Numbers in decimal (floats in their shortest form), booleans as
// true/false, dates as nanoseconds, addresses as 32 hex digits, bytes and
// text as they are.
template <class T>
std::string value_text(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, kestrix_common::DateTime>) {
    return std::to_string(v.into_timestamp_nanos());
  } else if constexpr (std::is_same_v<T, kestrix_columnar::column_values::IpAddr>) {
    std::string hex;
    for (uint8_t b : v) hex += fmt::format("{:02x}", b);
    return hex;
  } else {
    return fmt::format("{}", v);
  }
}

template <class T>
DocValues column_values_of(const kestrix_columnar::columnar::Column<T>& column, uint32_t num_docs) {
  DocValues docs(num_docs);
  std::vector<T> values;
  for (uint32_t doc = 0; doc < num_docs; ++doc) {
    column.values_for_doc(doc, values);
    for (const T& v : values) docs[doc].push_back(value_text(v));
  }
  return docs;
}

inline DocValues bytes_values_of(const kestrix_columnar::columnar::BytesColumn& column,
                                 uint32_t num_docs) {
  DocValues docs(num_docs);
  std::vector<uint64_t> ords;
  std::vector<uint8_t> bytes;
  for (uint32_t doc = 0; doc < num_docs; ++doc) {
    column.term_ord_column.values_for_doc(doc, ords);
    for (uint64_t ord : ords) {
      auto found = column.ord_to_bytes(ord, bytes);
      EXPECT_TRUE(found.is_ok() && found.value());
      docs[doc].emplace_back(bytes.begin(), bytes.end());
    }
  }
  return docs;
}

inline DocValues dynamic_values_of(const kestrix_columnar::columnar::DynamicColumn& column,
                                   uint32_t num_docs) {
  return std::visit(
      [&](const auto& typed) -> DocValues {
        using C = std::decay_t<decltype(typed)>;
        if constexpr (std::is_same_v<C, kestrix_columnar::columnar::BytesColumn>) {
          return bytes_values_of(typed, num_docs);
        } else if constexpr (std::is_same_v<C, kestrix_columnar::columnar::StrColumn>) {
          return bytes_values_of(typed.bytes, num_docs);
        } else {
          return column_values_of(typed, num_docs);
        }
      },
      column);
}

// Every column of the file, keyed by its raw name and type.
inline ColumnDump dump_columns(const kestrix_columnar::columnar::ColumnarReader& reader) {
  ColumnDump dump;
  auto all = reader.list_columns();
  EXPECT_TRUE(all.is_ok());
  if (all.is_err()) return dump;
  for (const auto& [name, handle] : all.value()) {
    auto column = kestrix_columnar::columnar::open_dynamic_column(handle);
    EXPECT_TRUE(column.is_ok()) << name;
    if (column.is_err()) continue;
    dump[{name, handle.column_type}] = dynamic_values_of(column.value(), reader.num_rows());
  }
  return dump;
}

inline ColumnDump dump_fast(FastFieldsWriter writer) {
  auto reader =
      kestrix_columnar::columnar::ColumnarReader::open(as_file(serialize_fast(std::move(writer))));
  EXPECT_TRUE(reader.is_ok());
  if (reader.is_err()) return {};
  return dump_columns(*reader.value());
}

}  // namespace kestrix::fastfield::testutil
