// Writer and reader of the term info store; the byte layout is described in
// docs/formats/term_dictionary.md.
#include "kestrix/termdict/fst_termdict/term_info_store.h"

#include <fmt/core.h>

#include <algorithm>

#include "kestrix_bitpacker/bit_packer.h"
#include "kestrix_common/binary.h"
#include "kestrix_common/bytes.h"

namespace kestrix::termdict::fst_termdict {

namespace {

using kestrix_common::load_le;
using kestrix_common::SharedBytes;

// Two little-endian 64-bit numbers: the byte length of the block metadata, then the number of
// terms.
constexpr uint64_t HEADER_LEN = 16;

kx::IoError invalid_input(std::string message) {
  return kx::IoError(kx::IoErrorKind::InvalidInput, std::move(message));
}

kx::IoError invalid_data(std::string message) {
  return kx::IoError(kx::IoErrorKind::InvalidData, std::move(message));
}

}  // namespace

// Writes 39 bytes: 8 + 4 + 8 + 4 + 8 + 4 and three single-byte widths. Range lengths get only 4
// bytes, which is why write_term_info limits the first term of a block to UINT32_MAX. The order
// must match the fixed offsets in deserialize().
void TermInfoBlockMeta::serialize_into(std::vector<uint8_t>& out) const {
  kestrix_common::append_le(offset, 8, out);
  kestrix_common::append_le(ref_term_info.doc_freq, 4, out);
  kestrix_common::append_le(ref_term_info.postings_range.start, 8, out);
  kestrix_common::append_le(ref_term_info.postings_range.len(), 4, out);
  kestrix_common::append_le(ref_term_info.positions_range.start, 8, out);
  kestrix_common::append_le(ref_term_info.positions_range.len(), 4, out);
  out.push_back(doc_freq_nbits);
  out.push_back(postings_offset_nbits);
  out.push_back(positions_offset_nbits);
}

// Reads the fields at fixed offsets without any bounds check, so the caller must supply a whole
// metadata record. Widths are taken as found and checked in load_block.
TermInfoBlockMeta TermInfoBlockMeta::deserialize(const uint8_t* bytes) {
  TermInfoBlockMeta meta;
  meta.offset = load_le<uint64_t>(bytes);
  meta.ref_term_info.doc_freq = static_cast<uint32_t>(load_le<uint32_t>(bytes + 8));
  // The ends may wrap on damaged bytes; TermInfoStore::get checks them.
  meta.ref_term_info.postings_range.start = load_le<uint64_t>(bytes + 12);
  meta.ref_term_info.postings_range.end =
      meta.ref_term_info.postings_range.start + load_le<uint32_t>(bytes + 20);
  meta.ref_term_info.positions_range.start = load_le<uint64_t>(bytes + 24);
  meta.ref_term_info.positions_range.end =
      meta.ref_term_info.positions_range.start + load_le<uint32_t>(bytes + 32);
  meta.doc_freq_nbits = bytes[36];
  meta.postings_offset_nbits = bytes[37];
  meta.positions_offset_nbits = bytes[38];
  return meta;
}

TermInfoStoreWriter::TermInfoStoreWriter() { term_infos_.reserve(BLOCK_LEN); }

// Buffers one term and packs the block once BLOCK_LEN terms are waiting. Terms must arrive in
// ordinal order. Every check comes before the first change of state, so a rejected term leaves the
// writer as it was.
kx::IoResult<void> TermInfoStoreWriter::write_term_info(const TermInfo& term_info) {
  const postings::ByteRange& postings = term_info.postings_range;
  const postings::ByteRange& positions = term_info.positions_range;
  if (postings.end < postings.start || positions.end < positions.start) {
    return kx::Err(invalid_input("term info ranges end before they start: " + term_info.debug()));
  }
  // Ranges must be contiguous because a packed block holds only starts: the end of a term is read
  // from the start of the next. With 1000..1300 written, the next postings must start at 1300. The
  // check also holds across blocks, as last_term_info_ outlives flush_block.
  if (num_terms_ > 0 && (postings.start != last_term_info_.postings_range.end ||
                         positions.start != last_term_info_.positions_range.end)) {
    return kx::Err(invalid_input(fmt::format(
        "term info of ordinal {} does not start where the previous one ended: {} after {}",
        num_terms_, term_info.debug(), last_term_info_.debug())));
  }
  // The first term of a block becomes its reference and is stored with 4-byte lengths. Later terms
  // are stored as distances from it, so for them the span of the block counts and not their own
  // length.
  if (term_infos_.empty()) {
    if (postings.len() > UINT32_MAX || positions.len() > UINT32_MAX) {
      return kx::Err(invalid_input("assertion failed: num_bytes <= u32::MAX as usize"));
    }
  } else {
    const TermInfo& ref = term_infos_.front();
    constexpr uint64_t span_limit = uint64_t{1} << MAX_TERM_INFO_BITS;
    if (postings.end - ref.postings_range.start >= span_limit ||
        positions.end - ref.positions_range.start >= span_limit) {
      return kx::Err(invalid_input("the term infos of one block span 2^56 bytes or more"));
    }
  }
  term_infos_.push_back(term_info);
  last_term_info_ = term_info;
  ++num_terms_;
  if (term_infos_.size() == BLOCK_LEN) flush_block();
  return {};
}

// Packs the buffered terms relative to the first one, which goes whole into the metadata. For
// postings 1000..1300, 1300..1500 and 1500..1700 the base is 1000, the packed starts are 300 and
// 500, and the closing end is 700. The widest value, 700, sets the width at 10 bits.
void TermInfoStoreWriter::flush_block() {
  KX_ASSERT(!term_infos_.empty());
  const TermInfo& ref = term_infos_.front();
  const TermInfo& last = term_infos_.back();
  const uint64_t postings_end = last.postings_range.end - ref.postings_range.start;
  const uint64_t positions_end = last.positions_range.end - ref.positions_range.start;
  uint32_t max_doc_freq = 0;
  // Starts at 1 because the document frequency of the first term is kept unpacked in the metadata
  // and needs no room in the width.
  for (size_t t = 1; t < term_infos_.size(); ++t) {
    max_doc_freq = std::max(max_doc_freq, term_infos_[t].doc_freq);
  }

  TermInfoBlockMeta meta;
  // Must be taken before anything is packed below, since it is the byte where this block begins.
  meta.offset = term_info_bytes_.size();
  meta.ref_term_info = ref;
  meta.doc_freq_nbits = kestrix_bitpacker::compute_num_bits(max_doc_freq);
  // Starts never decrease within a block, so the final end is the largest distance and its width
  // fits them all. If no term has positions, that end is 0 and the width is 0.
  meta.postings_offset_nbits = kestrix_bitpacker::compute_num_bits(postings_end);
  meta.positions_offset_nbits = kestrix_bitpacker::compute_num_bits(positions_end);
  // write_term_info keeps every delta below 2^56.
  KX_ASSERT(meta.postings_offset_nbits <= MAX_TERM_INFO_BITS);
  KX_ASSERT(meta.positions_offset_nbits <= MAX_TERM_INFO_BITS);
  meta.serialize_into(block_meta_bytes_);

  kestrix_common::VecWriter out(term_info_bytes_);
  kestrix_bitpacker::BitPacker packer;
  auto put = [&](uint64_t value, uint8_t num_bits) {
    KX_ASSERT(packer.write(value, num_bits, out).is_ok());  // a vector never fails
  };
  // The field order, postings, positions, document frequency, is the one decode_block steps
  // through.
  for (size_t t = 1; t < term_infos_.size(); ++t) {
    const TermInfo& info = term_infos_[t];
    put(info.postings_range.start - ref.postings_range.start, meta.postings_offset_nbits);
    put(info.positions_range.start - ref.positions_range.start, meta.positions_offset_nbits);
    put(info.doc_freq, meta.doc_freq_nbits);
  }
  // A closing entry without a document frequency gives the last term its ends, as no later start
  // exists in the block.
  put(postings_end, meta.postings_offset_nbits);
  put(positions_end, meta.positions_offset_nbits);
  // Completes the last byte, so the next block starts on a byte boundary and its offset can be
  // counted in bytes.
  KX_ASSERT(packer.flush(out).is_ok());
  term_infos_.clear();
}

// Writes the header, all block metadata, then all packed bytes. With no terms the result is just
// the 16-byte header, which open() accepts as zero blocks.
kx::IoResult<void> TermInfoStoreWriter::serialize(kestrix_common::Write& out) {
  // The last block may hold fewer than BLOCK_LEN terms. It has to be flushed before the metadata
  // length is written, because flushing adds a record.
  if (!term_infos_.empty()) flush_block();
  KX_TRY(kestrix_common::serialize(uint64_t{block_meta_bytes_.size()}, out));
  KX_TRY(kestrix_common::serialize(num_terms_, out));
  KX_TRY(out.write_all(std::span<const uint8_t>(block_meta_bytes_)));
  KX_TRY(out.write_all(std::span<const uint8_t>(term_info_bytes_)));
  return {};
}

// Checks that the header agrees with the size of the metadata area, and nothing inside the blocks.
// Bad widths or offsets therefore surface in load_block, when the block concerned is used.
kx::IoResult<TermInfoStore> TermInfoStore::open(const kestrix_common::FileSlice& slice) {
  const uint64_t len = slice.len();
  if (len < HEADER_LEN) return kx::Err(kestrix_common::unexpected_eof());
  KX_TRY(SharedBytes header, slice.read_bytes_slice(0, HEADER_LEN));
  const uint64_t block_meta_len = load_le<uint64_t>(header.data());
  const uint64_t num_terms = load_le<uint64_t>(header.data() + 8);
  // The subtraction cannot wrap, since len is at least HEADER_LEN here.
  if (block_meta_len > len - HEADER_LEN) {
    return kx::Err(invalid_data("Failed to deserialize terminfoblockmeta"));
  }
  // Rounds up without adding to num_terms first, which could wrap for a huge count in a damaged
  // header.
  const uint64_t num_blocks = num_terms / BLOCK_LEN + (num_terms % BLOCK_LEN != 0 ? 1 : 0);
  if (block_meta_len != num_blocks * TERM_INFO_BLOCK_META_LEN) {
    return kx::Err(invalid_data(
        fmt::format("term info store of {} terms holds {} bytes of block metadata, expected {}",
                    num_terms, block_meta_len, num_blocks * TERM_INFO_BLOCK_META_LEN)));
  }
  const uint64_t packed_start = HEADER_LEN + block_meta_len;
  KX_TRY(SharedBytes block_meta_bytes, slice.read_bytes_slice(HEADER_LEN, packed_start));
  KX_TRY(SharedBytes term_info_bytes, slice.read_bytes_slice(packed_start, len));
  return TermInfoStore(num_terms, std::move(block_meta_bytes), std::move(term_info_bytes));
}

// Validates the metadata of one block and points block at its packed bytes without copying them,
// so the block is usable only while the store's bytes live. block_id must be below the number of
// blocks, otherwise the metadata read and the term count below go wrong.
kx::IoResult<void> TermInfoStore::load_block(uint64_t block_id, Block& block) const {
  block.id = UINT64_MAX;  // stays unset when the block is damaged
  // The caller checked the ordinal, and open() that the metadata area holds
  // every block of num_terms_.
  const TermInfoBlockMeta meta = TermInfoBlockMeta::deserialize(
      block_meta_bytes_.data() + block_id * TERM_INFO_BLOCK_META_LEN);
  const uint8_t pw = meta.postings_offset_nbits;
  const uint8_t qw = meta.positions_offset_nbits;
  // The limit of 56 lets one 8-byte load cover a field: a shift of up to 7 bits still leaves 57.
  if (meta.doc_freq_nbits > 32 || pw > MAX_TERM_INFO_BITS || qw > MAX_TERM_INFO_BITS) {
    return kx::Err(invalid_data(fmt::format(
        "term info block {} has bit widths {}, {} and {}, above what the store can hold", block_id,
        meta.doc_freq_nbits, pw, qw)));
  }
  const uint64_t packed_len = term_info_bytes_.len();
  const uint64_t block_terms = std::min(BLOCK_LEN, num_terms_ - block_id * BLOCK_LEN);
  // Each term but the first has a full entry, and the closing entry adds only pw + qw. Three terms
  // with widths 10, 8 and 4 need 2 * 22 + 18 = 62 bits, so 8 bytes.
  const uint64_t block_bits = (block_terms - 1) * meta.num_bits() + pw + qw;
  const uint64_t block_bytes = (block_bits + 7) / 8;
  // The offset is compared first so that the subtraction cannot wrap; adding offset and
  // block_bytes could.
  if (meta.offset > packed_len || block_bytes > packed_len - meta.offset) {
    return kx::Err(invalid_data(fmt::format(
        "term info block {} needs {} bytes from byte {}, past the packed area of {} bytes",
        block_id, block_bytes, meta.offset, packed_len)));
  }
  block.id = block_id;
  block.meta = meta;
  block.data = term_info_bytes_.data() + meta.offset;
  // Counts to the end of the whole packed area, not of this block. A wide load may thus run into
  // the next block, whose bits the mask removes.
  block.readable = packed_len - meta.offset;
  return {};
}

// Unpacks a whole block into arrays indexed by position in the block. Term 0 is out.ref; term t
// after it spans postings[t] to postings[t + 1], and likewise for positions. Slot 0 of those
// arrays is not written here. Damage to single terms is flagged in out.damaged and is not an error
// of the call.
kx::IoResult<void> TermInfoStore::decode_block(uint64_t block_id, DecodedBlock& out) const {
  out.id = UINT64_MAX;  // stays unset when the block is damaged
  Block block;
  KX_TRY(load_block(block_id, block));
  const TermInfoBlockMeta& meta = block.meta;
  const auto num_terms =
      static_cast<uint32_t>(std::min(BLOCK_LEN, num_terms_ - block_id * BLOCK_LEN));
  const uint8_t pw = meta.postings_offset_nbits;
  const uint8_t qw = meta.positions_offset_nbits;
  const uint8_t dw = meta.doc_freq_nbits;
  const uint64_t w = meta.num_bits();
  const uint64_t postings_base = meta.ref_term_info.postings_range.start;
  const uint64_t positions_base = meta.ref_term_info.positions_range.start;
  // Entry t - 1 holds the starts of term t and the document frequency of
  // term t; the last entry holds only the ends of the block's last term.
  // Overflow flags of the bounds of entry t - 1, by t; none can overflow
  // when the bases leave room for the widest values of their widths.
  std::array<bool, BLOCK_LEN + 1> overflowed{};
  // With a width of 0 the mask is 0, so every value decodes to the base itself.
  const uint64_t widest_postings = (uint64_t{1} << pw) - 1;  // widths are at most 56
  const uint64_t widest_positions = (uint64_t{1} << qw) - 1;
  const bool may_overflow = postings_base > UINT64_MAX - widest_postings ||
                            positions_base > UINT64_MAX - widest_positions;
  // The careful path, with bits(addr, width) supplying each field. It adds with overflow detection
  // and remembers which bounds wrapped.
  const auto fill = [&](auto bits) {
    uint64_t addr = 0;
    for (uint32_t t = 1; t <= num_terms; ++t, addr += w) {
      bool o = __builtin_add_overflow(postings_base, bits(addr, pw), &out.postings[t]);
      o |= __builtin_add_overflow(positions_base, bits(addr + pw, qw), &out.positions[t]);
      overflowed[t] = o;
      // The closing entry has no document frequency, so reading one there would go past the
      // block's fields.
      if (t < num_terms) out.doc_freqs[t] = static_cast<uint32_t>(bits(addr + pw + qw, dw));
    }
  };
  // The last field ends at bit (num_terms - 1) * w + pw + qw; when an 8-byte
  // window from its byte on is readable, so is every other field's.
  const uint64_t last_byte = ((num_terms - 1) * w + pw + qw) / 8;
  out.ref = meta.ref_term_info;
  // A wrapped reference damages every term info of the block, as a lookup
  // finds it.
  const bool ref_wrapped = out.ref.postings_range.end < out.ref.postings_range.start ||
                           out.ref.positions_range.end < out.ref.positions_range.start;
  // For the 62-bit example above, last_byte is 7, so 15 readable bytes are needed although the
  // block fills only 8. A block at the end of the packed area can miss this and take the slower
  // path.
  if (last_byte + 8 <= block.readable && !may_overflow) {
    // The common case, in one pass of plain additions.
    const uint64_t widest_doc_freq = (uint64_t{1} << dw) - 1;
    const auto bits = [&](uint64_t addr) {
      return kestrix_common::load_le<uint64_t>(block.data + addr / 8) >> (addr % 8);
    };
    uint64_t addr = 0;
    for (uint32_t t = 1; t < num_terms; ++t, addr += w) {
      out.postings[t] = postings_base + (bits(addr) & widest_postings);
      out.positions[t] = positions_base + (bits(addr + pw) & widest_positions);
      out.doc_freqs[t] = static_cast<uint32_t>(bits(addr + pw + qw) & widest_doc_freq);
    }
    // The loop left addr at the closing entry, which holds the two ends.
    out.postings[num_terms] = postings_base + (bits(addr) & widest_postings);
    out.positions[num_terms] = positions_base + (bits(addr + pw) & widest_positions);
    out.damaged.fill(ref_wrapped);
  } else {
    if (last_byte + 8 <= block.readable) {
      fill([&](uint64_t addr, uint8_t num_bits) {
        const uint64_t mask = (uint64_t{1} << num_bits) - 1;
        return (kestrix_common::load_le<uint64_t>(block.data + addr / 8) >> (addr % 8)) & mask;
      });
    } else {
      // Too close to the end of the packed area for 8-byte loads, so each field goes through
      // extract_bits.
      fill([&](uint64_t addr, uint8_t num_bits) { return extract_bits(block, addr, num_bits); });
    }
    out.damaged[0] = ref_wrapped;
    // A term uses bounds t and t + 1, so one wrapped bound damages the terms on both sides of it.
    for (uint32_t t = 1; t < num_terms; ++t) {
      out.damaged[t] = ref_wrapped || overflowed[t] || overflowed[t + 1];
    }
  }
  // Set last, so an id other than UINT64_MAX means that the arrays are filled.
  out.id = block_id;
  return {};
}

// Uses a fresh Block for each call, so nothing loaded here carries over to the next lookup.
kx::IoResult<TermInfo> TermInfoStore::get(TermOrdinal term_ord) const {
  Block block;
  return get(term_ord, block);
}

kx::IoError TermInfoStore::out_of_range(TermOrdinal term_ord) const {
  return invalid_data(fmt::format(
      "term ordinal {} is out of range: the term info store holds {} terms", term_ord, num_terms_));
}

kx::IoError TermInfoStore::wrapped_range(TermOrdinal term_ord) {
  return invalid_data(
      fmt::format("term info of ordinal {} has a range that ends before it starts", term_ord));
}

}  // namespace kestrix::termdict::fst_termdict
