/*
 * Turns a block of values or doc ids into small numbers and packs them all at the width of the
 * largest.
 */
#include "kestrix/postings/compression.h"

#include <bit>

namespace kestrix::postings {

// The returned bytes are a view of output_, which the next pack overwrites, so they must be used
// or copied before then.
PackedBlock BlockEncoder::pack(unsigned num_bits) {
  kestrix_bitpacker::pack_block(scratch_, num_bits, output_);
  return PackedBlock{
      static_cast<uint8_t>(num_bits),
      std::span<const uint8_t>(output_.data(), kestrix_bitpacker::packed_block_len(num_bits))};
}

PackedBlock BlockEncoder::compress_block_unsorted(
    std::span<const uint32_t, COMPRESSION_BLOCK_SIZE> values, bool minus_one) {
  const uint32_t sub = minus_one ? 1 : 0;
  uint32_t acc = 0;
  for (size_t i = 0; i < COMPRESSION_BLOCK_SIZE; ++i) {
    scratch_[i] = values[i] - sub;
    // The OR keeps the highest bit set in any value: 1, 4 and 5 give 5, hence 3 bits.
    acc |= scratch_[i];
  }
  return pack(static_cast<unsigned>(32 - std::countl_zero(acc)));
}

PackedBlock BlockEncoder::compress_doc_block(std::span<const DocId, COMPRESSION_BLOCK_SIZE> docs,
                                             DocId last_doc_encoded) {
  // After a last doc of 9, ids 10, 11, 15 become 0, 0, 3; a last doc of 0 stores the first id
  // unchanged.
  scratch_[0] = last_doc_encoded == 0 ? docs[0] : docs[0] - last_doc_encoded - 1;
  uint32_t acc = scratch_[0];
  for (size_t i = 1; i < COMPRESSION_BLOCK_SIZE; ++i) {
    scratch_[i] = docs[i] - docs[i - 1] - 1;
    acc |= scratch_[i];
  }
  return pack(static_cast<unsigned>(32 - std::countl_zero(acc)));
}

}  // namespace kestrix::postings
