// Stored layout: docs/formats/bitset.md.
#include "kestrix_common/bitset.h"

#include <fmt/core.h>

#include <bit>

#include "kestrix_common/byte_order.h"
#include "kestrix_common/popcount.h"
#include "kx/assert.h"

namespace kestrix_common {
namespace {

// Rounds up: 65 gives (65 + 63) / 64 = 2 and 0 gives no word. The widening comes before the
// addition so that a max_value near UINT32_MAX does not wrap in 32 bits.
size_t words_for(uint32_t max_value) { return (static_cast<size_t>(max_value) + 63) / 64; }

// The bits of word `word_index` that lie below max_value.
uint64_t domain_mask(size_t word_index, uint32_t max_value) {
  const uint64_t base = static_cast<uint64_t>(word_index) * 64;
  // The early return keeps the subtraction below from wrapping, and the test for 64 avoids a shift
  // by the full width, which is undefined. Word 1 with max_value 70 has 6 bits left, so its mask
  // is 0x3F.
  if (base >= max_value) return 0;
  const uint64_t remaining = max_value - base;
  return remaining >= 64 ? ~uint64_t{0} : (uint64_t{1} << remaining) - 1;
}

kx::IoError invalid_data(std::string text) {
  return kx::IoError(kx::IoErrorKind::InvalidData, std::move(text));
}

}  // namespace

BitSet BitSet::with_max_value(uint32_t max_value) {
  return BitSet(std::vector<uint64_t>(words_for(max_value), 0), 0, max_value);
}

BitSet BitSet::with_max_value_and_full(uint32_t max_value) {
  std::vector<uint64_t> words(words_for(max_value), ~uint64_t{0});
  // Bits past max_value stay clear, so len_ equals the number of set bits. For 65 the second word
  // becomes 1; max_value 0 skips this step, as there is no last word.
  if (max_value % 64 != 0) words.back() = (uint64_t{1} << (max_value % 64)) - 1;
  return BitSet(std::move(words), max_value, max_value);
}

BitSet BitSet::from_words(std::vector<uint64_t> words, uint32_t max_value) {
  KX_ASSERT(words.size() == words_for(max_value));
  // Trimming comes before counting, so that bits at or above max_value do not enter the length.
  if (max_value % 64 != 0) words.back() &= (uint64_t{1} << (max_value % 64)) - 1;
  const uint64_t len = count_ones(words);
  return BitSet(std::move(words), len, max_value);
}

void BitSet::insert(uint32_t value) {
  KX_ASSERT(value < max_value_);
  uint64_t& word = words_[value / 64];
  const uint64_t bit = uint64_t{1} << (value % 64);
  // The old bit is looked at before it is set: inserting a member again leaves len_ alone.
  len_ += (word & bit) == 0 ? 1 : 0;
  word |= bit;
}

void BitSet::remove(uint32_t value) {
  KX_ASSERT(value < max_value_);
  uint64_t& word = words_[value / 64];
  const uint64_t bit = uint64_t{1} << (value % 64);
  len_ -= (word & bit) != 0 ? 1 : 0;
  word &= ~bit;
}

bool BitSet::contains(uint32_t value) const {
  if (value >= max_value_) return false;
  return (words_[value / 64] >> (value % 64)) & 1;
}

uint64_t BitSet::word(size_t word_index) const {
  KX_ASSERT(word_index < words_.size());
  return words_[word_index];
}

std::optional<size_t> BitSet::first_non_empty_word(size_t word_index) const {
  for (size_t i = word_index; i < words_.size(); ++i) {
    if (words_[i] != 0) return i;
  }
  return std::nullopt;
}

kx::IoResult<void> BitSet::serialize(Write& out) const {
  uint8_t header[4];
  store_le(max_value_, header);
  KX_TRY(out.write_all(std::span<const uint8_t>(header, 4)));
  // Words go out in chunks so that a large set needs no second copy of itself.
  constexpr size_t CHUNK_WORDS = 512;
  uint8_t buf[CHUNK_WORDS * 8];
  for (size_t first = 0; first < words_.size(); first += CHUNK_WORDS) {
    const size_t n = std::min(CHUNK_WORDS, words_.size() - first);
    for (size_t i = 0; i < n; ++i) store_le(words_[first + i], buf + 8 * i);
    KX_TRY(out.write_all(std::span<const uint8_t>(buf, n * 8)));
  }
  // Reached only when the header and the words went through; after a failed write the error is
  // returned without a flush.
  return out.flush();
}

void BitSet::intersect_update(const ReadOnlyBitSet& other) {
  // Sets of different length are allowed: words that `other` lacks become 0 here, and the word
  // count of this set stays as it is.
  const size_t common = std::min(words_.size(), other.num_words());
  len_ = 0;
  for (size_t i = 0; i < words_.size(); ++i) {
    // Bits of `other` past its own max_value are not members of it.
    words_[i] &= i < common ? other.word(i) & domain_mask(i, other.max_value()) : 0;
    len_ += std::popcount(words_[i]);
  }
}

ReadOnlyBitSet::ReadOnlyBitSet(SharedBytes words, uint32_t max_value)
    : words_(std::move(words)), max_value_(max_value) {
  // Only the words that can hold members count: the rest is outside the domain.
  const size_t counted = std::min(num_words(), words_for(max_value_));
  for (size_t i = 0; i < counted; ++i) len_ += std::popcount(masked_word(i));
}

kx::IoResult<ReadOnlyBitSet> ReadOnlyBitSet::open(SharedBytes data) {
  if (data.len() < 4) {
    return kx::Err(invalid_data(
        fmt::format("bitset of {} bytes is shorter than its 4-byte max_value", data.len())));
  }
  const auto max_value = load_le<uint32_t>(data.data());
  SharedBytes words = data.slice_from(4);
  if (words.len() % 8 != 0) {
    return kx::Err(invalid_data(fmt::format(
        "bitset words take {} bytes, which is not a whole number of 8-byte words", words.len())));
  }
  return ReadOnlyBitSet(std::move(words), max_value);
}

// Goes through the stored form, then drops its 4-byte header because max_value is passed
// separately.
ReadOnlyBitSet ReadOnlyBitSet::from(const BitSet& bitset) {
  std::vector<uint8_t> bytes;
  VecWriter writer(bytes);
  KX_ASSERT(bitset.serialize(writer).is_ok());  // a vector never refuses bytes
  return ReadOnlyBitSet(SharedBytes(std::move(bytes)).slice_from(4), bitset.max_value());
}

// Returns the stored word as it is, perhaps with bits at or above max_value; counting and
// iteration use masked_word instead.
uint64_t ReadOnlyBitSet::word(size_t word_index) const {
  KX_ASSERT(word_index < num_words());
  return load_le<uint64_t>(words_.data() + 8 * word_index);
}

uint64_t ReadOnlyBitSet::masked_word(size_t word_index) const {
  return word(word_index) & domain_mask(word_index, max_value_);
}

bool ReadOnlyBitSet::contains(uint32_t doc) const {
  if (doc >= max_value_) return false;
  // Bytes can be addressed directly since the words are little-endian: 70 is bit 6 of byte 8,
  // which is bit 6 of word 1.
  const uint64_t byte = doc / 8;
  if (byte >= words_.len()) return false;
  return (words_[byte] >> (doc % 8)) & 1;
}

ReadOnlyBitSet ReadOnlyBitSet::intersect(const ReadOnlyBitSet& other) const {
  KX_ASSERT(max_value_ == other.max_value_);
  // Word counts are not checked at open, so two stored sets of one domain may
  // differ in length: words that only one of them holds have no common member.
  const size_t n = std::min(num_words(), other.num_words());
  std::vector<uint8_t> words(8 * n);
  for (size_t i = 0; i < n; ++i) {
    store_le(word(i) & other.word(i), words.data() + 8 * i);
  }
  // Stray bits common to both inputs may remain in these words; the count, contains and iteration
  // leave them out.
  return ReadOnlyBitSet(SharedBytes(std::move(words)), max_value_);
}

// The iterator points at the set, which has to outlive it. Loading at once sets up the rule next
// relies on: bits_ is 0 only when no member is left.
ReadOnlyBitSet::Iter::Iter(const ReadOnlyBitSet& set) : set_(&set) { load_word(); }

// Moves to the next word that still holds members, or past the last word.
void ReadOnlyBitSet::Iter::load_word() {
  const size_t end = std::min(set_->num_words(), words_for(set_->max_value_));
  while (bits_ == 0 && next_word_ < end) {
    word_base_ = static_cast<uint64_t>(next_word_) * 64;
    bits_ = set_->masked_word(next_word_);
    ++next_word_;
  }
}

std::optional<uint32_t> ReadOnlyBitSet::Iter::next() {
  if (bits_ == 0) return std::nullopt;
  const uint64_t value = word_base_ + static_cast<uint64_t>(std::countr_zero(bits_));
  // Clears the lowest set bit: 0b1010 & 0b1001 leaves 0b1000.
  bits_ &= bits_ - 1;
  if (bits_ == 0) load_word();
  return static_cast<uint32_t>(value);  // below max_value, so it fits
}

void ReadOnlyBitSet::Iter::skip(uint64_t n) {
  // Whole words are passed by their population count.
  while (n > 0 && bits_ != 0) {
    const auto in_word = static_cast<uint64_t>(std::popcount(bits_));
    // Equality belongs here: skipping 3 of 3 members must load the next word, or next would see
    // bits_ at 0 and report the end.
    if (n >= in_word) {
      n -= in_word;
      bits_ = 0;
      load_word();
      continue;
    }
    // Fewer are skipped than the word holds, so bits_ stays non-zero.
    for (; n > 0; --n) bits_ &= bits_ - 1;
  }
}

}  // namespace kestrix_common
