/*
 * Turns a NumericalValue into readable text and compares two of them, and maps type tags to names
 * and from codes. Text and equality both branch on the tag first.
 */
#include "kestrix_columnar/value.h"

#include <bit>
#include <charconv>

namespace kestrix_columnar {

const char* numerical_type_name(NumericalType type) {
  switch (type) {
    case NumericalType::I64: return "I64";
    case NumericalType::U64: return "U64";
    case NumericalType::F64: return "F64";
  }
  return "?";
}

std::optional<NumericalType> numerical_type_from_code(uint8_t code) {
  // Checked before the cast, so a code of 3 or more gives no type.
  if (code > 2) return std::nullopt;
  return static_cast<NumericalType>(code);
}

std::string NumericalValue::debug() const {
  std::string out = numerical_type_name(numerical_type());
  out += '(';
  switch (numerical_type()) {
    case NumericalType::I64: out += std::to_string(as_i64()); break;
    case NumericalType::U64: out += std::to_string(as_u64()); break;
    case NumericalType::F64: {
      const double v = as_f64();
      if (v != v) {
        out += "NaN";
      } else {
        char buf[32];
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        std::string text(buf, ec == std::errc() ? end : buf);
        // to_chars writes 3.0 as 3, so .0 is added to mark it as a float; 1e+300 and inf already
        // hold a listed character.
        if (text.find_first_of(".ein") == std::string::npos) text += ".0";
        out += text;
      }
      break;
    }
  }
  out += ')';
  return out;
}

bool NumericalValue::operator==(const NumericalValue& other) const {
  if (numerical_type() != other.numerical_type()) return false;
  if (numerical_type() == NumericalType::F64) {
    // Bits decide, so a NaN equals one with the same bits, while 0.0 and -0.0 differ.
    return std::bit_cast<uint64_t>(as_f64()) == std::bit_cast<uint64_t>(other.as_f64());
  }
  return value_ == other.value_;
}

}  // namespace kestrix_columnar
