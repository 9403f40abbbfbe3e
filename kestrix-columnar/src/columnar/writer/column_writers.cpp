// Numerical type tracking: a dynamic column keeps two flags (every value so
// far fits i64, fits u64) and settles on the narrowest integer type that
// holds them all, f64 otherwise; the columnar merge settles types with the
// same rule. A forced column takes values of its own type only.
#include "kestrix_columnar/columnar/writer/column_writers.h"

#include <string>

namespace kestrix_columnar::columnar::writer {

bool CompatibleNumericalTypes::is_type_accepted(NumericalType type) const {
  if (is_forced) return forced_type == type;
  switch (type) {
    case NumericalType::I64: return all_values_within_i64_range;
    case NumericalType::U64: return all_values_within_u64_range;
    case NumericalType::F64: return true;
  }
  return false;
}

bool CompatibleNumericalTypes::accept_value(const NumericalValue& value) {
  if (is_forced) return value.numerical_type() == forced_type;
  switch (value.numerical_type()) {
    case NumericalType::I64:
      if (value.as_i64() < 0) all_values_within_u64_range = false;
      break;
    case NumericalType::U64:
      // Strict: 2^63 - 1 itself clears the flag, as in the merge.
      if (!(value.as_u64() < uint64_t{INT64_MAX})) all_values_within_i64_range = false;
      break;
    case NumericalType::F64:
      all_values_within_i64_range = false;
      all_values_within_u64_range = false;
      break;
  }
  return true;
}

NumericalType CompatibleNumericalTypes::to_numerical_type() const {
  if (is_forced) return forced_type;
  if (all_values_within_i64_range) return NumericalType::I64;
  if (all_values_within_u64_range) return NumericalType::U64;
  return NumericalType::F64;
}

std::string input_type_forbidden(NumericalType forced, const NumericalValue& value) {
  return std::string("Input type forbidden. This column has been forced to type ") +
         numerical_type_name(forced) + ", received " + value.debug();
}

kx::IoResult<void> NumericalColumnWriter::record_numerical_value(RowId row,
                                                                 const NumericalValue& value,
                                                                 MemoryArena& arena) {
  if (!compatible_numerical_types.accept_value(value)) {
    return kx::Err(
        kx::IoError(kx::IoErrorKind::InvalidInput,
                    input_type_forbidden(compatible_numerical_types.forced_type, value)));
  }
  column_writer.record(row, value, arena);
  return {};
}

void NumericalColumnWriter::force_numerical_type(NumericalType type) {
  KX_ASSERT_MSG(
      compatible_numerical_types.is_type_accepted(type),
      "assertion failed: self.compatible_numerical_types.is_type_accepted(numerical_type)");
  compatible_numerical_types = CompatibleNumericalTypes::forced(type);
}

}  // namespace kestrix_columnar::columnar::writer
