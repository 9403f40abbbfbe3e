/*
 * Builds the InvalidData error for a read that does not fit, naming its length, offset and the
 * size available.
 */
#include "kestrix_common/bytes.h"

#include <fmt/core.h>

namespace kestrix_common {

kx::IoError read_past_end(uint64_t offset, uint64_t len, uint64_t size) {
  return kx::IoError(kx::IoErrorKind::InvalidData,
                     fmt::format("read of {} bytes at offset {} runs past the end of {} bytes", len,
                                 offset, size));
}

}  // namespace kestrix_common
