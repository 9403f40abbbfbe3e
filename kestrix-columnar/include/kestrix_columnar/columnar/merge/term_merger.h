// The k-way merge of the keys-only dictionaries of one bytes or str column
// (kept apart from the term dictionary's merger of the engine): a heap of
// streams ordered by (key bytes, segment_ord) yields each distinct key once,
// with the inputs that hold it in ascending segment_ord. Memory: one current
// key per input. One thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrix_sstable/dictionary.h"
#include "kestrix_sstable/streamer.h"

namespace kestrix_columnar::columnar::merge {

using KeysStreamer =
    kestrix_sstable::Streamer<kestrix_sstable::VoidSSTable, kestrix_fst::AlwaysMatch>;

// A stream over all keys of one input dictionary, with the input's position.
struct TermsWithSegmentOrd {
  KeysStreamer terms;
  uint32_t segment_ord = 0;
};

class TermMerger {
 public:
  explicit TermMerger(std::vector<TermsWithSegmentOrd> streams);

  // Moves to the next merged key; false once every stream is exhausted, or
  // when one ended on damaged bytes (see status()).
  bool advance();
  // The first error of an input stream.
  [[nodiscard]] kx::IoResult<void> status() const;

  // The current key: a view valid until the next advance().
  std::span<const uint8_t> key() const { return streams_[current_.front()].terms.key(); }
  // The streams standing on the current key, in ascending segment_ord; each
  // gives its segment_ord and the key's ordinal in its input (term_ord()).
  size_t num_current() const { return current_.size(); }
  const TermsWithSegmentOrd& current(size_t i) const { return streams_[current_[i]]; }

 private:
  bool greater(size_t a, size_t b) const;

  std::vector<TermsWithSegmentOrd> streams_;
  std::vector<size_t> heap_;     // indexes into streams_, smallest on top
  std::vector<size_t> current_;  // standing on the current key
  std::optional<kx::IoError> error_;
};

}  // namespace kestrix_columnar::columnar::merge
