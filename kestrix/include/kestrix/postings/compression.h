// BlockEncoder: packs the full blocks of 128 values of the postings and
// positions files (docs/formats/postings.md): doc ids as strict deltas,
// frequencies less one, position deltas as they are. The packed bytes live
// in the encoder's 512-byte buffer until its next call. One owner thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "kestrix/doc_id.h"
#include "kestrix_bitpacker/block_packer.h"

namespace kestrix::postings {

inline constexpr size_t COMPRESSION_BLOCK_SIZE = kestrix_bitpacker::BLOCK_LEN;

struct PackedBlock {
  uint8_t num_bits;
  // 16 x num_bits bytes; a view into the encoder, valid until its next call.
  std::span<const uint8_t> bytes;
};

class BlockEncoder {
 public:
  // Packs the values, each less one first when minus_one is set, at the
  // bit length of their OR.
  PackedBlock compress_block_unsorted(std::span<const uint32_t, COMPRESSION_BLOCK_SIZE> values,
                                      bool minus_one);

  // Packs 128 strictly increasing doc ids as strict deltas from the last doc
  // id of the previous block (0 before a term's first block): d0 - L - 1,
  // or d0 itself when L is 0, then di - di-1 - 1.
  PackedBlock compress_doc_block(std::span<const DocId, COMPRESSION_BLOCK_SIZE> docs,
                                 DocId last_doc_encoded);

 private:
  PackedBlock pack(unsigned num_bits);

  std::array<uint32_t, COMPRESSION_BLOCK_SIZE> scratch_{};
  std::array<uint8_t, COMPRESSION_BLOCK_SIZE * 4> output_{};
};

}  // namespace kestrix::postings
