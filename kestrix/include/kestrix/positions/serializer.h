// PositionSerializer: writes the positions of each term of one field into
// the field's section of the ".pos" file (docs/formats/positions.md): the
// term's stream of position deltas cut into blocks of 128 regardless of
// document boundaries, packed, and a VInt tail. A term's bytes are built in
// memory and written when it closes. One owner thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrix/postings/compression.h"
#include "kestrix_common/io.h"
#include "kx/io_error.h"

namespace kestrix::positions {

class PositionSerializer {
 public:
  // Writes to out, counting from 0; out must outlive the serializer.
  explicit PositionSerializer(kestrix_common::Write* out);

  // Bytes written so far: the next term's positions start there.
  uint64_t written_bytes() const { return output_.written_bytes(); }

  // Appends position deltas to the current term's stream.
  void write_positions_delta(std::span<const uint32_t> position_deltas);

  // Writes the term: VInt(number of full blocks), their bit widths, the
  // packed blocks, the tail as VInts.
  [[nodiscard]] kx::IoResult<void> close_term();

  [[nodiscard]] kx::IoResult<void> flush() { return output_.flush(); }

 private:
  void flush_block();

  kestrix_common::CountingWriter<kestrix_common::Write*> output_;
  std::array<uint32_t, postings::COMPRESSION_BLOCK_SIZE> block_{};
  size_t block_len_ = 0;
  std::vector<uint8_t> bit_widths_;
  std::vector<uint8_t> positions_buffer_;
  postings::BlockEncoder block_encoder_;
};

}  // namespace kestrix::positions
