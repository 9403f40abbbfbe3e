// Block index: docs/formats/sstable.md.
#include "kestrix_sstable/sstable_index.h"

#include <algorithm>

#include "kestrix_sstable/delta.h"
#include "kx/overloaded.h"

namespace kestrix_sstable {
namespace {

bool less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

void shorten_key(std::vector<uint8_t>& last, std::span<const uint8_t> next) {
  if (!less(last, next)) KX_PANIC("assertion failed: &left[..] < right");
  const auto mismatch = std::mismatch(last.begin(), last.end(), next.begin(), next.end());
  const size_t common = static_cast<size_t>(mismatch.first - last.begin());
  if (common == last.size()) return;
  // The byte at `common` stays below next's; any later byte that can be
  // raised makes a key that is still below next and no longer than last.
  for (size_t p = common + 1; p < last.size(); ++p) {
    if (last[p] != 0xFF) {
      ++last[p];
      last.resize(p + 1);
      return;
    }
  }
}

void SSTableIndexBuilder::add_block(std::span<const uint8_t> last_key, ByteRange byte_range,
                                    TermOrdinal first_ordinal) {
  blocks_.push_back(
      Entry{std::vector<uint8_t>(last_key.begin(), last_key.end()), {byte_range, first_ordinal}});
}

void SSTableIndexBuilder::shorten_last_block_key_given_next_key(std::span<const uint8_t> next_key) {
  if (blocks_.empty()) return;
  shorten_key(blocks_.back().last_key_or_greater, next_key);
}

namespace sstable_index_v2 {

kx::IoResult<SSTableIndex> SSTableIndex::load(kestrix_common::SharedBytes bytes) {
  SSTableIndex index;
  // Every separator is kept whole, and keys that share long prefixes can make
  // that far more than the index bytes: damaged data could ask for gigabytes.
  // Real indexes hold one short key per block; 256 bytes of keys per index
  // byte is far above them.
  const uint64_t key_budget = 256 * bytes.len() + (uint64_t{1} << 20);
  uint64_t key_bytes = 0;
  DeltaReader<IndexValueReader> reader(std::move(bytes));
  std::vector<uint8_t> key;
  while (true) {
    KX_TRY(bool more, reader.advance());
    if (!more) break;
    key.resize(reader.keep());
    const auto suffix = reader.suffix();
    key.insert(key.end(), suffix.begin(), suffix.end());
    key_bytes += key.size();
    if (key_bytes > key_budget) return kx::Err(corruption());
    index.blocks_.push_back(BlockMeta{key, reader.value()});
  }
  return index;
}

std::optional<uint64_t> SSTableIndex::locate_with_key(std::span<const uint8_t> key) const {
  const auto it = std::partition_point(blocks_.begin(), blocks_.end(), [&](const BlockMeta& b) {
    return less(b.last_key_or_greater, key);
  });
  if (it == blocks_.end()) return std::nullopt;
  return static_cast<uint64_t>(it - blocks_.begin());
}

uint64_t SSTableIndex::locate_with_ord(TermOrdinal ord) const {
  const auto it = std::partition_point(blocks_.begin(), blocks_.end(), [&](const BlockMeta& b) {
    return b.block_addr.first_ordinal <= ord;
  });
  const auto pos = static_cast<uint64_t>(it - blocks_.begin());
  return pos == 0 ? 0 : pos - 1;
}

std::optional<BlockAddr> SSTableIndex::get_block(uint64_t block) const {
  if (block >= blocks_.size()) return std::nullopt;
  return blocks_[block].block_addr;
}

}  // namespace sstable_index_v2

kx::IoResult<std::optional<uint64_t>> SSTableIndex::locate_with_key(
    std::span<const uint8_t> key) const {
  return std::visit(
      kx::Overloaded{
          [](const SingleBlock&) -> kx::IoResult<std::optional<uint64_t>> {
            return std::optional<uint64_t>(0);
          },
          [&](const sstable_index_v2::SSTableIndex& v2) -> kx::IoResult<std::optional<uint64_t>> {
            return v2.locate_with_key(key);
          },
          [&](const SSTableIndexV3& v3) { return v3.locate_with_key(key); },
      },
      inner_);
}

uint64_t SSTableIndex::locate_with_ord(TermOrdinal ord) const {
  return std::visit(kx::Overloaded{
                        [](const SingleBlock&) -> uint64_t { return 0; },
                        [&](const auto& index) -> uint64_t { return index.locate_with_ord(ord); },
                    },
                    inner_);
}

std::optional<BlockAddr> SSTableIndex::get_block(uint64_t block) const {
  return std::visit(
      kx::Overloaded{
          [](const SingleBlock& single) -> std::optional<BlockAddr> { return single.block_addr; },
          [&](const auto& index) { return index.get_block(block); },
      },
      inner_);
}

kx::IoResult<std::optional<BlockAddr>> SSTableIndex::get_block_with_key(
    std::span<const uint8_t> key) const {
  KX_TRY(std::optional<uint64_t> block, locate_with_key(key));
  if (!block) return std::optional<BlockAddr>();
  auto addr = get_block(*block);
  // The separator map names a block the address store lacks.
  if (!addr) return kx::Err(corruption());
  return addr;
}

}  // namespace kestrix_sstable
