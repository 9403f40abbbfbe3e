// The term weight's operations, each over a TermScorer built for the call.
// The loops take the scorer by its concrete (final) type, so advance, seek,
// score and the buffer fill compile to direct calls. Damaged postings end a
// cursor quietly; every loop asks the cursor's status once it has ended and
// returns the error.
//
// Block-max pruning: before decoding a block, its bound (block_max_score)
// is compared with the threshold; while it is strictly lower, a shallow
// seek moves to the next block without decoding anything. A block worth
// reading is decoded by seek and scanned to its last document; the loop
// then moves on by a shallow seek again, so the next block is decoded only
// if its bound passes.
#include "kestrix/query/term_weight.h"

#include <array>

#include "kestrix/fieldnorm/reader.h"
#include "kestrix/index/inverted_index_reader.h"

namespace kestrix::query {

namespace {

KestrixResult<void> postings_status(const TermScorer& scorer) {
  KX_TRY(scorer.status());
  return {};
}

// The default fill_buffer, on the concrete scorer.
size_t fill_buffer(TermScorer& scorer, std::span<DocId, DOC_BLOCK_LEN> buffer) {
  if (scorer.doc() == END_OF_DOCS) return 0;
  for (size_t i = 0; i < DOC_BLOCK_LEN; ++i) {
    buffer[i] = scorer.doc();
    if (scorer.advance() == END_OF_DOCS) return i + 1;
  }
  return DOC_BLOCK_LEN;
}

}  // namespace

void for_each_pruning_term_scorer(TermScorer& scorer, Score threshold, PruningCallback callback) {
  DocId doc = scorer.doc();
  while (true) {
    // A NaN bound never compares below the threshold, so it never skips.
    while (scorer.block_max_score() < threshold) {
      const DocId last = scorer.last_doc_in_block();
      if (last == END_OF_DOCS) return;
      doc = last + 1;
      scorer.shallow_seek(doc);
    }
    doc = scorer.seek(doc);
    if (doc == END_OF_DOCS) return;
    while (true) {
      const Score score = scorer.score();
      if (score > threshold) threshold = callback(doc, score);  // false for NaN
      if (doc == scorer.last_doc_in_block()) break;
      doc = scorer.advance();
      if (doc == END_OF_DOCS) return;
    }
    doc = doc + 1;
    scorer.shallow_seek(doc);
  }
}

KestrixResult<std::optional<postings::TermInfo>> TermWeight::term_info_in(
    const std::shared_ptr<const index::InvertedIndexReader>& inverted_index) const {
  for (const SegmentTermInfo& entry : segment_terms_) {
    if (entry.inverted_index == inverted_index) return entry.term_info;
  }
  return inverted_index->get_term_info(term_);
}

const SegmentTermInfo* TermWeight::entry_of(const index::SegmentReader& reader) const {
  for (const SegmentTermInfo& entry : segment_terms_) {
    if (entry.segment == &reader) return &entry;
  }
  return nullptr;
}

KestrixResult<uint32_t> TermWeight::doc_freq(const index::SegmentReader& reader) const {
  if (const SegmentTermInfo* entry = entry_of(reader)) {
    return entry->term_info.has_value() ? entry->term_info->doc_freq : 0;
  }
  KX_TRY(std::shared_ptr<const index::InvertedIndexReader> inverted_index,
         reader.inverted_index(term_.field()));
  KX_TRY(std::optional<postings::TermInfo> term_info, term_info_in(inverted_index));
  return term_info.has_value() ? term_info->doc_freq : 0;
}

// The scorer's parts are found first; place(args...) then constructs it
// where it is to live and gives it back. Postings without positions are
// opened in place, into the placed scorer's empty cursor: the cursor (its
// decoded block is large) is never moved. On an error the placed scorer,
// if any, has no document.
template <class Place>
KestrixResult<void> TermWeight::open_scorer(const index::SegmentReader& reader, Score boost,
                                            Place&& place) const {
  const schema::Field field = term_.field();
  // The entry kept for this segment holds the field's reader it came from,
  // the one the segment gives for the field.
  const SegmentTermInfo* entry = entry_of(reader);
  std::shared_ptr<const index::InvertedIndexReader> opened;
  if (entry == nullptr) {
    KX_TRY(opened, reader.inverted_index(field));
  }
  const index::InvertedIndexReader& inverted_index =
      entry != nullptr ? *entry->inverted_index : *opened;
  std::optional<fieldnorm::FieldNormReader> fieldnorm_reader;
  if (scoring_enabled_ && reader.schema().get_field_entry(field).has_fieldnorms()) {
    KX_TRY(fieldnorm::FieldNormReader norms, reader.fieldnorm_reader(field));
    fieldnorm_reader.emplace(std::move(norms));
  } else {
    fieldnorm_reader.emplace(fieldnorm::FieldNormReader::constant(reader.max_doc(), 1));
  }
  std::optional<postings::TermInfo> term_info;
  if (entry != nullptr) {
    term_info = entry->term_info;
  } else {
    KX_TRY(term_info, term_info_in(opened));
  }
  // The average the postings serializer chose the blocks' best pairs with:
  // the field's tokens over the segment's documents, in the same float steps.
  const Score segment_average_fieldnorm = static_cast<Score>(inverted_index.total_num_tokens()) /
                                          static_cast<Score>(fieldnorm_reader->num_docs());
  if (!term_info.has_value()) {
    place(TermScorer::EmptyPostings{}, std::move(*fieldnorm_reader),
          similarity_weight_.boost_by(boost), segment_average_fieldnorm);
    return {};
  }
  if (!schema::has_positions(
          schema::downgrade(index_record_option_, inverted_index.record_option()))) {
    TermScorer& scorer = place(TermScorer::EmptyPostings{}, std::move(*fieldnorm_reader),
                               similarity_weight_.boost_by(boost), segment_average_fieldnorm);
    return inverted_index.reopen_block_postings(scorer.postings_mut().block_cursor_mut(),
                                                *term_info, index_record_option_);
  }
  KestrixResult<postings::SegmentPostings> postings =
      inverted_index.read_postings_from_terminfo(*term_info, index_record_option_);
  if (postings.is_err()) return kx::Err(std::move(postings).error());
  place(std::move(postings).value(), std::move(*fieldnorm_reader),
        similarity_weight_.boost_by(boost), segment_average_fieldnorm);
  return {};
}

KestrixResult<TermScorer> TermWeight::specialized_scorer(const index::SegmentReader& reader,
                                                         Score boost) const {
  std::optional<TermScorer> scorer;
  KX_TRY(emplace_scorer(reader, boost, scorer));
  return std::move(*scorer);
}

KestrixResult<void> TermWeight::emplace_scorer(const index::SegmentReader& reader, Score boost,
                                               std::optional<TermScorer>& scorer) const {
  return open_scorer(reader, boost, [&scorer](auto&&... parts) -> TermScorer& {
    return scorer.emplace(std::forward<decltype(parts)>(parts)...);
  });
}

KestrixResult<void> TermWeight::add_scorer(const index::SegmentReader& reader, Score boost,
                                           std::vector<TermScorer>& scorers) const {
  const size_t before = scorers.size();
  KestrixResult<void> opened =
      open_scorer(reader, boost, [&scorers](auto&&... parts) -> TermScorer& {
        return scorers.emplace_back(std::forward<decltype(parts)>(parts)...);
      });
  // A scorer placed before its postings failed to open is not kept.
  if (opened.is_err() && scorers.size() > before) scorers.pop_back();
  return opened;
}

KestrixResult<std::unique_ptr<Scorer>> TermWeight::scorer(const index::SegmentReader& reader,
                                                          Score boost) const {
  std::unique_ptr<Scorer> scorer;
  KX_TRY(open_scorer(reader, boost, [&scorer](auto&&... parts) -> TermScorer& {
    auto placed = std::make_unique<TermScorer>(std::forward<decltype(parts)>(parts)...);
    TermScorer& term_scorer = *placed;
    scorer = std::move(placed);
    return term_scorer;
  }));
  return scorer;
}

KestrixResult<Explanation> TermWeight::explain(const index::SegmentReader& reader,
                                               DocId doc) const {
  std::optional<TermScorer> opened;
  KX_TRY(emplace_scorer(reader, 1.0f, opened));
  TermScorer& scorer = *opened;
  if (doc < scorer.doc() || scorer.seek(doc) != doc) {
    KX_TRY(postings_status(scorer));
    return kx::Err(does_not_match(doc));
  }
  Explanation explanation = scorer.explain();
  explanation.add_context("Term=" + term_.debug());
  return explanation;
}

KestrixResult<uint32_t> TermWeight::count(const index::SegmentReader& reader) const {
  if (reader.alive_bitset().has_value()) {
    std::optional<TermScorer> opened;
    KX_TRY(emplace_scorer(reader, 1.0f, opened));
    TermScorer& scorer = *opened;
    const fastfield::AliveBitSet& alive = *reader.alive_bitset();
    uint32_t n = 0;
    for (DocId doc = scorer.doc(); doc != END_OF_DOCS; doc = scorer.advance()) {
      if (alive.is_alive(doc)) ++n;
    }
    KX_TRY(postings_status(scorer));
    return n;
  }
  return doc_freq(reader);
}

KestrixResult<void> TermWeight::insert_matches(const index::SegmentReader& reader,
                                               std::span<uint64_t> words) const {
  std::optional<TermScorer> opened;
  KX_TRY(emplace_scorer(reader, 1.0f, opened));
  TermScorer& scorer = *opened;
  postings::BlockSegmentPostings& blocks = scorer.postings_mut().block_cursor_mut();
  const size_t limit = words.size() * 64;
  for (std::span<const DocId> docs = blocks.docs(); !docs.empty(); docs = blocks.docs()) {
    for (const DocId doc : docs) {
      if (doc < limit) words[doc / 64] |= uint64_t{1} << (doc % 64);
    }
    blocks.advance();
  }
  return postings_status(scorer);
}

KestrixResult<void> TermWeight::for_each(const index::SegmentReader& reader,
                                         ScoredDocCallback callback) const {
  std::optional<TermScorer> opened;
  KX_TRY(emplace_scorer(reader, 1.0f, opened));
  TermScorer& scorer = *opened;
  for (DocId doc = scorer.doc(); doc != END_OF_DOCS; doc = scorer.advance()) {
    callback(doc, scorer.score());
  }
  return postings_status(scorer);
}

KestrixResult<void> TermWeight::for_each_no_score(const index::SegmentReader& reader,
                                                  DocBlockCallback callback) const {
  std::optional<TermScorer> opened;
  KX_TRY(emplace_scorer(reader, 1.0f, opened));
  TermScorer& scorer = *opened;
  std::array<DocId, DOC_BLOCK_LEN> block;
  size_t n;
  do {
    n = fill_buffer(scorer, block);
    callback(std::span<const DocId>(block.data(), n));
  } while (n == DOC_BLOCK_LEN);
  return postings_status(scorer);
}

KestrixResult<void> TermWeight::for_each_pruning(Score threshold,
                                                 const index::SegmentReader& reader,
                                                 PruningCallback callback) const {
  std::optional<TermScorer> opened;
  KX_TRY(emplace_scorer(reader, 1.0f, opened));
  TermScorer& scorer = *opened;
  for_each_pruning_term_scorer(scorer, threshold, callback);
  return postings_status(scorer);
}

}  // namespace kestrix::query
