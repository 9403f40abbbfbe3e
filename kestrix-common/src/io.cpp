#include "kestrix_common/io.h"

namespace kestrix_common {

kx::IoResult<void> Write::write_all(std::span<const uint8_t> buf) {
  while (!buf.empty()) {
    KX_TRY(size_t n, write(buf));
    if (n == 0)
      return kx::Err(kx::IoError(kx::IoErrorKind::WriteZero, "failed to write whole buffer"));
    buf = buf.subspan(n);
  }
  return {};
}

}  // namespace kestrix_common
