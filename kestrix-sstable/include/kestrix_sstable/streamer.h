// Streams over the keys of an opened sorted string table (see dictionary.h):
// the keys between two bounds that an automaton accepts, in increasing byte
// order, each with its value and ordinal. A builder is a cheap value; a
// stream belongs to one thread and holds the bytes of the blocks it walks.
// Layout: docs/formats/sstable.md.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix_common/byte_order.h"
#include "kestrix_common/file_slice.h"
#include "kestrix_fst/automaton.h"
#include "kestrix_sstable/block_addr.h"
#include "kestrix_sstable/bound.h"
#include "kestrix_sstable/delta.h"
#include "kestrix_sstable/sstable_index.h"
#include "kx/io_error.h"
#include "kx/result.h"

namespace kestrix_sstable {

template <class SST>
class Dictionary;
template <class SST, kestrix_fst::Automaton A>
class Streamer;

// A stream before it is opened: the key range, a limit on the number of keys
// wanted (which only narrows the bytes read) and the automaton.
template <class SST, kestrix_fst::Automaton A>
class StreamerBuilder {
 public:
  StreamerBuilder(Dictionary<SST> dictionary, A automaton)
      : dictionary_(std::move(dictionary)), automaton_(std::move(automaton)) {}

  StreamerBuilder& ge(std::span<const uint8_t> key) {
    return set(lower_, BoundKind::Included, key);
  }
  StreamerBuilder& gt(std::span<const uint8_t> key) {
    return set(lower_, BoundKind::Excluded, key);
  }
  StreamerBuilder& le(std::span<const uint8_t> key) {
    return set(upper_, BoundKind::Included, key);
  }
  StreamerBuilder& lt(std::span<const uint8_t> key) {
    return set(upper_, BoundKind::Excluded, key);
  }
  StreamerBuilder& ge(std::string_view key) { return ge(kestrix_common::as_bytes(key)); }
  StreamerBuilder& gt(std::string_view key) { return gt(kestrix_common::as_bytes(key)); }
  StreamerBuilder& le(std::string_view key) { return le(kestrix_common::as_bytes(key)); }
  StreamerBuilder& lt(std::string_view key) { return lt(kestrix_common::as_bytes(key)); }
  StreamerBuilder& limit(uint64_t n) {
    limit_ = n;
    return *this;
  }

  // Reads the bytes of the blocks the range can touch; fails when they
  // cannot be read. The builder stays usable.
  [[nodiscard]] kx::IoResult<Streamer<SST, A>> into_stream() const;

 private:
  using OwnedBound = Bound<std::vector<uint8_t>>;

  StreamerBuilder& set(OwnedBound& bound, BoundKind kind, std::span<const uint8_t> key) {
    std::vector<uint8_t> owned(key.begin(), key.end());
    bound = kind == BoundKind::Included ? OwnedBound::included(std::move(owned))
                                        : OwnedBound::excluded(std::move(owned));
    return *this;
  }

  Dictionary<SST> dictionary_;
  A automaton_;
  OwnedBound lower_ = OwnedBound::unbounded();
  OwnedBound upper_ = OwnedBound::unbounded();
  std::optional<uint64_t> limit_;
};

// Walks the keys of a range in order, with each key's value and ordinal,
// keeping those the automaton accepts. Holds its own copy of the bytes it
// reads; forward only; one thread at a time.
//
// Stands before its first key when opened, on a key after each advance()
// that answers true, and past the end after the first false. A false that
// came from damaged bytes leaves the error in status(), which a caller
// checks once the loop is over.
template <class SST, kestrix_fst::Automaton A>
class Streamer {
 public:
  using Value = typename SST::Value;

  // Moves to the next key in range that the automaton accepts; false once
  // the range is exhausted or the bytes are damaged (see status()). The
  // stream stays exhausted after the first false.
  bool advance() {
    if (exhausted_) return false;
    auto more = step();
    if (more.is_err()) {
      error_ = std::move(more).error();
      exhausted_ = true;
      return false;
    }
    if (!more.value()) exhausted_ = true;
    return more.value();
  }

  // Whether the stream ended on damaged bytes.
  [[nodiscard]] kx::IoResult<void> status() const {
    if (error_.has_value()) return kx::Err(*error_);
    return {};
  }

  // The current key, valid after advance() answered true and until the next
  // call.
  std::span<const uint8_t> key() const { return key_; }
  Value value() const { return delta_reader_.value(); }
  TermOrdinal term_ord() const { return term_ord_.value_or(0); }

 private:
  friend class StreamerBuilder<SST, A>;
  using OwnedBound = Bound<std::vector<uint8_t>>;

  Streamer(A automaton, kestrix_common::SharedBytes bytes, std::optional<TermOrdinal> before,
           OwnedBound lower, OwnedBound upper)
      : automaton_(std::move(automaton)),
        delta_reader_(std::move(bytes)),
        term_ord_(before),
        lower_(std::move(lower)),
        upper_(std::move(upper)) {
    states_.push_back(automaton_.start_state());
  }

  kx::IoResult<bool> step() {
    while (true) {
      KX_TRY(bool more, delta_reader_.advance());
      if (!more) return false;
      term_ord_ = term_ord_ ? *term_ord_ + 1 : 0;
      const size_t keep = delta_reader_.keep();
      const auto suffix = delta_reader_.suffix();
      // Keys strictly increase; damage that breaks the order ends the stream
      // rather than yielding keys out of order (or the same key forever).
      if (has_key_) {
        // A block starts over from an empty key: compare whole keys there.
        const bool greater =
            delta_reader_.is_first_in_block() && keep == 0
                ? std::lexicographical_compare(key_.begin(), key_.end(), suffix.begin(),
                                               suffix.end())
                : !suffix.empty() && (keep == key_.size() || suffix[0] > key_[keep]);
        if (!greater) {
          return kx::Err(kx::IoError(kx::IoErrorKind::InvalidData, "sstable keys out of order"));
        }
      }
      has_key_ = true;
      if (keep + 1 < states_.size()) states_.resize(keep + 1);
      if (keep < key_.size()) key_.resize(keep);
      for (uint8_t b : suffix) states_.push_back(automaton_.step(states_.back(), b));
      key_.insert(key_.end(), suffix.begin(), suffix.end());
      if (!lower_.is_unbounded()) {
        if (is_below(lower_, key_)) continue;
        lower_ = OwnedBound::unbounded();
      }
      if (is_above(upper_, key_)) return false;
      if (automaton_.is_match_state(states_.back())) return true;
    }
  }

  A automaton_;
  std::vector<typename A::State> states_;  // start state, then one per key byte
  DeltaReader<typename SST::ValueReader> delta_reader_;
  std::vector<uint8_t> key_;
  std::optional<TermOrdinal> term_ord_;  // absent before the first key
  OwnedBound lower_;                     // dropped once a key has passed it
  OwnedBound upper_;
  bool has_key_ = false;  // whether key_ holds a key read before
  bool exhausted_ = false;
  std::optional<kx::IoError> error_;  // why the stream ended early
};

// Template definitions.

template <class SST, kestrix_fst::Automaton A>
kx::IoResult<Streamer<SST, A>> StreamerBuilder<SST, A>::into_stream() const {
  const auto& core = dictionary_.core();
  const SSTableIndex& index = core.index();
  const auto empty = [&]() -> kx::IoResult<Streamer<SST, A>> {
    return Streamer<SST, A>(automaton_, kestrix_common::SharedBytes(), std::nullopt, lower_,
                            upper_);
  };

  uint64_t first_block = 0;
  if (!lower_.is_unbounded()) {
    KX_TRY(std::optional<uint64_t> block, index.locate_with_key(*lower_.value()));
    if (!block) return empty();  // the bound is past every key
    first_block = *block;
  }
  std::optional<uint64_t> last_block;
  if (!upper_.is_unbounded()) {
    KX_TRY(last_block, index.locate_with_key(*upper_.value()));
  }
  if (limit_) {
    if (const auto next = index.get_block(first_block + 1)) {
      const uint64_t target =
          next->first_ordinal > UINT64_MAX - *limit_ ? UINT64_MAX : next->first_ordinal + *limit_;
      const uint64_t by_limit = index.locate_with_ord(target);
      last_block = last_block ? std::min(*last_block, by_limit) : by_limit;
    }
  }
  if (last_block && *last_block < first_block) return empty();  // upper below lower

  uint64_t start = 0;
  std::optional<TermOrdinal> before;
  if (!lower_.is_unbounded()) {
    const std::optional<BlockAddr> first = index.get_block(first_block);
    if (!first) return kx::Err(corruption());
    start = first->byte_range.start;
    if (first->first_ordinal > 0) before = first->first_ordinal - 1;
  }
  uint64_t end = core.blocks_len();
  if (last_block) {
    if (const auto last = index.get_block(*last_block)) end = last->byte_range.end;
  }
  if (end < start) return kx::Err(corruption());
  KX_TRY(kestrix_common::SharedBytes bytes, core.read_range(ByteRange{start, end}));
  return Streamer<SST, A>(automaton_, std::move(bytes), before, lower_, upper_);
}

}  // namespace kestrix_sstable
