#include "kestrix_columnar/columnar/writer/column_operation.h"

#include <string>

namespace kestrix_columnar::columnar::writer::detail {

void invalid_operation(const char* what) {
  // Only this module writes the log: a failure here is a broken invariant.
  if (what == nullptr) KX_PANIC("Invalid op metadata byte: InvalidData");
  KX_PANIC(std::string("corrupt column operation log: ") + what);
}

}  // namespace kestrix_columnar::columnar::writer::detail
