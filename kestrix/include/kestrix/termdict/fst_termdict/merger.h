// The merge of the term streams of several segments: each distinct term of
// their union, in increasing byte order, with the (segment, ordinal) pairs of
// the segments that hold it. The index merger walks the dictionaries of the
// merged segments with it. A merger belongs to one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrix/postings/term_info.h"
#include "kestrix/termdict/fst_termdict/streamer.h"
#include "kestrix/termdict/fst_termdict/term_info_store.h"
#include "kestrix/termdict/term_ordinal.h"
#include "kestrix_fst/automaton.h"
#include "kestrix_fst/raw/ops.h"
#include "kestrix_fst/stream.h"
#include "kx/assert.h"
#include "kx/io_error.h"

namespace kestrix::termdict::fst_termdict {

// A segment's position in the list given to the merger, and the ordinal of
// the current term in that segment's dictionary.
struct SegmentTermOrdinal {
  size_t segment_ord = 0;
  TermOrdinal term_ord = 0;
  bool operator==(const SegmentTermOrdinal&) const = default;
};

class TermMerger {
 public:
  // One stream per segment, in segment order, none advanced yet.
  template <kestrix_fst::Automaton A>
  explicit TermMerger(std::vector<TermStreamer<A>> streams)
      : TermMerger(make_parts(std::move(streams))) {}

  // Moves to the next term of the union; false once every stream is
  // exhausted, or when one of them ended on damaged bytes (see status()).
  bool advance();

  // The current term's key bytes, valid until the next advance().
  std::span<const uint8_t> key() const { return key_; }
  // The segments holding the current term, by increasing segment_ord.
  std::span<const SegmentTermOrdinal> matching_segments() const { return current_; }

  // The term info of an ordinal of one merged segment's dictionary.
  [[nodiscard]] kx::IoResult<TermInfo> term_info(size_t segment_ord, TermOrdinal term_ord) const {
    KX_ASSERT(segment_ord < stores_.size());
    return stores_[segment_ord].get(term_ord);
  }

  // Whether the merge stopped on damaged transducer bytes.
  [[nodiscard]] kx::IoResult<void> status() const {
    if (error_->has_value()) return kx::Err(**error_);
    return {};
  }

 private:
  using ErrorSlot = std::shared_ptr<std::optional<kx::IoError>>;

  // One segment's transducer stream, boxed; damage (in the transducer, or
  // ordinals that do not increase within the term count) ends it and leaves
  // its error in the merger's slot.
  class Source {
   public:
    Source(kestrix_fst::StreamOutput stream, uint64_t num_terms, ErrorSlot error)
        : inner_(std::move(stream)), num_terms_(num_terms), error_(std::move(error)) {}

    bool advance() {
      if (!inner_.advance()) {
        if (!error_->has_value()) {
          if (kx::Result<void, kestrix_fst::raw::Error> status = inner_.status(); status.is_err()) {
            *error_ = fst_corrupted(status.error());
          }
        }
        return false;
      }
      const TermOrdinal term_ord = inner_.value();
      if (term_ord >= num_terms_ || (previous_.has_value() && term_ord <= *previous_))
          [[unlikely]] {
        if (!error_->has_value()) *error_ = misplaced_ordinal(term_ord, previous_, num_terms_);
        return false;
      }
      previous_ = term_ord;
      return true;
    }
    std::span<const uint8_t> key() const { return inner_.key(); }
    uint64_t value() const { return inner_.value(); }

   private:
    kestrix_fst::StreamOutput inner_;
    uint64_t num_terms_;
    std::optional<TermOrdinal> previous_;
    ErrorSlot error_;
  };

  struct Parts {
    std::vector<TermInfoStore> stores;
    ErrorSlot error;
    std::vector<Source> sources;
  };

  template <kestrix_fst::Automaton A>
  static Parts make_parts(std::vector<TermStreamer<A>> streams) {
    Parts parts;
    parts.error = std::make_shared<std::optional<kx::IoError>>();
    parts.stores.reserve(streams.size());
    parts.sources.reserve(streams.size());
    for (TermStreamer<A>& stream : streams) {
      parts.stores.push_back(stream.store_);
      if (stream.error_.has_value() && !parts.error->has_value()) *parts.error = stream.error_;
      parts.sources.emplace_back(kestrix_fst::StreamOutput(std::move(stream.stream_)),
                                 stream.store_.num_terms(), parts.error);
    }
    return parts;
  }

  explicit TermMerger(Parts parts)
      : stores_(std::move(parts.stores)),
        error_(std::move(parts.error)),
        union_(std::move(parts.sources)) {}

  std::vector<TermInfoStore> stores_;  // per segment, for term_info()
  ErrorSlot error_;                    // shared with every Source
  kestrix_fst::raw::StreamUnion<Source> union_;
  std::vector<uint8_t> key_;
  std::vector<SegmentTermOrdinal> current_;
};

}  // namespace kestrix::termdict::fst_termdict
