// Trailer and index of a table: docs/formats/sstable.md.
#include "kestrix_sstable/dictionary.h"

#include <fmt/core.h>

#include "kestrix_common/binary.h"
#include "kestrix_common/byte_order.h"

namespace kestrix_sstable {

std::string OrdinalHit::debug() const {
  return fmt::format("{}({})", kind == Kind::Exact ? "Exact" : "Next", ordinal);
}

// Works from the end of the table inwards: the footer gives the index offset, the offset parts the
// blocks from the index, and the version decides how the index is read. The blocks are not read
// here, so damage inside them shows up only when they are read later.
kx::IoResult<DictionaryCore> DictionaryCore::open(const kestrix_common::FileSlice& table) {
  if (table.len() < FOOTER_LEN) return kx::Err(kestrix_common::unexpected_eof());
  KX_TRY(auto parts, table.split_from_end(FOOTER_LEN));
  auto& [rest, footer_slice] = parts;
  KX_TRY(kestrix_common::SharedBytes footer, footer_slice.read_bytes());
  // FOOTER_LEN bytes: index offset, key count, version.
  const auto index_offset = kestrix_common::load_le<uint64_t>(footer.data());
  const auto key_count = kestrix_common::load_le<uint64_t>(footer.data() + 8);
  const auto version = kestrix_common::load_le<uint32_t>(footer.data() + 16);
  if (version != 2 && version != 3) {
    return kx::Err(kx::IoError(
        kx::IoErrorKind::Other,
        fmt::format("Unsupported sstable version, expected one of [2, 3], found {}", version)));
  }
  // The offset comes from the file, so it is checked before the split. An offset equal to the
  // length passes and leaves an empty index, which version 3 then refuses as shorter than its
  // 8-byte length.
  if (index_offset > rest.len()) return kx::Err(corruption());
  KX_TRY(auto split, rest.split(index_offset));
  auto& [blocks, index_slice] = split;
  KX_TRY(kestrix_common::SharedBytes index_bytes, index_slice.read_bytes());

  if (version == 2) {
    KX_TRY(sstable_index_v2::SSTableIndex index,
           sstable_index_v2::SSTableIndex::load(std::move(index_bytes)), corruption);
    return DictionaryCore(std::move(blocks), std::make_shared<const SSTableIndex>(std::move(index)),
                          key_count);
  }
  if (index_bytes.len() < 8) return kx::Err(corruption());
  const auto fst_len =
      kestrix_common::load_le<uint64_t>(index_bytes.data() + index_bytes.len() - 8);
  // Without a transducer the whole range from 0 to index_offset becomes one block whose first
  // ordinal is 0, and there is no index to load.
  if (fst_len == 0) {
    const BlockAddr whole{ByteRange{0, index_offset}, 0};
    return DictionaryCore(std::move(blocks),
                          std::make_shared<const SSTableIndex>(SingleBlock{whole}), key_count);
  }
  KX_TRY(SSTableIndexV3 index,
         SSTableIndexV3::load(index_bytes.slice(0, index_bytes.len() - 8), fst_len), corruption);
  return DictionaryCore(std::move(blocks), std::make_shared<const SSTableIndex>(std::move(index)),
                        key_count);
}

kx::IoResult<kestrix_common::SharedBytes> DictionaryCore::read_range(ByteRange range) const {
  // Addresses can come from an index read from the file, so both ends are checked before the read.
  // They count from the start of the blocks, and an end equal to the length is allowed.
  if (range.start > range.end || range.end > blocks_slice_.len()) {
    return kx::Err(kx::IoError(kx::IoErrorKind::InvalidData,
                               fmt::format("sstable block address {} lies outside the {} bytes "
                                           "of the blocks",
                                           range.debug(), blocks_slice_.len())));
  }
  return blocks_slice_.read_bytes_slice(range.start, range.end);
}

}  // namespace kestrix_sstable
