// The term info store: the TermInfo of every term of one field, by ordinal, in
// blocks of 256 whose first term is stored whole and the others as bit-packed
// deltas (docs/formats/term_dictionary.md). The writer belongs to the thread
// serialising a segment; a store is immutable and shared between threads. A
// lookup reads one 39-byte block header and a few 8-byte windows.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrix/postings/term_info.h"
#include "kestrix/termdict/term_ordinal.h"
#include "kestrix_common/bytes.h"
#include "kestrix_common/file_slice.h"
#include "kestrix_common/io.h"
#include "kx/io_error.h"

namespace kestrix::termdict::fst_termdict {

using postings::TermInfo;

// Terms per block.
inline constexpr uint64_t BLOCK_LEN = 256;
// Bytes of one block header.
inline constexpr uint64_t TERM_INFO_BLOCK_META_LEN = 39;
// Widest delta a reader can take from one 8-byte window.
inline constexpr uint8_t MAX_TERM_INFO_BITS = 56;

// The header of one block: its first term (the reference) whole, the offset
// of its packed entries and the widths of its three packed values.
struct TermInfoBlockMeta {
  uint64_t offset = 0;  // from the start of the packed area
  TermInfo ref_term_info;
  uint8_t doc_freq_nbits = 0;
  uint8_t postings_offset_nbits = 0;
  uint8_t positions_offset_nbits = 0;

  // Bits of one packed entry (terms 1 to k - 1 of the block).
  uint32_t num_bits() const {
    return uint32_t{doc_freq_nbits} + postings_offset_nbits + positions_offset_nbits;
  }
  void serialize_into(std::vector<uint8_t>& out) const;
  // Reads 39 bytes; the caller checks that they are there.
  static TermInfoBlockMeta deserialize(const uint8_t* bytes);
  bool operator==(const TermInfoBlockMeta&) const = default;
};

class TermInfoStoreWriter {
 public:
  TermInfoStoreWriter();

  // Appends the term info of the next ordinal. Ranges must be well formed and
  // each term's ranges must start where the previous term's ended. Refused
  // (InvalidInput, nothing recorded): a range whose end is below its start, a
  // term that does not follow the previous one, a block's first range of 2^32
  // bytes or more, and a block whose ranges span 2^56 bytes or more.
  [[nodiscard]] kx::IoResult<void> write_term_info(const TermInfo& term_info);

  // Writes the store (the pending block included). The writer can be
  // serialized once; the term infos stay counted.
  [[nodiscard]] kx::IoResult<void> serialize(kestrix_common::Write& out);

  uint64_t num_terms() const { return num_terms_; }

 private:
  void flush_block();

  std::vector<uint8_t> block_meta_bytes_;
  std::vector<uint8_t> term_info_bytes_;  // the packed area
  std::vector<TermInfo> term_infos_;      // the current block, at most BLOCK_LEN
  TermInfo last_term_info_;               // meaningful once num_terms_ > 0
  uint64_t num_terms_ = 0;
};

class TermInfoStore {
 public:
  // One block's header, decoded and checked, with its packed entries; kept
  // by readers that take ordinals in increasing order, so that a block's
  // header is decoded once for all its terms.
  struct Block {
    uint64_t id = UINT64_MAX;  // none yet
    TermInfoBlockMeta meta;
    const uint8_t* data = nullptr;  // the block's packed entries
    uint64_t readable = 0;          // bytes from data to the end of the packed area
  };

  // One block's term infos decoded in a single pass over its packed
  // entries, for readers that take most ordinals of a block in increasing
  // order (a full stream): then each term info is a few array reads.
  // Term t >= 1 of the block spans [postings[t], postings[t + 1]) and
  // [positions[t], positions[t + 1]); term 0 is the block's reference.
  struct DecodedBlock {
    uint64_t id = UINT64_MAX;  // none yet
    TermInfo ref;
    std::array<uint64_t, BLOCK_LEN + 1> postings{};
    std::array<uint64_t, BLOCK_LEN + 1> positions{};
    std::array<uint32_t, BLOCK_LEN> doc_freqs{};
    // Whether term t's info is damaged by a bound that overflowed 64 bits
    // or (as a lookup refuses every term info of such a block) a reference
    // whose ranges end before they start; other ranges that do are found
    // as each term info is read.
    std::array<bool, BLOCK_LEN> damaged{};
  };

  // The store without terms.
  TermInfoStore() = default;

  // Reads the 16-byte header and checks that the block metadata fits the
  // slice and the number of terms; blocks are checked as they are read.
  [[nodiscard]] static kx::IoResult<TermInfoStore> open(const kestrix_common::FileSlice& slice);

  // The term info of the ordinal. Damaged blocks (widths above 56, offsets or
  // entries past the packed area, ranges that end before they start or wrap)
  // and ordinals at or above num_terms() are InvalidData errors.
  [[nodiscard]] kx::IoResult<TermInfo> get(TermOrdinal term_ord) const;
  // The same through a block kept by the caller: decoded again only when the
  // ordinal lies in another block. The block views the store's bytes.
  [[nodiscard]] kx::IoResult<TermInfo> get(TermOrdinal term_ord, Block& block) const {
    if (term_ord >= num_terms_) [[unlikely]] {
      return kx::Err(out_of_range(term_ord));
    }
    if (block.id != term_ord / BLOCK_LEN) [[unlikely]] {
      KX_TRY(load_block(term_ord / BLOCK_LEN, block));
    }
    TermInfo info;
    if (!read_in_block(block, term_ord % BLOCK_LEN, info)) [[unlikely]] {
      return kx::Err(wrapped_range(term_ord));
    }
    return info;
  }
  // The same through a decoded block kept by the caller, for ordinals taken
  // in increasing order: the ordinal's block is decoded whole when it is not
  // the one kept. Same errors as get().
  [[nodiscard]] kx::IoResult<TermInfo> get(TermOrdinal term_ord, DecodedBlock& block) const {
    if (term_ord >= num_terms_) [[unlikely]] {
      return kx::Err(out_of_range(term_ord));
    }
    if (block.id != term_ord / BLOCK_LEN) [[unlikely]] {
      KX_TRY(decode_block(term_ord / BLOCK_LEN, block));
    }
    TermInfo info;
    if (!read_decoded(block, term_ord % BLOCK_LEN, info)) [[unlikely]] {
      return kx::Err(wrapped_range(term_ord));
    }
    return info;
  }

  // The term info of the ordinal straight from a decoded block: false when
  // the block holds another ordinal or the info is damaged, where get()
  // through the block tells which.
  [[gnu::always_inline]] static bool get_decoded(TermOrdinal term_ord, const DecodedBlock& block,
                                                 TermInfo& info) {
    return block.id == term_ord / BLOCK_LEN && read_decoded(block, term_ord % BLOCK_LEN, info);
  }
  // The same from a kept block read term by term.
  static bool get_in_block(TermOrdinal term_ord, const Block& block, TermInfo& info) {
    return block.id == term_ord / BLOCK_LEN && read_in_block(block, term_ord % BLOCK_LEN, info);
  }

  uint64_t num_terms() const { return num_terms_; }

  // For lookups of several stores at once, which overlap their memory
  // reads: fetches ahead the metadata of the ordinal's block; then, once it
  // has arrived, loads the block into `block` (left unset when damaged, for
  // get to report) and fetches ahead the ordinal's entry. Ordinals at or
  // above num_terms() are left alone.
  void prefetch_block(TermOrdinal term_ord) const {
    if (term_ord >= num_terms_) return;
    const uint8_t* meta =
        block_meta_bytes_.data() + term_ord / BLOCK_LEN * TERM_INFO_BLOCK_META_LEN;
    __builtin_prefetch(meta);
    __builtin_prefetch(meta + TERM_INFO_BLOCK_META_LEN - 1);
  }
  void load_block_prefetching_entry(TermOrdinal term_ord, Block& block) const {
    if (term_ord >= num_terms_ || block.id == term_ord / BLOCK_LEN) return;
    if (load_block(term_ord / BLOCK_LEN, block).is_err()) return;
    const uint64_t inner = term_ord % BLOCK_LEN;
    const uint64_t byte = inner == 0 ? 0 : (inner - 1) * block.meta.num_bits() / 8;
    if (byte < block.readable) __builtin_prefetch(block.data + byte);
  }

 private:
  [[nodiscard]] kx::IoResult<void> decode_block(uint64_t block_id, DecodedBlock& block) const;

  // The term info of entry `inner` of a decoded block; false when its ranges
  // end before they start or wrap (damaged bytes).
  [[gnu::always_inline]] static bool read_decoded(const DecodedBlock& block, uint64_t inner,
                                                  TermInfo& info) {
    if (block.damaged[inner]) [[unlikely]] {
      return false;
    }
    if (inner == 0) [[unlikely]] {
      info = block.ref;
      return true;
    }
    info.doc_freq = block.doc_freqs[inner];
    info.postings_range = {block.postings[inner], block.postings[inner + 1]};
    info.positions_range = {block.positions[inner], block.positions[inner + 1]};
    return info.postings_range.start <= info.postings_range.end &&
           info.positions_range.start <= info.positions_range.end;
  }

  [[nodiscard]] kx::IoResult<void> load_block(uint64_t block_id, Block& block) const;
  kx::IoError out_of_range(TermOrdinal term_ord) const;
  static kx::IoError wrapped_range(TermOrdinal term_ord);

  // The value of `num_bits` bits (at most 56) at bit address `addr` of the
  // block's entries: the 8 bytes from addr / 8 on, little-endian, bytes past
  // the packed area read as zero.
  static uint64_t extract_bits(const Block& block, uint64_t addr, uint8_t num_bits) {
    if (num_bits == 0) return 0;
    const uint64_t byte = addr / 8;
    uint64_t word = 0;
    if (byte + 8 <= block.readable) [[likely]] {
      word = kestrix_common::load_le<uint64_t>(block.data + byte);
    } else {
      for (uint64_t i = byte; i < block.readable; ++i)
        word |= uint64_t{block.data[i]} << (8 * (i - byte));
    }
    return (word >> (addr % 8)) & ((uint64_t{1} << num_bits) - 1);
  }

  // The term info of entry `inner` of the block; false when its ranges end
  // before they start or wrap (damaged bytes).
  static bool read_in_block(const Block& block, uint64_t inner, TermInfo& info) {
    const TermInfoBlockMeta& meta = block.meta;
    info = meta.ref_term_info;
    bool wrapped = info.postings_range.end < info.postings_range.start ||
                   info.positions_range.end < info.positions_range.start;
    if (inner > 0) {
      const uint8_t pw = meta.postings_offset_nbits;
      const uint8_t qw = meta.positions_offset_nbits;
      const uint64_t w = meta.num_bits();
      const uint64_t addr = (inner - 1) * w;
      const uint64_t postings_base = meta.ref_term_info.postings_range.start;
      const uint64_t positions_base = meta.ref_term_info.positions_range.start;
      wrapped |= __builtin_add_overflow(postings_base, extract_bits(block, addr, pw),
                                        &info.postings_range.start);
      wrapped |= __builtin_add_overflow(postings_base, extract_bits(block, addr + w, pw),
                                        &info.postings_range.end);
      wrapped |= __builtin_add_overflow(positions_base, extract_bits(block, addr + pw, qw),
                                        &info.positions_range.start);
      wrapped |= __builtin_add_overflow(positions_base, extract_bits(block, addr + pw + w, qw),
                                        &info.positions_range.end);
      info.doc_freq =
          static_cast<uint32_t>(extract_bits(block, addr + pw + qw, meta.doc_freq_nbits));
      wrapped |= info.postings_range.end < info.postings_range.start ||
                 info.positions_range.end < info.positions_range.start;
    }
    return !wrapped;
  }

  TermInfoStore(uint64_t num_terms, kestrix_common::SharedBytes block_meta_bytes,
                kestrix_common::SharedBytes term_info_bytes)
      : num_terms_(num_terms),
        block_meta_bytes_(std::move(block_meta_bytes)),
        term_info_bytes_(std::move(term_info_bytes)) {}

  uint64_t num_terms_ = 0;
  kestrix_common::SharedBytes block_meta_bytes_;
  kestrix_common::SharedBytes term_info_bytes_;
};

}  // namespace kestrix::termdict::fst_termdict
