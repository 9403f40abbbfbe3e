// Streams over one field's term dictionary: the terms between two bounds that
// an automaton accepts, in increasing byte order, each with its ordinal and
// TermInfo. A builder is a cheap value; a stream belongs to one thread and
// reuses its key buffer for every term.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/postings/term_info.h"
#include "kestrix/termdict/fst_termdict/term_info_store.h"
#include "kestrix/termdict/term_ordinal.h"
#include "kestrix_common/byte_order.h"
#include "kestrix_fst/automaton.h"
#include "kestrix_fst/error.h"
#include "kestrix_fst/raw/fst.h"
#include "kx/io_error.h"
#include "kx/result.h"

namespace kestrix::termdict::fst_termdict {

class TermMerger;

// The error of damaged transducer bytes, as the dictionary reports it.
inline kx::IoError fst_corrupted(const kestrix_fst::Error& error) {
  return kx::IoError(kx::IoErrorKind::InvalidData, "Fst data is corrupted: " + error.debug());
}

template <kestrix_fst::Automaton A>
class TermStreamer;

// A term ordinal the transducer gives must lie below the term count and
// above the previous ordinal, since keys come in increasing order and
// ordinals are their ranks; so a stream never yields more terms than the
// dictionary holds. Anything else is a damaged transducer, with this error.
[[gnu::cold]] inline kx::IoError misplaced_ordinal(TermOrdinal term_ord,
                                                   std::optional<TermOrdinal> previous,
                                                   uint64_t num_terms) {
  std::string text = "Fst data is corrupted: term ordinal " + std::to_string(term_ord);
  if (previous.has_value()) text += " follows " + std::to_string(*previous);
  text += " in a dictionary of " + std::to_string(num_terms) + " terms";
  return kx::IoError(kx::IoErrorKind::InvalidData, std::move(text));
}

// A stream before it is opened: bounds (none by default) and the automaton.
// Each bound setter replaces the earlier bound on the same side.
template <kestrix_fst::Automaton A>
class TermStreamerBuilder {
 public:
  TermStreamerBuilder(const kestrix_fst::raw::Fst& fst, TermInfoStore store, A automaton)
      : store_(std::move(store)), stream_builder_(fst, std::move(automaton)) {}

  // Keys at or above (ge), above (gt), at or below (le), below (lt) the bytes.
  TermStreamerBuilder& ge(std::span<const uint8_t> key) {
    stream_builder_.ge(key);
    return *this;
  }
  TermStreamerBuilder& gt(std::span<const uint8_t> key) {
    stream_builder_.gt(key);
    return *this;
  }
  TermStreamerBuilder& le(std::span<const uint8_t> key) {
    stream_builder_.le(key);
    return *this;
  }
  TermStreamerBuilder& lt(std::span<const uint8_t> key) {
    stream_builder_.lt(key);
    return *this;
  }
  TermStreamerBuilder& ge(std::string_view key) { return ge(kestrix_common::as_bytes(key)); }
  TermStreamerBuilder& gt(std::string_view key) { return gt(kestrix_common::as_bytes(key)); }
  TermStreamerBuilder& le(std::string_view key) { return le(kestrix_common::as_bytes(key)); }
  TermStreamerBuilder& lt(std::string_view key) { return lt(kestrix_common::as_bytes(key)); }

  // Opens the stream, positioned before the first term at the min bound;
  // damaged transducer bytes on the way to it are an InvalidData error.
  [[nodiscard]] kx::IoResult<TermStreamer<A>> into_stream() const {
    kestrix_fst::raw::StreamWithState<A> stream = stream_builder_.into_stream();
    if (auto status = stream.status(); status.is_err()) {
      return kx::Err(fst_corrupted(status.error()));
    }
    return TermStreamer<A>(store_, std::move(stream));
  }

 private:
  TermInfoStore store_;
  kestrix_fst::raw::StreamBuilder<A> stream_builder_;
};

// Stands before its first term when opened, on a term after each advance()
// that answers true, and past the end after the first false. A false that
// came from damaged bytes (transducer or term infos) leaves the error in
// status(), which a caller checks once the loop is over.
template <kestrix_fst::Automaton A>
class TermStreamer {
 public:
  bool advance() {
    if (error_.has_value()) return false;
    if (!stream_.advance()) {
      if (auto status = stream_.status(); status.is_err()) error_ = fst_corrupted(status.error());
      return false;
    }
    const TermOrdinal term_ord = stream_.value();
    if (term_ord >= store_.num_terms() || (has_term_ && term_ord <= term_ord_)) [[unlikely]] {
      error_ = misplaced_ordinal(term_ord,
                                 has_term_ ? std::optional<TermOrdinal>(term_ord_) : std::nullopt,
                                 store_.num_terms());
      return false;
    }
    if (!TermInfoStore::get_decoded(term_ord, decoded_, term_info_) &&
        !TermInfoStore::get_in_block(term_ord, block_, term_info_) && !read_term_info(term_ord)) {
      return false;
    }
    term_ord_ = term_ord;
    has_term_ = true;
    return true;
  }

  // The current term's key bytes, valid until the next advance().
  std::span<const uint8_t> key() const { return stream_.key(); }
  TermOrdinal term_ord() const { return term_ord_; }
  const TermInfo& value() const { return term_info_; }

  // Whether the stream ended on damaged bytes.
  [[nodiscard]] kx::IoResult<void> status() const {
    if (error_.has_value()) return kx::Err(*error_);
    return {};
  }

  const TermInfoStore& term_info_store() const { return store_; }

 private:
  friend class TermStreamerBuilder<A>;
  friend class TermMerger;

  // The term info of an ordinal outside the decoded block (or damaged
  // there), into term_info_; false with error_ set on damaged bytes. A block
  // entered at its first term, or right after the previous block's last
  // one, is decoded whole: the stream is likely to take most of its terms.
  // Other blocks are read term by term.
  [[gnu::noinline]] bool read_term_info(TermOrdinal term_ord) {
    const uint64_t block_id = term_ord / BLOCK_LEN;
    const bool in_sequence = decoded_.id == block_id ||
                             (block_.id != block_id && (term_ord % BLOCK_LEN == 0 ||
                                                        (has_term_ && term_ord == term_ord_ + 1)));
    kx::IoResult<TermInfo> info =
        in_sequence ? store_.get(term_ord, decoded_) : store_.get(term_ord, block_);
    if (info.is_err()) {
      error_ = std::move(info).error();
      return false;
    }
    term_info_ = info.value();
    return true;
  }

  TermStreamer(TermInfoStore store, kestrix_fst::raw::StreamWithState<A> stream)
      : store_(std::move(store)), stream_(std::move(stream)) {}

  TermInfoStore store_;
  TermInfoStore::Block block_;           // the current block, read term by term
  TermInfoStore::DecodedBlock decoded_;  // or decoded whole
  kestrix_fst::raw::StreamWithState<A> stream_;
  TermOrdinal term_ord_ = 0;
  bool has_term_ = false;
  TermInfo term_info_;
  std::optional<kx::IoError> error_;
};

}  // namespace kestrix::termdict::fst_termdict
