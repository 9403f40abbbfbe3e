// Version-3 block index (transducer of separator keys and address store):
// docs/formats/sstable.md.
#include "kestrix_common/bytes.h"
#include "kestrix_fst/inner_map.h"
#include "kestrix_sstable/sstable_index.h"

namespace kestrix_sstable {
namespace {

// Loads, searches and writes a block index of two parts laid end to end: a transducer from
// separator keys to block numbers, then a store of block addresses. The builder returns the
// transducer's length, and load needs that same length to split the bytes again. A lookup by key
// reads the transducer alone and yields a block number.
kx::IoError from_fst(const kestrix_fst::Error& e) {
  if (e.is_io()) return e.io();
  return kx::IoError(kx::IoErrorKind::Other, e.to_string());
}

}  // namespace

struct SSTableIndexV3::Fst {
  kestrix_fst::raw::Fst fst;
};

SSTableIndexV3::SSTableIndexV3(std::unique_ptr<const Fst> fst, BlockAddrStore store)
    : fst_(std::move(fst)), store_(std::move(store)) {}
SSTableIndexV3::SSTableIndexV3(SSTableIndexV3&&) noexcept = default;
SSTableIndexV3& SSTableIndexV3::operator=(SSTableIndexV3&&) noexcept = default;
SSTableIndexV3::~SSTableIndexV3() = default;

kx::IoResult<SSTableIndexV3> SSTableIndexV3::load(kestrix_common::SharedBytes bytes,
                                                  uint64_t fst_len) {
  // The checked slice comes first because slice_from below cuts at the same fst_len without a
  // result to test.
  KX_TRY(kestrix_common::SharedBytes fst_bytes, kestrix_common::checked_slice(bytes, 0, fst_len),
         corruption);
  KX_TRY(kestrix_fst::raw::Fst fst, kestrix_fst::raw::Fst::open(std::move(fst_bytes)), corruption);
  KX_TRY(BlockAddrStore store, BlockAddrStore::open(bytes.slice_from(fst_len)));
  return SSTableIndexV3(std::make_unique<const Fst>(Fst{std::move(fst)}), std::move(store));
}

kx::IoResult<std::optional<uint64_t>> SSTableIndexV3::locate_with_key(
    std::span<const uint8_t> key) const {
  // The first separator at or above the key names its block; a key above the last separator gives
  // nullopt.
  auto stream = fst_->fst.range().ge(key).into_stream();
  const bool found = stream.advance();
  // Tested before found, so that a failed read is not taken for a key past the end.
  if (stream.status().is_err()) return kx::Err(corruption());
  if (!found) return std::optional<uint64_t>();
  return std::optional<uint64_t>(stream.value());
}

kx::IoResult<uint64_t> SSTableIndexBuilder::serialize(kestrix_common::Write& out) const {
  using Counter = kestrix_common::CountingWriter<kestrix_common::Write*>;
  Counter counter(&out);
  {
    KX_TRY(auto builder, kestrix_fst::MapBuilder<Counter*>::create(&counter), from_fst);
    for (size_t i = 0; i < blocks_.size(); ++i) {
      KX_TRY(, builder.insert(blocks_[i].last_key_or_greater, i), from_fst);
    }
    KX_TRY(, std::move(builder).finish(), from_fst);
  }
  // Taken after finish and before the store, which bypasses the counter, so it covers the
  // transducer's bytes alone.
  const uint64_t fst_len = counter.written_bytes();
  BlockAddrStoreWriter store;
  for (const Entry& entry : blocks_) store.push(entry.addr);
  KX_TRY(store.serialize(out));
  return fst_len;
}

}  // namespace kestrix_sstable
