/*
 * Finds and scores the documents of one segment that hold a phrase. Scoring and sloppy matching go
 * through phrase_scorer, which opens positional postings for every term and hands them to a
 * PhraseScorer; exact counting uses an ExactPhraseMatcher without any scores. A term that the
 * segment lacks ends either path with an empty optional, which the callers turn into no matches
 * instead of an error. Postings are read while the walk goes on, so the counting and collecting
 * methods ask for the status once the walk is over and before they report success.
 */
#include "kestrix/query/phrase_weight.h"

#include <algorithm>
#include <iterator>

#include "kestrix/index/inverted_index_reader.h"
#include "kestrix/query/empty_scorer.h"
#include "kestrix/schema/index_record_option.h"
#include "kx/assert.h"

namespace kestrix::query {

namespace {

// Without scoring, or for a field that stores no fieldnorms, a constant reader stands in and gives
// each document the norm 1, so callers need no second path.
KestrixResult<fieldnorm::FieldNormReader> norms_for(const index::SegmentReader& reader,
                                                    schema::Field field, bool scoring) {
  if (scoring && reader.schema().get_field_entry(field).has_fieldnorms()) {
    return reader.fieldnorm_reader(field);
  }
  return fieldnorm::FieldNormReader::constant(reader.max_doc(), 1);
}

}  // namespace

// Opened on the first call and kept. The rarest term's postings are read with frequencies but
// without positions, since a bound on the score needs none. A failed read leaves bound_ empty, so
// a later call tries again. The pointer leads into this object and is good only as long as the
// object stays in place.
KestrixResult<TermScorer*> PhraseCandidates::bound() {
  if (!bound_.has_value()) {
    KX_TRY(postings::SegmentPostings postings,
           inverted_->read_postings_from_terminfo(rarest_, schema::IndexRecordOption::WithFreqs));
    bound_.emplace(std::move(postings), norms, weight, average_fieldnorm_);
  }
  return &*bound_;
}

// A bound that was not opened has read nothing and so has nothing to report; asking for the status
// does not open it.
kx::IoResult<void> PhraseCandidates::bound_status() const {
  if (!bound_.has_value()) return {};
  return bound_->status();
}

// Uses the term infos the weight already holds for this segment and asks the dictionary only when
// there are none. The segment is recognised by the address of its inverted index reader, so an
// entry helps only when the same reader object comes back.
KestrixResult<std::optional<postings::TermInfo>> PhraseWeight::term_info_in(
    const index::InvertedIndexReader& inverted_index, size_t t) const {
  for (const PhraseSegmentTerms& entry : segment_terms_) {
    // term_infos runs parallel to phrase_terms_, so t must be an index into both.
    if (entry.inverted_index.get() == &inverted_index) return entry.term_infos[t];
  }
  return inverted_index.get_term_info(phrase_terms_[t].second);
}

// Prepares an exact matcher together with what bound() needs later: the rarest term's info, the
// norms and the average fieldnorm. The weight must have been built with scoring. Slop is not
// looked at, so the result describes the exact phrase.
KestrixResult<std::optional<PhraseCandidates>> PhraseWeight::phrase_candidates(
    const index::SegmentReader& reader) const {
  KX_ASSERT(similarity_weight_.has_value());
  const schema::Field field = phrase_terms_.front().second.field();
  KX_TRY(fieldnorm::FieldNormReader norms, norms_for(reader, field, true));
  KX_TRY(std::shared_ptr<const index::InvertedIndexReader> inverted_index,
         reader.inverted_index(field));
  // One dictionary lookup per term serves the phrase's postings and the
  // rarest term's bound.
  std::vector<std::pair<size_t, postings::SegmentPostings>> term_postings;
  term_postings.reserve(phrase_terms_.size());
  postings::TermInfo rarest_info;
  for (size_t t = 0; t < phrase_terms_.size(); ++t) {
    const size_t offset = phrase_terms_[t].first;
    KX_TRY(std::optional<postings::TermInfo> term_info, term_info_in(*inverted_index, t));
    if (!term_info.has_value()) return std::optional<PhraseCandidates>();
    KX_TRY(postings::SegmentPostings postings,
           inverted_index->read_postings_from_terminfo(
               *term_info, schema::IndexRecordOption::WithFreqsAndPositions));
    // The empty() test keeps the unset rarest_info out of the comparison for the first term. On a
    // tie the earlier term stays: with document frequencies 50, 7 and 7 the second term is kept.
    if (term_postings.empty() || term_info->doc_freq < rarest_info.doc_freq) {
      rarest_info = *term_info;
    }
    // The offset comes from the phrase term and not from t, so gaps between the terms reach the
    // matcher unchanged.
    term_postings.emplace_back(offset, std::move(postings));
  }
  // The average the postings serializer chose the blocks' best pairs with.
  const Score segment_average_fieldnorm =
      static_cast<Score>(inverted_index->total_num_tokens()) / static_cast<Score>(norms.num_docs());
  // The average had to be computed before this point, because inverted_index and norms are moved
  // from here.
  return std::optional<PhraseCandidates>(
      std::in_place, ExactPhraseMatcher(std::move(term_postings)), *similarity_weight_,
      std::move(inverted_index), rarest_info, std::move(norms), segment_average_fieldnorm);
}

// Takes any slop and also works with scoring off, when the similarity weight stays empty and the
// norms are constant. The boost goes into a local weight, so one PhraseWeight can serve scorers of
// different boosts.
KestrixResult<std::optional<PhraseScorer>> PhraseWeight::phrase_scorer(
    const index::SegmentReader& reader, Score boost) const {
  std::optional<Bm25Weight> similarity_weight;
  if (similarity_weight_.has_value())
    similarity_weight.emplace(similarity_weight_->boost_by(boost));
  const schema::Field field = phrase_terms_.front().second.field();
  // An optional lets either branch below construct the reader in place.
  std::optional<fieldnorm::FieldNormReader> fieldnorm_reader;
  if (similarity_weight.has_value() && reader.schema().get_field_entry(field).has_fieldnorms()) {
    KX_TRY(fieldnorm::FieldNormReader norms, reader.fieldnorm_reader(field));
    fieldnorm_reader.emplace(std::move(norms));
  } else {
    fieldnorm_reader.emplace(fieldnorm::FieldNormReader::constant(reader.max_doc(), 1));
  }
  KX_TRY(std::shared_ptr<const index::InvertedIndexReader> inverted_index,
         reader.inverted_index(field));
  KX_TRY(auto postings, term_postings(*inverted_index));
  if (!postings.has_value()) return std::optional<PhraseScorer>();
  return std::optional<PhraseScorer>(std::in_place, std::move(*postings),
                                     std::move(similarity_weight), std::move(*fieldnorm_reader),
                                     slop_);
}

// Opens the postings in the order of phrase_terms_. The first term missing from the segment drops
// those opened so far, since a document can hold the phrase only if it holds every term.
KestrixResult<std::optional<std::vector<std::pair<size_t, postings::SegmentPostings>>>>
PhraseWeight::term_postings(const index::InvertedIndexReader& inverted_index) const {
  using TermPostings = std::vector<std::pair<size_t, postings::SegmentPostings>>;
  TermPostings term_postings;
  term_postings.reserve(phrase_terms_.size());
  for (size_t t = 0; t < phrase_terms_.size(); ++t) {
    KX_TRY(std::optional<postings::TermInfo> term_info, term_info_in(inverted_index, t));
    if (!term_info.has_value()) return std::optional<TermPostings>();
    KX_TRY(postings::SegmentPostings postings,
           inverted_index.read_postings_from_terminfo(
               *term_info, schema::IndexRecordOption::WithFreqsAndPositions));
    term_postings.emplace_back(phrase_terms_[t].first, std::move(postings));
  }
  return std::optional<TermPostings>(std::move(term_postings));
}

KestrixResult<std::optional<ExactPhraseMatcher>> PhraseWeight::exact_matcher(
    const index::SegmentReader& reader) const {
  // The matcher is given no slop, so a sloppy phrase would be matched as an exact one and lose
  // documents.
  KX_ASSERT(slop_ == 0);
  KX_TRY(std::shared_ptr<const index::InvertedIndexReader> inverted_index,
         reader.inverted_index(phrase_terms_.front().second.field()));
  KX_TRY(auto postings, term_postings(*inverted_index));
  if (!postings.has_value()) return std::optional<ExactPhraseMatcher>();
  return std::optional<ExactPhraseMatcher>(std::in_place, std::move(*postings));
}

KestrixResult<std::unique_ptr<Scorer>> PhraseWeight::scorer(const index::SegmentReader& reader,
                                                            Score boost) const {
  KX_TRY(std::optional<PhraseScorer> scorer, phrase_scorer(reader, boost));
  // A missing term still gives a scorer, one without documents, so a successful result is not
  // null.
  if (!scorer.has_value()) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  return std::unique_ptr<Scorer>(std::make_unique<PhraseScorer>(std::move(*scorer)));
}

KestrixResult<Explanation> PhraseWeight::explain(const index::SegmentReader& reader,
                                                 DocId doc) const {
  KX_TRY(std::optional<PhraseScorer> scorer, phrase_scorer(reader, 1.0f));
  if (!scorer.has_value()) return kx::Err(does_not_match(doc));
  // seek only moves forward, so a document before the first match is refused without it. With a
  // first match at 7, document 3 stops at the comparison; document 9 is sought and refused if seek
  // lands on 12.
  if (doc < scorer->doc() || scorer->seek(doc) != doc) {
    // seek may miss because a read failed, and that error must come before the claim that the
    // document does not match.
    KX_TRY(scorer->status());
    return kx::Err(does_not_match(doc));
  }
  Explanation explanation("Phrase Scorer", scorer->score());
  if (scorer->similarity_weight().has_value()) {
    explanation.add_detail(
        scorer->similarity_weight()->explain(scorer->fieldnorm_id(), scorer->phrase_count()));
  }
  return explanation;
}

KestrixResult<uint32_t> PhraseWeight::count(const index::SegmentReader& reader) const {
  // An exact phrase needs no scorer: it is counted as a union of one phrase. A sloppy one has to
  // go through the scorer below.
  if (slop_ == 0) {
    const PhraseWeight* const self[] = {this};
    return count_exact_phrase_union(self, reader);
  }
  KX_TRY(std::optional<PhraseScorer> scorer, phrase_scorer(reader, 1.0f));
  if (!scorer.has_value()) return uint32_t{0};
  const uint32_t n = count_alive(*scorer, reader);
  // A failed read can end the walk early and leave n too small, so n is returned only after this
  // check.
  KX_TRY(scorer->status());
  return n;
}

KestrixResult<void> PhraseWeight::for_each(const index::SegmentReader& reader,
                                           ScoredDocCallback callback) const {
  KX_TRY(std::optional<PhraseScorer> scorer, phrase_scorer(reader, 1.0f));
  if (!scorer.has_value()) return {};
  for_each_scorer(*scorer, callback);
  // Documents seen before a failure have already reached the callback; the error comes after them.
  KX_TRY(scorer->status());
  return {};
}

KestrixResult<void> PhraseWeight::for_each_no_score(const index::SegmentReader& reader,
                                                    DocBlockCallback callback) const {
  KX_TRY(std::optional<PhraseScorer> scorer, phrase_scorer(reader, 1.0f));
  if (!scorer.has_value()) {
    // The empty scorer runs through the same buffered loop as a real one, where for_each simply
    // returns.
    EmptyScorer empty;
    for_each_docset_buffered(empty, callback);
    return {};
  }
  for_each_docset_buffered(*scorer, callback);
  KX_TRY(scorer->status());
  return {};
}

KestrixResult<void> PhraseWeight::for_each_pruning(Score threshold,
                                                   const index::SegmentReader& reader,
                                                   PruningCallback callback) const {
  if (is_prunable()) {
    // The pruning routine takes a list of phrases, so a single one passes itself as a list of one,
    // which has to live only for the call.
    const PhraseWeight* const self[] = {this};
    return phrase_block_max_pruning(self, false, reader, threshold, callback);
  }
  KX_TRY(std::optional<PhraseScorer> scorer, phrase_scorer(reader, 1.0f));
  if (!scorer.has_value()) return {};
  for_each_pruning_scorer(*scorer, threshold, callback);
  KX_TRY(scorer->status());
  return {};
}

namespace {

// Calls found(doc) for each alive match of the matcher, ascending.
template <class Found>
void for_each_alive_match(ExactPhraseMatcher& matcher, const index::SegmentReader& reader,
                          Found&& found) {
  // A segment without a bitset has no deletions, so each match counts as alive.
  const std::optional<fastfield::AliveBitSet>& alive = reader.alive_bitset();
  // Matches come in batches, and match_doc(i) refers to the current one. A batch of zero ends the
  // loop, after a failed read too, which is why the caller checks the matcher's status.
  for (size_t n; (n = matcher.next_matches(false)) > 0;) {
    for (size_t i = 0; i < n; ++i) {
      const DocId doc = matcher.match_doc(i);
      if (!alive.has_value() || alive->is_alive(doc)) found(doc);
    }
  }
}

}  // namespace

// Counts the alive documents that match at least one phrase, each once. Phrases matching {1, 4}
// and {4, 9} merge to {1, 4, 9}, which gives 3 and not 4.
KestrixResult<uint32_t> count_exact_phrase_union(std::span<const PhraseWeight* const> weights,
                                                 const index::SegmentReader& reader) {
  // One phrase is counted as it is matched; several keep their matches,
  // sorted, and merge them.
  uint32_t count = 0;
  std::vector<DocId> matched;
  std::vector<DocId> phrase_docs;
  std::vector<DocId> merged;
  for (const PhraseWeight* weight : weights) {
    KX_TRY(std::optional<ExactPhraseMatcher> matcher, weight->exact_matcher(reader));
    // A phrase with a term the segment lacks adds nothing, but the other phrases still count.
    if (!matcher.has_value()) continue;
    if (weights.size() == 1) {
      for_each_alive_match(*matcher, reader, [&](DocId) { ++count; });
    } else {
      phrase_docs.clear();
      for_each_alive_match(*matcher, reader, [&](DocId doc) { phrase_docs.push_back(doc); });
      merged.clear();
      // set_union needs both inputs sorted, which the ascending matches and the earlier merges
      // ensure. Its output must not overlap the inputs, hence the third vector.
      std::set_union(matched.begin(), matched.end(), phrase_docs.begin(), phrase_docs.end(),
                     std::back_inserter(merged));
      // Swapping keeps both buffers' memory for the next phrase.
      matched.swap(merged);
      count = static_cast<uint32_t>(matched.size());
    }
    KX_TRY(matcher->status());
  }
  return count;
}

}  // namespace kestrix::query
