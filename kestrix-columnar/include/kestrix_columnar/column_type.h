// The type of a column, stored as one byte in its key in the columnar file.
#pragma once

#include <cstdint>

namespace kestrix_columnar {

enum class ColumnType : uint8_t {
  I64 = 0,
  U64 = 1,
  F64 = 2,
  Bytes = 3,
  Str = 4,
  Bool = 5,
  IpAddr = 6,
  DateTime = 7,
};

}  // namespace kestrix_columnar
