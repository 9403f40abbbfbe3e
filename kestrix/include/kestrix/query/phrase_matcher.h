// ExactPhraseMatcher: the documents of one segment that hold an exact
// phrase, found a batch of candidates at a time, for counts and top hits:
// the same matches and phrase counts as PhraseScorer's exact matching,
// without its document-at-a-time steps. One thread; built per segment and
// operation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/postings/segment_postings.h"
#include "kx/io_error.h"

namespace kestrix::query {

class ExactPhraseMatcher {
 public:
  // The candidates a count looks at together: their positions are fetched
  // from memory while the next ones are found.
  static constexpr size_t BATCH = 32;
  // The most candidates a batch holds: one block of the rarest term's.
  static constexpr size_t MAX_CANDIDATES = postings::COMPRESSION_BLOCK_SIZE;

  // term_postings: each term's offset in the phrase and its postings read
  // with positions, in phrase order, at least two (fewer stops the
  // program).
  explicit ExactPhraseMatcher(
      std::vector<std::pair<size_t, postings::SegmentPostings>> term_postings);

  // Finds the next matches, at most BATCH, ascending after the ones found
  // before; 0 once the segment is passed (or a cursor met damage, which
  // status() then tells). With counting, phrase_count(i) is the i-th
  // match's number of occurrences, else 1.
  size_t next_matches(bool counting);
  DocId match_doc(size_t i) const { return batch_->docs[i]; }
  uint32_t phrase_count(size_t i) const { return batch_->counts[i]; }

  // Candidates, for top hits: the documents the two rarest terms share,
  // matched one by one. No candidate lies before lead_doc(), the rarest
  // term's next document (END_OF_DOCS once it has ended), nor after the
  // last document of the rarest term's block holding it,
  // lead_block_last_doc(), until the rarest term moves past it.
  DocId lead_doc() const { return steppers_[0].block->doc(steppers_[0].i); }
  DocId lead_block_last_doc() const {
    return steppers_[0].block->skip_reader().last_doc_in_block();
  }
  // Moves the rarest term to its first document at or after target,
  // passing the blocks before it unread; the candidates taken are dropped.
  void skip_to(DocId target);
  // The candidates from lead_doc() up to `until`, in the rarest term's
  // current block, the rarest term moved past them; their number (0 when
  // none is left there). Replaces the candidates taken before. Only the
  // documents the filter keeps are candidates: filter.lead(doc, freq) is
  // asked with the rarest term's frequency before the other term is
  // sought, filter.pair(doc, freq) with the smaller of the two after.
  // (The templates are in query/phrase_matcher_impl.h.)
  template <class Filter>
  size_t fill_candidates(DocId until, Filter&& filter);
  // The filter that keeps every document.
  struct KeepAll {
    bool lead(DocId, uint32_t) const { return true; }
    bool pair(DocId, uint32_t) const { return true; }
  };
  DocId candidate_doc(size_t i) const { return batch_->docs[i]; }
  // The smaller of the two rarest terms' frequencies in the candidate: no
  // phrase occurs more often in it.
  uint32_t candidate_min_freq(size_t i) const {
    return std::min(batch_->at[0][i].freq, batch_->at[1][i].freq);
  }
  // The phrase count of candidate i, 0 when the phrase is not there.
  // Candidates are matched in ascending order, each at most once, and the
  // ones skipped are never asked again. With three terms or more, worth is
  // called with the occurrences of the two rarest terms in place, a bound
  // of the phrase count, and a false answer gives up (0).
  template <class Worth>
  uint32_t match_candidate(size_t i, Worth&& worth);

  // Whether a cursor ended on damaged postings or positions, asked once
  // the matcher is done.
  [[nodiscard]] kx::IoResult<void> status() const;

 private:
  struct Term {
    postings::SegmentPostings postings;
    uint32_t offset;  // the largest offset in the phrase minus the term's
  };
  // Where a candidate's positions start in a term's stream, and how many
  // there are; start is NO_POSITIONS when there are none to read.
  struct At {
    uint64_t start;
    uint32_t freq;
  };
  // One of the two rarest terms, stepped a block at a time: its index in
  // the loaded block, and the frequencies summed over the block's first
  // documents, which tell where a document's positions start. The rarest
  // term, most of whose documents are candidates, sums a packed block once
  // into prefix (prefix[i] the sum before document i) where no sum can
  // pass 32 bits; the other sums on from its last candidate.
  struct Stepper {
    postings::BlockSegmentPostings* block;  // of the term's postings
    size_t i = 0;
    uint32_t summed_decode = UINT32_MAX;  // the block decode the sum is of
    size_t summed_docs = 0;
    uint64_t summed_freqs = 0;
    uint32_t* prefix = nullptr;  // the rarest term's, in the batch
    bool prefixed = false;       // prefix holds the decoded block's sums
  };
  // Sums the block's frequencies into prefix: prefix[0] = 0, prefix[i + 1]
  // = prefix[i] + freqs[i], modulo 2^32.
  static void sum_block_freqs(const postings::BlockSegmentPostings& block, uint32_t* prefix);
  // Where the positions of the stepper's current document start.
  static uint64_t positions_start(Stepper& stepper);
  // Moves the stepper to its first document at or after target (its
  // block's skip entry first, when the target lies past the block).
  static DocId seek(Stepper& stepper, DocId target);

  // Moves a term other than the two rarest to its first document at or
  // after target: such a term is sought for few documents, often many
  // blocks apart, so its skip entries are passed in one tight loop.
  static DocId seek_other(postings::SegmentPostings& postings, DocId target);

  // Intersects the two rarest terms' postings into the batch, at most max
  // candidates up to until that the filter keeps: with where their
  // positions start in each term, prefetched when asked (candidates that
  // follow each other read their positions in order, which the hardware
  // fetches ahead by itself; a filter that skips makes jumps).
  template <class Filter>
  size_t fill(DocId until, size_t max, bool prefetch, Filter&& filter);
  // Keeps the candidates where the two rarest terms stand in place.
  void match_first_two(bool counting);
  // Keeps the matches so far that term t holds in place too; the last term
  // sets the phrase counts.
  void confirm(size_t t, bool counting);
  // The two rarest terms' positions of candidate i in place, written over
  // left_ or right_: their number, *list pointing at them.
  size_t first_two_in_place(size_t i, uint32_t** list);
  // Term t's positions in the current candidate, as far as the list of
  // len positions in place so far: the positions left in place (written
  // over list), or with last their number (counting) or 1 for any.
  size_t narrow(size_t t, DocId doc, uint32_t* list, size_t len, bool last, bool counting);
  // The term's positions at `at`, plus its offset, into the buffer; their
  // number.
  size_t read(size_t t, const At& at, std::vector<uint32_t>& buffer);
  // The number of positions both lists hold (with counting) or whether
  // they share one (1 or 0).
  static uint32_t common(const uint32_t* a, size_t na, const uint32_t* b, size_t nb, bool counting);
  // common() of the two rarest terms' positions just read into left_ and
  // right_.
  uint32_t common_of_first_two(size_t n_first, size_t n_second, bool counting);

  std::vector<Term> terms_;  // ascending document frequency, stable
  // The two rarest terms' steppers; the others are sought as cursors.
  std::array<Stepper, 2> steppers_;
  bool has_positions_ = true;  // else no document holds the phrase
  size_t size_ = 0;            // candidates, then matches, in the batch
  // The batch, apart, so that the matcher moves cheaply; left unset until
  // written (a matcher is built for every segment).
  struct Batch {
    std::array<DocId, MAX_CANDIDATES> docs;
    std::array<std::array<At, MAX_CANDIDATES>, 2> at;  // the two rarest terms'
    std::array<uint32_t, MAX_CANDIDATES> counts;
    // Three terms or more, counting: the positions where every term
    // matched so far stands in place, pool_len[i] of them from
    // pool_start[i] in pool_; the other term's At in turn.
    std::array<size_t, MAX_CANDIDATES> pool_start;
    std::array<size_t, MAX_CANDIDATES> pool_len;
    std::array<At, MAX_CANDIDATES> other_at;
    alignas(16) std::array<uint32_t, postings::COMPRESSION_BLOCK_SIZE + 4> lead_prefix;
  };
  std::unique_ptr<Batch> batch_ = std::make_unique_for_overwrite<Batch>();
  std::vector<uint32_t> pool_;
  // Never shorter than four values, which small lists are compared by.
  std::vector<uint32_t> left_ = std::vector<uint32_t>(4);
  std::vector<uint32_t> right_ = std::vector<uint32_t>(4);
  std::vector<uint32_t> third_;
};

}  // namespace kestrix::query
