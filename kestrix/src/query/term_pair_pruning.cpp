// The union of two terms a window at a time. A window runs from the first
// document either term may still hold up to the first end of the two
// blocks that hold their documents from there on, so that one block
// maximum of each term bounds every score in it. A window whose bound
// cannot beat the threshold is passed without decoding a block. In the
// others only the documents that may beat the threshold are read: every
// document of a term whose block maximum beats it alone, and of the other
// term just those the first holds too (alone it scores at most its block
// maximum); when neither maximum beats it alone, the documents both terms
// hold. Inside a window a cursor never moves past its block's last
// document, so that the next block is decoded only when a window needs it.
// The threshold can only rise, which leaves these choices safe for the
// whole window; a window is left early once its bound no longer beats it.
#include <algorithm>
#include <array>

#include "query/term_pair_pruning_impl.h"

namespace kestrix::query {

namespace {

class TermPairPruner {
 public:
  TermPairPruner(TermScorer& first, TermScorer& second, Score threshold, PruningCallback callback)
      : threshold_(threshold), callback_(callback) {
    terms_[0].scorer = &first;
    terms_[1].scorer = &second;
    for (Term& term : terms_) term.low = term.scorer->doc();
  }

  void run() {
    while (true) {
      const DocId from = std::min(terms_[0].low, terms_[1].low);
      if (from == END_OF_DOCS) return;
      // The blocks that bound each term's documents from `from` on: the
      // decoded one of a cursor on its next document (none lies between),
      // else the one the skip entries give for `from`.
      Score bound = -0.0f;
      DocId to = END_OF_DOCS;
      for (Term& term : terms_) {
        term.block_max = 0.0f;
        if (term.low == END_OF_DOCS) continue;
        if (!term.positioned) term.scorer->shallow_seek(from);
        term.block_max = term.scorer->block_max_score();
        bound = bound + term.block_max;
        to = std::min(to, term.scorer->last_doc_in_block());
      }
      bound_ = bound;
      // The tails' blocks end at END_OF_DOCS, which no document reaches.
      if (beats_threshold()) read_window(std::min(to, END_OF_DOCS - 1));
      if (to == END_OF_DOCS) return;
      // Whatever a term left inside the window cannot beat the threshold.
      for (Term& term : terms_) {
        if (term.low <= to) {
          term.low = to + 1;
          term.positioned = false;
        }
      }
    }
  }

 private:
  struct Term {
    TermScorer* scorer = nullptr;
    // Every document the term still holds is at or after low
    // (END_OF_DOCS once it has none); when positioned, the cursor is on
    // that first document, decoded.
    DocId low = END_OF_DOCS;
    bool positioned = true;
    Score block_max = 0.0f;
  };

  // The window's bound still beats the threshold (false for a NaN one,
  // which is never skipped: it is read).
  bool beats_threshold() const { return !(bound_ <= threshold_); }

  // Puts the term's cursor on its first document at or after target, within
  // the window's block.
  static void seek(Term& term, DocId target) {
    if (term.positioned && term.low >= target) return;
    term.low = term.scorer->seek(target);
    term.positioned = true;
  }

  // Moves the term past the document it is on; the block's last document
  // is the window's last, and the next block is left to the next window.
  static void step(Term& term) {
    if (term.scorer->doc() == term.scorer->last_doc_in_block()) {
      term.low = term.low + 1;
      term.positioned = false;
    } else {
      term.low = term.scorer->advance();
    }
  }

  void collect(DocId doc, Score score) {
    if (score > threshold_) threshold_ = callback_(doc, score);  // false for NaN
  }

  // The window up to `to`, below END_OF_DOCS.
  void read_window(DocId to) {
    const DocId from = std::min(terms_[0].low, terms_[1].low);
    std::array<bool, 2> in{};         // holds documents in the window
    std::array<bool, 2> essential{};  // its maximum beats the threshold alone
    for (size_t t = 0; t < 2; ++t) {
      Term& term = terms_[t];
      if (term.low == END_OF_DOCS) continue;
      seek(term, from);
      in[t] = term.low <= to;
      essential[t] = in[t] && !(term.block_max <= threshold_);
    }
    if (essential[0] && essential[1]) {
      read_union(to);
    } else if (essential[0] || essential[1]) {
      read_one(essential[0] ? 0 : 1, to);
    } else if (in[0] && in[1]) {
      read_intersection(to);
    }
  }

  // Every document of either term up to `to`. A sum of two scores is the
  // same in either order, as the union scorer may take them.
  void read_union(DocId to) {
    Term& a = terms_[0];
    Term& b = terms_[1];
    while (beats_threshold()) {
      const DocId doc = std::min(a.low, b.low);
      if (doc > to) return;
      Score score = -0.0f;
      if (a.low == doc) {
        score = score + a.scorer->score();
        step(a);
      }
      if (b.low == doc) {
        score = score + b.scorer->score();
        step(b);
      }
      collect(doc, score);
    }
  }

  // Every document of term e up to `to`, with the other term's score where
  // it holds the document too.
  void read_one(size_t e, DocId to) {
    Term& lead = terms_[e];
    Term& other = terms_[1 - e];
    while (beats_threshold() && lead.low <= to) {
      const DocId doc = lead.low;
      Score score = -0.0f + lead.scorer->score();
      if (other.low != END_OF_DOCS && other.low <= to) {
        seek(other, doc);
        if (other.low == doc) score = score + other.scorer->score();
      }
      collect(doc, score);
      step(lead);
    }
  }

  // The documents both terms hold up to `to`.
  void read_intersection(DocId to) {
    Term& a = terms_[0];
    Term& b = terms_[1];
    while (beats_threshold() && a.low <= to && b.low <= to) {
      if (a.low < b.low) {
        seek(a, b.low);
      } else if (b.low < a.low) {
        seek(b, a.low);
      } else {
        const DocId doc = a.low;
        collect(doc, (-0.0f + a.scorer->score()) + b.scorer->score());
        step(a);
        step(b);
      }
    }
  }

  std::array<Term, 2> terms_;
  Score threshold_;
  PruningCallback callback_;
  Score bound_ = 0.0f;  // of the window being read
};

}  // namespace

void term_pair_block_max_pruning(TermScorer& first, TermScorer& second, Score threshold,
                                 PruningCallback callback) {
  TermPairPruner(first, second, threshold, callback).run();
}

}  // namespace kestrix::query
