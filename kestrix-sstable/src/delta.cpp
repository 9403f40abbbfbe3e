// Key entries and block framing: docs/formats/sstable.md.
#include "kestrix_sstable/delta.h"

#include <zstd.h>

#include <memory>

namespace kestrix_sstable::detail {
namespace {

kx::IoError zstd_error(size_t code) {
  return kx::IoError(kx::IoErrorKind::Other, ZSTD_getErrorName(code));
}

struct CctxDeleter {
  void operator()(ZSTD_CCtx* cctx) const { ZSTD_freeCCtx(cctx); }
};

}  // namespace

// Replaces the contents of dst with one frame. dst first grows to zstd's worst case, so the output
// cannot run out of room, and then shrinks to the real size; after an error its contents are not a
// frame.
kx::IoResult<void> compress_frame(std::span<const uint8_t> src, std::vector<uint8_t>& dst) {
  std::unique_ptr<ZSTD_CCtx, CctxDeleter> cctx(ZSTD_createCCtx());
  if (!cctx)
    return kx::Err(kx::IoError(kx::IoErrorKind::Other, "Allocation error : not enough memory"));
  size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, COMPRESSION_LEVEL);
  if (ZSTD_isError(rc)) return kx::Err(zstd_error(rc));
  rc = ZSTD_CCtx_loadDictionary(cctx.get(), nullptr, 0);
  if (ZSTD_isError(rc)) return kx::Err(zstd_error(rc));
  dst.resize(ZSTD_compressBound(src.size()));
  const size_t n = ZSTD_compress2(cctx.get(), dst.data(), dst.size(), src.data(), src.size());
  if (ZSTD_isError(n)) return kx::Err(zstd_error(n));
  dst.resize(n);
  return {};
}

void append_key_header(size_t keep, size_t add, std::vector<uint8_t>& out) {
  // keep 2 and add 1 give 0x12. keep 1 with add 0 would give 0x01, the byte that opens long
  // entries in the tests; strictly increasing keys rule it out, as such a key would be a prefix of
  // the previous one.
  if (keep <= 15 && add <= 15) {
    out.push_back(static_cast<uint8_t>(keep | add << 4));
    return;
  }
  uint8_t buf[1 + 2 * vint::MAX_LEN];
  buf[0] = LONG_FORM_MARKER;
  size_t n = 1;
  n += vint::serialize(keep, buf + n);
  n += vint::serialize(add, buf + n);
  out.insert(out.end(), buf, buf + n);
}

}  // namespace kestrix_sstable::detail
