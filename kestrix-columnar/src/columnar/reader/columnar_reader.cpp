/*
 * Opens a columnar file from its tail and hands out slices of its column bodies. The open method
 * splits the file into column data, a dictionary of column keys and a fixed-length footer, and the
 * reader keeps the first two. A key is the column name, a zero byte and a type code; its value is
 * a byte range in the column data. Both read_columns and list_columns_raw walk the dictionary and
 * pass each entry to handle, which checks the code and the range.
 */
#include "kestrix_columnar/columnar/reader/columnar_reader.h"

#include <fmt/format.h>

#include "kestrix_columnar/columnar/writer/serializer.h"
#include "kestrix_common/byte_order.h"
#include "kx/utf8.h"

namespace kestrix_columnar::columnar {

namespace {

kx::IoError invalid_data(std::string message = "Invalid data") {
  return kx::IoError(kx::IoErrorKind::InvalidData, std::move(message));
}

}  // namespace

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::I64: return "I64";
    case ColumnType::U64: return "U64";
    case ColumnType::F64: return "F64";
    case ColumnType::Bytes: return "Bytes";
    case ColumnType::Str: return "Str";
    case ColumnType::Bool: return "Bool";
    case ColumnType::IpAddr: return "IpAddr";
    case ColumnType::DateTime: return "DateTime";
  }
  return "?";
}

kx::IoResult<ColumnType> column_type_from_code(uint8_t code) {
  // The cast below relies on the enumerators running from 0 without gaps and on DateTime being the
  // last; code 9, for one, is refused here.
  if (code > static_cast<uint8_t>(ColumnType::DateTime)) {
    return kx::Err(invalid_data(fmt::format("Unknown column code `{}`", code)));
  }
  return static_cast<ColumnType>(code);
}

kx::IoResult<std::shared_ptr<const ColumnarReader>> ColumnarReader::open(
    const kestrix_common::FileSlice& file) {
  if (file.len() < writer::COLUMNAR_FOOTER_LEN) return kx::Err(invalid_data());
  KX_TRY(auto parts, file.split_from_end(writer::COLUMNAR_FOOTER_LEN));
  KX_TRY(kestrix_common::SharedBytes footer, parts.second.read_bytes());
  if (footer.len() != writer::COLUMNAR_FOOTER_LEN) return kx::Err(invalid_data());
  const auto dictionary_len = kestrix_common::load_le<uint64_t>(footer.data());
  const auto num_rows = kestrix_common::load_le<uint32_t>(footer.data() + 8);
  const auto version = kestrix_common::load_le<uint32_t>(footer.data() + 12);
  const auto magic = kestrix_common::load_le<uint32_t>(footer.data() + 16);
  if (magic != writer::COLUMNAR_MAGIC || (version != 1 && version != 2)) {
    return kx::Err(invalid_data());
  }
  // The length comes from the file, so it is checked before the split. With 100 bytes ahead of the
  // footer, 101 fails, while 100 leaves no column data.
  if (dictionary_len > parts.first.len()) return kx::Err(invalid_data());
  KX_TRY(auto body, parts.first.split_from_end(dictionary_len));
  KX_TRY(auto dictionary,
         kestrix_sstable::Dictionary<kestrix_sstable::RangeSSTable>::open(body.second));
  return std::shared_ptr<const ColumnarReader>(
      new ColumnarReader(std::move(dictionary), std::move(body.first), num_rows, version));
}

kx::IoResult<DynamicColumnHandle> ColumnarReader::handle(
    uint8_t type_code, const kestrix_sstable::ByteRange& range) const {
  KX_TRY(ColumnType type, column_type_from_code(type_code));
  // The end is exclusive: with 2 bytes of column data {0, 2} passes, {0, 3} and {2, 1} fail, and
  // an empty range is accepted.
  if (range.start > range.end || range.end > column_data_.len()) return kx::Err(invalid_data());
  KX_TRY(kestrix_common::FileSlice slice, column_data_.slice(range.start, range.end));
  return DynamicColumnHandle{std::move(slice), type, format_version_, num_rows_};
}

kx::IoResult<std::vector<DynamicColumnHandle>> ColumnarReader::read_columns(
    std::string_view name) const {
  // For the name a the bounds are 61 00 and 61 01 in hex. Its keys, 61 00 plus a type code, fall
  // between them, while 61 62 00 of ab sorts after both.
  std::vector<uint8_t> lower(name.begin(), name.end());
  lower.push_back(0);
  // The successor of name + 0x00 is name + 0x01.
  std::vector<uint8_t> upper(name.begin(), name.end());
  upper.push_back(1);
  auto builder = dictionary_.range();
  builder.ge(std::span<const uint8_t>(lower)).lt(std::span<const uint8_t>(upper));
  KX_TRY(auto stream, builder.into_stream());
  std::vector<DynamicColumnHandle> handles;
  while (stream.advance()) {
    const std::span<const uint8_t> key = stream.key();
    if (key.empty()) return kx::Err(invalid_data("Empty column name."));
    KX_TRY(DynamicColumnHandle h, handle(key.back(), stream.value()));
    handles.push_back(std::move(h));
  }
  // The loop also ends when the stream fails, so the status must be checked before the handles
  // count as complete.
  KX_TRY(stream.status());
  return handles;
}

kx::IoResult<std::vector<std::pair<std::string, DynamicColumnHandle>>>
ColumnarReader::list_columns_raw() const {
  KX_TRY(auto stream, dictionary_.stream());
  std::vector<std::pair<std::string, DynamicColumnHandle>> columns;
  while (stream.advance()) {
    const std::span<const uint8_t> key = stream.key();
    // The zero byte and the type code are cut off below, so a shorter key would underflow the
    // size.
    if (key.size() < 2) return kx::Err(invalid_data());
    KX_TRY(DynamicColumnHandle h, handle(key.back(), stream.value()));
    columns.emplace_back(kestrix_common::as_text(key.first(key.size() - 2)), std::move(h));
  }
  KX_TRY(stream.status());
  return columns;
}

kx::IoResult<std::vector<std::pair<std::string, DynamicColumnHandle>>>
ColumnarReader::list_columns() const {
  KX_TRY(auto columns, list_columns_raw());
  // The bytes 62 FF become b plus the replacement character, so a lossy name may not find its
  // column again through read_columns.
  for (auto& column : columns) column.first = kx::utf8_lossy(column.first);
  return columns;
}

}  // namespace kestrix_columnar::columnar
