// PhraseScorer: the documents of one segment that hold a phrase. The terms'
// postings are intersected, rarest first; on each common document their
// positions are read, each shifted by the term's distance to the phrase's
// last term so that one occurrence of the phrase lands on one position, and
// matched as sorted lists. The number of occurrences, the phrase count, is
// the BM25 term frequency. The position lists are allocated once and reused
// for every document. One thread; built per segment and operation.
//
// Sloppy phrases carry, with every position of the partial match, the slack
// spent so far (32 bits: a slop of any size is honoured, no value wraps);
// the carried list is kept sorted by position, an equal position keeping
// the smaller slack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/fieldnorm/reader.h"
#include "kestrix/postings/segment_postings.h"
#include "kestrix/query/bm25.h"
#include "kestrix/query/doc_set.h"
#include "kestrix/query/intersection.h"
#include "kestrix/query/scorer.h"
#include "kx/io_error.h"

namespace kestrix::query {

// One phrase term's postings, its positions read plus offset (the largest
// offset in the phrase minus the term's).
class PostingsWithOffset final : public DocSet {
 public:
  PostingsWithOffset(postings::SegmentPostings postings, uint32_t offset)
      : postings_(std::move(postings)), offset_(offset) {}

  DocId advance() override { return postings_.advance(); }
  DocId seek(DocId target) override { return postings_.seek(target); }
  DocId doc() const override { return postings_.doc(); }
  uint32_t size_hint() const override { return postings_.size_hint(); }

  // Replaces output with the current document's positions plus the offset,
  // ascending.
  void positions(std::vector<uint32_t>& output) {
    output.clear();
    postings_.append_positions_with_offset(offset_, output);
  }
  // The same positions at the front of buffer (grown when too small, never
  // shrunk); returns how many.
  size_t positions_into(std::vector<uint32_t>& buffer) {
    return postings_.positions_into(offset_, buffer);
  }
  void prefetch_positions() { postings_.prefetch_positions(); }
  // The current document's place in the position stream, its bytes
  // prefetched, for positions_at_into once the cursor has moved on.
  std::optional<uint64_t> positions_start_prefetched() {
    return postings_.positions_start_prefetched();
  }
  size_t positions_at_into(uint64_t start, uint32_t freq, std::vector<uint32_t>& buffer) {
    return postings_.positions_at_into(start, freq, offset_, buffer);
  }
  uint32_t offset() const { return offset_; }
  uint32_t term_freq() const { return postings_.term_freq(); }
  kx::IoResult<void> status() const override { return postings_.status(); }

 private:
  postings::SegmentPostings postings_;
  uint32_t offset_;
};

class PhraseScorer final : public Scorer {
 public:
  using TermIntersection = Intersection<PostingsWithOffset, PostingsWithOffset>;

  // term_postings: each term's offset in the phrase and its postings read
  // with positions, in phrase order, at least two (fewer stops the program).
  // The weight is already boosted; none scores every match 1.0 and skips
  // the phrase count where a single occurrence settles the match. Stands on
  // the first document holding the phrase.
  PhraseScorer(std::vector<std::pair<size_t, postings::SegmentPostings>> term_postings,
               std::optional<Bm25Weight> similarity_weight,
               fieldnorm::FieldNormReader fieldnorm_reader, uint32_t slop);

  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override { return ahead_ ? doc_ : intersection_.doc(); }
  // The rarest term's document frequency.
  uint32_t size_hint() const override { return intersection_.size_hint(); }
  Score score() override;

  // The occurrences of the phrase in the current document, found when
  // scoring (0 before the first match).
  uint32_t phrase_count() const { return phrase_count_; }
  uint8_t fieldnorm_id() const { return fieldnorm_reader_.fieldnorm_id(doc()); }
  const std::optional<Bm25Weight>& similarity_weight() const { return similarity_weight_; }

  // Whether a cursor ended on damaged postings or positions, asked once the
  // scorer has ended.
  kx::IoResult<void> status() const override;

 private:
  // Whether the phrase occurs in the current document; sets the phrase
  // count when scoring.
  bool phrase_match();
  // phrase_match for an exact phrase.
  bool exact_match();
  // The matching of exact_match over the terms' frequencies freq(t) and
  // positions read(t, buffer) (into the buffer, their number returned).
  template <class Freq, class Read>
  bool exact_match_with(Freq&& freq, Read&& read);
  // Where a candidate's positions start in each term's stream.
  struct PositionsAt {
    uint64_t start = 0;
    uint32_t freq = 0;
    bool present = false;  // else the term has none to read in it
  };
  // Candidates looked at ahead of the current document, at most.
  static constexpr size_t LOOK_AHEAD = 4;
  // Moves the intersection on to fill the candidates ahead, taking each
  // one's positions' starts and prefetching them.
  void fill_ahead();
  // Makes the first candidate captured ahead the current document: its
  // slot.
  size_t take_ahead();
  // The exact match of the candidate captured in slot.
  bool exact_match_captured(size_t slot) {
    return exact_match_at(ring_.data() + slot * num_terms_);
  }
  // The exact match of a candidate whose positions start at at[t] for each
  // term t.
  bool exact_match_at(const PositionsAt* at);
  // Where the current candidate's positions start in each term's stream
  // into at, their bytes prefetched.
  void capture(PositionsAt* at);
  PostingsWithOffset& term(size_t t) {
    if (t == 0) return intersection_.left();
    if (t == 1) return intersection_.right();
    return intersection_.others()[t - 2];
  }
  // The positions of the t-th term in intersection order into output.
  void read_positions(size_t t, std::vector<uint32_t>& output);
  // The carrying step over the left positions (with their slacks) and the
  // right positions: the number of matches; with update, the left lists
  // become the positions reached with their slacks.
  uint32_t carry(bool update, bool stop_at_first);

  TermIntersection intersection_;
  size_t num_terms_;
  std::vector<uint32_t> left_positions_;
  std::vector<uint32_t> right_positions_;
  // One per left position; empty means 0 for every one.
  std::vector<uint32_t> left_slops_;
  std::vector<std::pair<uint32_t, uint32_t>> work_;  // (position, slack)
  // Exact phrases: position buffers used up to a length kept aside, and
  // the terms in the order they are matched in a document.
  std::vector<uint32_t> exact_left_;
  std::vector<uint32_t> exact_right_;
  std::vector<size_t> match_order_;
  std::vector<uint32_t> match_freqs_;  // their frequencies in the document
  uint32_t phrase_count_ = 0;
  // An exact phrase's advance looks a few candidates ahead, so that their
  // positions arrive from memory while the current one is matched: with
  // ahead_, doc_ is the current document, and the intersection stands on
  // the last of the num_ahead_ candidates captured after it, in ring slots
  // from first_ahead_ on (LOOK_AHEAD + 1 slots: the current one stays
  // while the others are filled), or has ended (exhausted_).
  bool ahead_ = false;
  bool exhausted_ = false;
  DocId doc_ = 0;
  size_t current_slot_ = 0;  // doc_'s
  size_t first_ahead_ = 0;
  size_t num_ahead_ = 0;
  std::vector<DocId> ring_docs_;
  std::vector<PositionsAt> ring_;  // num_terms_ per slot
  fieldnorm::FieldNormReader fieldnorm_reader_;
  std::optional<Bm25Weight> similarity_weight_;
  uint32_t slop_;
};

}  // namespace kestrix::query
