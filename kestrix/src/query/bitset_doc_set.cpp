/*
 * Walks the set bits of a bit set in ascending order as document ids. The bits of the current word
 * not yet returned sit in unvisited_bits_, so a step either clears one bit or jumps to the next
 * non-empty word.
 */
#include "kestrix/query/bitset_doc_set.h"

#include <bit>
#include <optional>

namespace kestrix::query {

BitSetDocSet::BitSetDocSet(kestrix_common::BitSet bitset) : bitset_(std::move(bitset)) {
  if (bitset_.num_words() > 0) unvisited_bits_ = bitset_.word(0);
  advance();
}

DocId BitSetDocSet::exhaust() {
  cursor_word_ = static_cast<uint32_t>(bitset_.num_words());
  unvisited_bits_ = 0;
  doc_ = END_OF_DOCS;
  return doc_;
}

DocId BitSetDocSet::next_from_current_word() {
  if (unvisited_bits_ == 0) {
    const std::optional<size_t> next = bitset_.first_non_empty_word(size_t{cursor_word_} + 1);
    if (!next.has_value()) return exhaust();
    cursor_word_ = static_cast<uint32_t>(*next);
    unvisited_bits_ = bitset_.word(*next);
  }
  const auto bit = static_cast<uint32_t>(std::countr_zero(unvisited_bits_));
  unvisited_bits_ &= unvisited_bits_ - 1;
  doc_ = cursor_word_ * 64 + bit;
  return doc_;
}

DocId BitSetDocSet::advance() {
  if (doc_ == END_OF_DOCS && cursor_word_ >= bitset_.num_words()) return END_OF_DOCS;
  return next_from_current_word();
}

DocId BitSetDocSet::seek(DocId target) {
  if (doc_ >= target) return doc_;  // END_OF_DOCS included
  if (target >= bitset_.max_value()) return exhaust();
  const uint32_t word = target / 64;
  if (word > cursor_word_) {
    cursor_word_ = word;
    // Masks off the bits below the target, so the step that follows cannot land before it: target
    // 70 falls in word 1 and keeps bits 6 and up.
    unvisited_bits_ = bitset_.word(word) & (~uint64_t{0} << (target % 64));
    return next_from_current_word();
  }
  DocId doc = doc_;
  while (doc < target) doc = advance();
  return doc;
}

}  // namespace kestrix::query
