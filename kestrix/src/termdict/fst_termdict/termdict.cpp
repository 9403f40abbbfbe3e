// Opening and lookups of a field's term dictionary; the byte layout is
// described in docs/formats/term_dictionary.md.
#include "kestrix/termdict/fst_termdict/termdict.h"

#include <fmt/core.h>

namespace kestrix::termdict::fst_termdict {

namespace {

using kestrix_common::FileSlice;
using kestrix_common::SharedBytes;

constexpr uint64_t TRAILER_LEN = 12;  // store length, format version

// The lowest byte comes first; num_bytes is at most 8, the width of the result.
uint64_t get_le(const uint8_t* bytes, int num_bytes) {
  uint64_t value = 0;
  for (int i = 0; i < num_bytes; ++i) value |= uint64_t{bytes[i]} << (8 * i);
  return value;
}

}  // namespace

// The lengths are worked out from the end: the trailer gives the store's length, and what lies
// before the store is the transducer. For a file of 63 bytes with a store of 16, the body is 63 -
// 12 = 51 bytes and the transducer 51 - 16 = 35.
kx::IoResult<TermDictionary> TermDictionary::open(const FileSlice& slice) {
  const uint64_t len = slice.len();
  if (len < TRAILER_LEN) return kx::Err(kestrix_common::unexpected_eof());
  KX_TRY(SharedBytes trailer, slice.read_bytes_slice(len - TRAILER_LEN, len));
  const uint64_t store_len = get_le(trailer.data(), 8);
  const auto version = static_cast<uint32_t>(get_le(trailer.data() + 8, 4));
  if (version != FST_TERMDICT_VERSION) {
    return kx::Err(kx::IoError(kx::IoErrorKind::Other,
                               fmt::format("Unsupported fst version, expected {}, found {}",
                                           FST_TERMDICT_VERSION, version)));
  }
  const uint64_t body_len = len - TRAILER_LEN;
  // Must come before the subtraction below, which is unsigned and would wrap to a huge transducer
  // length.
  if (store_len > body_len) {
    return kx::Err(
        kx::IoError(kx::IoErrorKind::InvalidData,
                    fmt::format("term info store length {} exceeds the {} bytes of the dictionary",
                                store_len, body_len)));
  }
  const uint64_t fst_len = body_len - store_len;
  KX_TRY(FileSlice fst_slice, slice.slice(0, fst_len));
  KX_TRY(FileSlice store_slice, slice.slice(fst_len, body_len));
  KX_TRY(kestrix_fst::raw::Fst fst, kestrix_fst::raw::Fst::open(fst_slice), fst_corrupted);
  KX_TRY(TermInfoStore store, TermInfoStore::open(store_slice));
  // The transducer's outputs are used as ordinals into the store, so both must hold the same
  // number of terms.
  if (fst.key_count() != store.num_terms()) {
    return kx::Err(
        kx::IoError(kx::IoErrorKind::InvalidData,
                    fmt::format("the transducer holds {} terms but the term info store {}",
                                fst.key_count(), store.num_terms())));
  }
  return TermDictionary(std::move(fst), std::move(store));
}

kx::IoResult<std::optional<TermOrdinal>> TermDictionary::term_ord(
    std::span<const uint8_t> key) const {
  KX_TRY(std::optional<TermOrdinal> found, fst_.get_checked(key), fst_corrupted);
  return found;
}

// Looks up in two steps, key to ordinal in the transducer and ordinal to term info in the store.
// An error of either step is passed on.
kx::IoResult<std::optional<TermInfo>> TermDictionary::get(std::span<const uint8_t> key) const {
  KX_TRY(std::optional<TermOrdinal> term_ord, this->term_ord(key));
  // An absent key is a successful lookup with an empty result, not an error.
  if (!term_ord.has_value()) return std::optional<TermInfo>();
  KX_TRY(TermInfo info, term_info_store_.get(*term_ord));
  return std::optional<TermInfo>(info);
}

}  // namespace kestrix::termdict::fst_termdict
