// Table tail (end marker, index, trailer): docs/formats/sstable.md.
#include "kestrix_sstable/writer.h"

#include <string>

#include "kestrix_common/byte_order.h"

namespace kestrix_sstable::detail {
namespace {

// Finishes a table after its last data block, and stops the program with both keys listed as
// decimal bytes when keys arrive out of order. The tail is written strictly in sequence, because
// the trailer records the index's offset and the transducer length that serializing the index
// returns.
std::string byte_list(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += "]";
  return out;
}

}  // namespace

void keys_out_of_order(std::span<const uint8_t> previous, std::span<const uint8_t> key) {
  KX_PANIC("Keys should be increasing. (" + byte_list(previous) + " > " + byte_list(key) + ")");
}

kx::IoResult<void> write_tail(kestrix_common::Write& out, uint64_t written,
                              const SSTableIndexBuilder& index, uint64_t num_keys) {
  const uint8_t end_marker[4] = {0, 0, 0, 0};
  KX_TRY(out.write_all(std::span<const uint8_t>(end_marker, 4)));
  // written counts the bytes before the end marker, so an empty table has its index offset at 4.
  const uint64_t index_offset = written + 4;
  uint64_t fst_len = 0;
  // With fewer than two blocks no index is written, and fst_len stays 0.
  if (index.num_blocks() >= 2) {
    KX_TRY(fst_len, index.serialize(out));
  }
  std::vector<uint8_t> trailer;
  trailer.reserve(TRAILER_LEN);
  kestrix_common::append_le(fst_len, 8, trailer);
  kestrix_common::append_le(index_offset, 8, trailer);
  kestrix_common::append_le(num_keys, 8, trailer);
  kestrix_common::append_le(FORMAT_VERSION, 4, trailer);
  return out.write_all(std::span<const uint8_t>(trailer));
}

}  // namespace kestrix_sstable::detail
