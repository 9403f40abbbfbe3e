// The numbers recorded into fast-field columns: NumericalValue (an i64, a
// u64 or an f64) and its NumericalType, whose codes the column operation log
// stores. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kestrix_columnar {

enum class NumericalType : uint8_t { I64 = 0, U64 = 1, F64 = 2 };

// "I64", "U64", "F64".
const char* numerical_type_name(NumericalType type);
// The type of a stored code; none above 2.
std::optional<NumericalType> numerical_type_from_code(uint8_t code);

class NumericalValue {
 public:
  static NumericalValue I64(int64_t v) { return NumericalValue(Kind(std::in_place_index<0>, v)); }
  static NumericalValue U64(uint64_t v) { return NumericalValue(Kind(std::in_place_index<1>, v)); }
  static NumericalValue F64(double v) { return NumericalValue(Kind(std::in_place_index<2>, v)); }

  NumericalType numerical_type() const { return static_cast<NumericalType>(value_.index()); }
  // Requires the matching type.
  int64_t as_i64() const { return std::get<0>(value_); }
  uint64_t as_u64() const { return std::get<1>(value_); }
  double as_f64() const { return std::get<2>(value_); }

  // I64(-3), U64(7), F64(1.5); floats in their shortest round-trip form.
  std::string debug() const;

  // Floats compare by their bits, so that a NaN equals itself.
  bool operator==(const NumericalValue& other) const;

 private:
  using Kind = std::variant<int64_t, uint64_t, double>;
  explicit NumericalValue(Kind value) : value_(value) {}
  Kind value_;
};

}  // namespace kestrix_columnar
