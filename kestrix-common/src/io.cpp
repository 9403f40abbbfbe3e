/*
 * Calls write() until the buffer is used up, so an implementer of Write may accept just part of
 * what it is given.
 */
#include "kestrix_common/io.h"

namespace kestrix_common {

kx::IoResult<void> Write::write_all(std::span<const uint8_t> buf) {
  while (!buf.empty()) {
    auto written = write(buf);
    if (written.is_err()) {
      if (written.error().kind() == kx::IoErrorKind::Interrupted) continue;
      return kx::Err(std::move(written).error());
    }
    // Without this check a writer that takes nothing would loop forever.
    if (written.value() == 0) {
      return kx::Err(kx::IoError(kx::IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    buf = buf.subspan(written.value());
  }
  return {};
}

}  // namespace kestrix_common
