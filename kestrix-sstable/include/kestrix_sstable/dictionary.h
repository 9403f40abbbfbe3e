// An opened sorted string table with its block index: maps keys to ordinals
// and back, key bounds to ordinal bounds, and hands out streamers over key
// ranges (kestrix_sstable/streamer.h). Every read goes through the file slice
// of the table; lookups read one block. Immutable and cheap to copy (the index
// is shared); usable from several threads at once, each with its own
// streamers. Layout: docs/formats/sstable.md.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix_common/byte_order.h"
#include "kestrix_common/file_slice.h"
#include "kestrix_fst/automaton.h"
#include "kestrix_sstable/block_addr.h"
#include "kestrix_sstable/bound.h"
#include "kestrix_sstable/delta.h"
#include "kestrix_sstable/sstable.h"
#include "kestrix_sstable/sstable_index.h"
#include "kestrix_sstable/streamer.h"
#include "kx/io_error.h"

namespace kestrix_sstable {

// The answer of term_ord_or_next: the ordinal of the key itself, or of the
// first key greater than it.
struct OrdinalHit {
  enum class Kind { Exact, Next };
  Kind kind;
  TermOrdinal ordinal;

  static OrdinalHit exact(TermOrdinal o) { return {Kind::Exact, o}; }
  static OrdinalHit next(TermOrdinal o) { return {Kind::Next, o}; }
  bool is_exact() const { return kind == Kind::Exact; }
  bool operator==(const OrdinalHit&) const = default;
  std::string debug() const;  // Exact(3), Next(4)
};

// The flavour-independent part of a dictionary: the bytes of the blocks, the
// index and the key count.
class DictionaryCore {
 public:
  // Reads the trailer and the index. Errors: fewer than 20 bytes
  // ("failed to fill whole buffer", UnexpectedEof); a version other than 2 or
  // 3 ("Unsupported sstable version, expected one of [2, 3], found N",
  // Other); a damaged index or trailer ("SSTable corruption", InvalidData).
  static kx::IoResult<DictionaryCore> open(const kestrix_common::FileSlice& table);

  uint64_t key_count() const { return key_count_; }
  const SSTableIndex& index() const { return *index_; }
  // The bytes of a byte range of the blocks; refused as corrupt when the
  // range lies outside them.
  kx::IoResult<kestrix_common::SharedBytes> read_range(ByteRange range) const;
  uint64_t blocks_len() const { return blocks_slice_.len(); }

 private:
  DictionaryCore(kestrix_common::FileSlice blocks, std::shared_ptr<const SSTableIndex> index,
                 uint64_t key_count)
      : blocks_slice_(std::move(blocks)), index_(std::move(index)), key_count_(key_count) {}

  kestrix_common::FileSlice blocks_slice_;  // the blocks and the end marker
  std::shared_ptr<const SSTableIndex> index_;
  uint64_t key_count_;
};

template <class SST>
class Dictionary {
 public:
  using Value = typename SST::Value;
  using ValueReader = typename SST::ValueReader;

  static kx::IoResult<Dictionary> open(const kestrix_common::FileSlice& table) {
    KX_TRY(DictionaryCore core, DictionaryCore::open(table));
    return Dictionary(std::move(core));
  }
  static kx::IoResult<Dictionary> open(const kestrix_common::SharedBytes& table) {
    return open(kestrix_common::FileSlice(table));
  }

  // The number of keys that the trailer states.
  uint64_t key_count() const { return core_.key_count(); }

  // The ordinal of the key, or of the first key after it: the key count for
  // a key past the last in a table without index, the largest u64 value in
  // a table with one. Reads one block.
  kx::IoResult<OrdinalHit> term_ord_or_next(std::span<const uint8_t> key) const;
  kx::IoResult<OrdinalHit> term_ord_or_next(std::string_view key) const {
    return term_ord_or_next(kestrix_common::as_bytes(key));
  }

  // The ordinal of the key when it is in the table.
  kx::IoResult<std::optional<TermOrdinal>> term_ord(std::span<const uint8_t> key) const {
    KX_TRY(OrdinalHit hit, term_ord_or_next(key));
    if (hit.is_exact()) return std::optional<TermOrdinal>(hit.ordinal);
    return std::optional<TermOrdinal>();
  }

  // The ordinal bounds that admit exactly the keys the key bounds admit.
  kx::IoResult<std::pair<OrdBound, OrdBound>> term_bounds_to_ord(const KeyBound& lower,
                                                                 const KeyBound& upper) const;

  // Puts the key of an ordinal into `key` and answers true; false for an
  // ordinal at or past the key count. Locates the block of the ordinal and
  // reads it up to the key.
  kx::IoResult<bool> ord_to_term(TermOrdinal ord, std::vector<uint8_t>& key) const;

  // A builder of a stream over every key (bounds, limit and automaton to be
  // set).
  StreamerBuilder<SST, kestrix_fst::AlwaysMatch> range() const;
  template <kestrix_fst::Automaton A>
  StreamerBuilder<SST, A> search(A automaton) const;
  // A stream over every key.
  kx::IoResult<Streamer<SST, kestrix_fst::AlwaysMatch>> stream() const;

  const DictionaryCore& core() const { return core_; }

 private:
  explicit Dictionary(DictionaryCore core) : core_(std::move(core)) {}

  DictionaryCore core_;
};

// Template definitions.

template <class SST>
kx::IoResult<OrdinalHit> Dictionary<SST>::term_ord_or_next(std::span<const uint8_t> key) const {
  KX_TRY(std::optional<BlockAddr> addr, core_.index().get_block_with_key(key));
  if (!addr) return OrdinalHit::next(UINT64_MAX);
  KX_TRY(kestrix_common::SharedBytes bytes, core_.read_range(addr->byte_range));
  DeltaReader<ValueReader> reader(std::move(bytes));
  TermOrdinal ord = addr->first_ordinal;
  // The number of leading bytes of key that the previous entry shares.
  size_t matched = 0;
  while (true) {
    KX_TRY(bool more, reader.advance());
    if (!more) return OrdinalHit::next(ord);
    // Shared lengths restart in every block; a table read as one block may
    // span several.
    if (reader.is_first_in_block()) matched = 0;
    const size_t keep = reader.keep();
    if (keep > matched) {  // still below the key
      ++ord;
      continue;
    }
    if (keep < matched) return OrdinalHit::next(ord);  // past the key
    const auto suffix = reader.suffix();
    size_t i = 0;
    for (; i < suffix.size() && matched < key.size(); ++i) {
      if (suffix[i] == key[matched]) {
        ++matched;
      } else if (suffix[i] < key[matched]) {
        break;
      } else {
        return OrdinalHit::next(ord);
      }
    }
    if (matched == key.size()) {
      return keep + suffix.size() == key.size() ? OrdinalHit::exact(ord) : OrdinalHit::next(ord);
    }
    ++ord;
  }
}

template <class SST>
kx::IoResult<std::pair<OrdBound, OrdBound>> Dictionary<SST>::term_bounds_to_ord(
    const KeyBound& lower, const KeyBound& upper) const {
  const auto map = [&](const KeyBound& bound, bool is_lower) -> kx::IoResult<OrdBound> {
    if (bound.is_unbounded()) return OrdBound::unbounded();
    KX_TRY(OrdinalHit hit, term_ord_or_next(*bound.value()));
    const bool included = bound.kind() == BoundKind::Included;
    if (hit.is_exact()) {
      return included ? OrdBound::included(hit.ordinal) : OrdBound::excluded(hit.ordinal);
    }
    // The key is absent: the first key after it is in a lower range and out
    // of an upper one.
    return is_lower ? OrdBound::included(hit.ordinal) : OrdBound::excluded(hit.ordinal);
  };
  KX_TRY(OrdBound lo, map(lower, true));
  KX_TRY(OrdBound hi, map(upper, false));
  return std::pair{std::move(lo), std::move(hi)};
}

template <class SST>
kx::IoResult<bool> Dictionary<SST>::ord_to_term(TermOrdinal ord, std::vector<uint8_t>& key) const {
  if (ord >= core_.key_count()) return false;
  const std::optional<BlockAddr> addr = core_.index().get_block(core_.index().locate_with_ord(ord));
  if (!addr || addr->first_ordinal > ord) return kx::Err(corruption());
  KX_TRY(kestrix_common::SharedBytes bytes, core_.read_range(addr->byte_range));
  DeltaReader<ValueReader> reader(std::move(bytes));
  // The key is rebuilt in place; only its final length is set on the vector.
  key.clear();
  size_t len = 0;
  for (TermOrdinal current = addr->first_ordinal;; ++current) {
    KX_TRY(bool more, reader.advance());
    // The trailer states more keys than the block holds.
    if (!more) return kx::Err(corruption());
    const size_t keep = reader.keep();
    const auto suffix = reader.suffix();
    len = keep + suffix.size();
    if (len > key.size()) key.resize(std::max(len, 2 * key.size()));
    uint8_t* out = key.data() + keep;
    for (const uint8_t b : suffix) *out++ = b;
    if (current == ord) {
      key.resize(len);
      return true;
    }
  }
}

template <class SST>
StreamerBuilder<SST, kestrix_fst::AlwaysMatch> Dictionary<SST>::range() const {
  return StreamerBuilder<SST, kestrix_fst::AlwaysMatch>(*this, kestrix_fst::AlwaysMatch{});
}

template <class SST>
template <kestrix_fst::Automaton A>
StreamerBuilder<SST, A> Dictionary<SST>::search(A automaton) const {
  return StreamerBuilder<SST, A>(*this, std::move(automaton));
}

template <class SST>
kx::IoResult<Streamer<SST, kestrix_fst::AlwaysMatch>> Dictionary<SST>::stream() const {
  return range().into_stream();
}

}  // namespace kestrix_sstable
