/*
 * Maps compressor choices between one-byte ids, names and JSON text. An unknown id gives an empty
 * optional, while an unknown name gives an error placed at the string just read.
 */
#include "kestrix/store/compressors.h"

#include <fmt/core.h>

#include <string>

namespace kestrix::store {

using kestrix_common::JsonCursor;
using kestrix_common::JsonResult;

std::optional<Decompressor> decompressor_from_id(uint8_t id) {
  switch (id) {
    case 0: return Decompressor::None;
    case 1: return Decompressor::Lz4;
    default: return std::nullopt;
  }
}

std::string_view compressor_name(Compressor c) { return c == Compressor::None ? "none" : "lz4"; }

std::string_view decompressor_name(Decompressor d) {
  // The cast needs each decompressor id to equal the numeric value of its Compressor.
  return compressor_name(static_cast<Compressor>(decompressor_id(d)));
}

JsonResult<Compressor> read_compressor(JsonCursor& cursor) {
  KX_TRY(std::string text, cursor.read_string());
  if (text == "none") return Compressor::None;
  if (text == "lz4") return Compressor::Lz4;
  // Matches by prefix, so `zstd19` gets this message too and not the unknown-variant one.
  if (text.starts_with("zstd")) {
    return kx::Err(cursor.error_after(
        cursor.previous(),
        "unsupported variant `zstd`, please enable Kestrix's `zstd-compression` feature"));
  }
  return kx::Err(cursor.error_after(
      cursor.previous(), fmt::format("unknown variant `{}`, expected one of `none`, `lz4`", text)));
}

}  // namespace kestrix::store
