// Sets of document numbers below a maximum, one bit per number in 64-bit
// words (value v is bit v % 64 of word v / 64). BitSet is the mutable form,
// owned by one thread while it is built; ReadOnlyBitSet reads the stored form
// in place (see docs/formats/bitset.md) and may be shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kestrix_common/file_slice.h"
#include "kestrix_common/io.h"
#include "kx/io_error.h"

namespace kestrix_common {

class ReadOnlyBitSet;

class BitSet {
 public:
  // The empty set of the values 0 to max_value - 1.
  static BitSet with_max_value(uint32_t max_value);
  // The set of every value 0 to max_value - 1.
  static BitSet with_max_value_and_full(uint32_t max_value);
  // The set of the bits of the words, which it takes over: as many words as
  // with_max_value(max_value) holds (asserted); bits at or above max_value
  // are cleared. Counts the members once.
  static BitSet from_words(std::vector<uint64_t> words, uint32_t max_value);

  // Both require value < max_value().
  void insert(uint32_t value);
  void remove(uint32_t value);
  // False for any value at or above max_value().
  bool contains(uint32_t value) const;

  uint64_t len() const { return len_; }
  uint32_t max_value() const { return max_value_; }
  size_t num_words() const { return words_.size(); }
  // Requires word_index < num_words().
  uint64_t word(size_t word_index) const;
  // The index of the first word at or after `word_index` with a bit set.
  std::optional<size_t> first_non_empty_word(size_t word_index) const;

  // Writes max_value and the words (the stored form), then flushes the sink.
  kx::IoResult<void> serialize(Write& out) const;

  // Keeps only the members that `other` holds too, over the words both hold
  // (a value whose word `other` lacks is not in it), and counts them again.
  void intersect_update(const ReadOnlyBitSet& other);

 private:
  BitSet(std::vector<uint64_t> words, uint64_t len, uint32_t max_value)
      : words_(std::move(words)), len_(len), max_value_(max_value) {}

  std::vector<uint64_t> words_;
  uint64_t len_;
  uint32_t max_value_;
};

// A stored bit set, read where it lies: opening copies no bytes.
class ReadOnlyBitSet {
 public:
  // Opens the stored form. Refused (kind InvalidData) when the bytes are
  // shorter than the 4-byte maximum or the words are not whole 8-byte words.
  // The number of words is not checked against max_value: bits outside
  // 0 to max_value - 1 are ignored, by len() too.
  static kx::IoResult<ReadOnlyBitSet> open(SharedBytes data);
  // The stored form of a mutable set, in a fresh buffer.
  static ReadOnlyBitSet from(const BitSet& bitset);

  // False for any document outside 0 to max_value - 1 or past the stored words.
  bool contains(uint32_t doc) const;
  uint64_t len() const { return len_; }
  uint32_t max_value() const { return max_value_; }
  size_t num_words() const { return static_cast<size_t>(words_.len() / 8); }
  // Requires word_index < num_words(); the word as stored, bits past
  // max_value included.
  uint64_t word(size_t word_index) const;

  // The members in increasing order.
  class Iter {
   public:
    std::optional<uint32_t> next();
    // Moves past the next n members (fewer when the set ends first).
    void skip(uint64_t n);

   private:
    friend class ReadOnlyBitSet;
    explicit Iter(const ReadOnlyBitSet& set);
    void load_word();

    const ReadOnlyBitSet* set_;
    size_t next_word_ = 0;    // the word after the one in `bits_`
    uint64_t bits_ = 0;       // members of the current word not yet produced
    uint64_t word_base_ = 0;  // 64 times the current word's index
  };
  // The iterator reads this set's buffer: valid as long as the set lives.
  Iter iter() const { return Iter(*this); }

  // The members of both, over the words both hold. Requires equal max_value
  // (sets of the same segment).
  ReadOnlyBitSet intersect(const ReadOnlyBitSet& other) const;

  // The stored words, without the 4-byte maximum.
  const SharedBytes& words_bytes() const { return words_; }

 private:
  ReadOnlyBitSet(SharedBytes words, uint32_t max_value);
  // The word with its bits at or above max_value cleared (0 past the domain).
  uint64_t masked_word(size_t word_index) const;

  SharedBytes words_;
  uint32_t max_value_;
  uint64_t len_ = 0;
};

}  // namespace kestrix_common
