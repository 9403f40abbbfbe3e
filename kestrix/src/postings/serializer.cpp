// The postings serializer. A term's documents gather in a block of 128; each
// full block is packed at once (strict doc deltas, frequencies less one) into
// the term's postings buffer, and its skip entry (last doc, widths, the
// frequency sum for fields with positions, and the block maximum: the
// document with the largest BM25 term-frequency factor, ties to the later
// one) into the skip buffer. When the term closes, the fewer than 128 left
// become a VInt tail, and the skip buffer (behind its length) and then the
// postings buffer go to the file: readers meet the skip data first. Positions
// run alongside as one stream per term, cut every 128 values.
#include "kestrix/postings/serializer.h"

#include <algorithm>

#include "kestrix_common/binary.h"
#include "kestrix_common/bytes.h"
#include "kx/assert.h"

namespace kestrix::postings {

PostingsSerializer::PostingsSerializer(kestrix_common::Write* out, Score average_fieldnorm,
                                       schema::IndexRecordOption mode,
                                       std::optional<fieldnorm::FieldNormReader> fieldnorm_reader)
    : output_(out),
      mode_(mode),
      fieldnorm_reader_(std::move(fieldnorm_reader)),
      average_fieldnorm_(average_fieldnorm) {}

// Clears the per-term state; doc deltas start from 0 again. Frequencies are kept when both the
// field's mode and the term's recorder have them, so a numeric JSON leaf goes out without them
// even in a field with frequencies. The BM25 weight is made just for terms with frequencies in a
// field whose norms cover at least one document.
void PostingsSerializer::new_term(uint32_t term_doc_freq, bool record_term_freq) {
  block_len_ = 0;
  last_doc_id_encoded_ = 0;
  term_has_freq_ = mode_ != schema::IndexRecordOption::Basic && record_term_freq;
  bm25_weight_.reset();
  if (!term_has_freq_ || !fieldnorm_reader_.has_value()) return;
  const uint32_t num_docs = fieldnorm_reader_->num_docs();
  if (num_docs == 0) return;
  bm25_weight_ = query::Bm25Weight::for_one_term(term_doc_freq, num_docs, average_fieldnorm_);
}

// Documents must come in increasing order, since blocks store the gaps between them. A full block
// goes out at once, so block_len_ is below 128 whenever a document arrives.
void PostingsSerializer::write_doc(DocId doc, uint32_t term_freq) {
  block_docs_[block_len_] = doc;
  block_term_freqs_[block_len_] = term_freq;
  ++block_len_;
  if (block_len_ == COMPRESSION_BLOCK_SIZE) write_block();
}

// Runs on a full block. Its skip entry takes 5 bytes without frequencies (last doc 4, width 1), 8
// with them (frequency width, fieldnorm id and frequency of the block maximum) and 12 with
// positions, where the 4-byte sum goes in after the frequency width. Readers depend on this order.
void PostingsSerializer::write_block() {
  const PackedBlock docs = block_encoder_.compress_doc_block(block_docs_, last_doc_id_encoded_);
  // Moved on after packing, because the block's first delta counts from the last doc of the block
  // before.
  last_doc_id_encoded_ = block_docs_.back();
  kestrix_common::append_le(last_doc_id_encoded_, 4, skip_write_);
  skip_write_.push_back(static_cast<uint8_t>(docs.num_bits | 0x40));
  postings_write_.insert(postings_write_.end(), docs.bytes.begin(), docs.bytes.end());

  if (term_has_freq_) {
    const PackedBlock tfs = block_encoder_.compress_block_unsorted(block_term_freqs_, true);
    postings_write_.insert(postings_write_.end(), tfs.bytes.begin(), tfs.bytes.end());
    skip_write_.push_back(tfs.num_bits);
    if (mode_ == schema::IndexRecordOption::WithFreqsAndPositions) {
      // Lets a reader pass over the block and still know where the next block's positions start.
      uint32_t sum = 0;
      for (uint32_t tf : block_term_freqs_) sum += tf;
      kestrix_common::append_le(sum, 4, skip_write_);
    }
    // Without a BM25 weight the pair stays 0, 0, and the two bytes are still written so that the
    // entry keeps its size.
    uint8_t best_fieldnorm_id = 0;
    uint32_t best_term_freq = 0;
    if (bm25_weight_.has_value() && fieldnorm_reader_.has_value()) {
      Score best_factor = 0.0f;
      bool first = true;
      for (size_t i = 0; i < COMPRESSION_BLOCK_SIZE; ++i) {
        const uint8_t id = fieldnorm_reader_->id_for_doc(block_docs_[i]);
        const uint32_t tf = block_term_freqs_[i];
        const Score factor = bm25_weight_->tf_factor(id, tf);
        // A later document replaces the best unless the best is strictly larger.
        if (first || !(best_factor > factor)) {
          best_factor = factor;
          best_fieldnorm_id = id;
          best_term_freq = tf;
          first = false;
        }
      }
    }
    skip_write_.push_back(best_fieldnorm_id);
    // Capped before the cast: a frequency of 300 is stored as 255, where a bare cast would give
    // 44.
    skip_write_.push_back(static_cast<uint8_t>(std::min<uint32_t>(best_term_freq, 255)));
  }
  block_len_ = 0;
}

// Writes what the buffers hold for the term. doc_freq must be the number of documents passed to
// write_doc, because it decides whether skip data is written. With 130 documents there is one
// packed block, one skip entry and a tail of 2; with exactly 128 the tail is empty.
kx::IoResult<void> PostingsSerializer::close_term(uint32_t doc_freq) {
  if (block_len_ > 0) {
    // Tail deltas: from the last doc of the term's last full block (0
    // without one), nothing subtracted; frequencies as they are.
    DocId previous = last_doc_id_encoded_;
    // After a full block ending at doc 500, the docs 503 and 510 are written as 3 and 7. The
    // tail's frequencies follow after the last delta, not next to their docs.
    for (size_t i = 0; i < block_len_; ++i) {
      kestrix_common::serialize_vint_into_vec(block_docs_[i] - previous, postings_write_);
      previous = block_docs_[i];
    }
    if (term_has_freq_) {
      for (size_t i = 0; i < block_len_; ++i) {
        kestrix_common::serialize_vint_into_vec(block_term_freqs_[i], postings_write_);
      }
    }
    block_len_ = 0;
  }
  // A shorter term has no full block, so not even a length is written; a reader tells the two
  // layouts apart by the doc frequency.
  if (doc_freq >= COMPRESSION_BLOCK_SIZE) {
    KX_TRY(kestrix_common::VInt{skip_write_.size()}.serialize(output_));
    KX_TRY(output_.write_all(skip_write_));
  }
  KX_TRY(output_.write_all(postings_write_));
  // The buffers are emptied here and not in new_term, so a term has to be closed before the next
  // one starts.
  skip_write_.clear();
  postings_write_.clear();
  bm25_weight_.reset();
  return {};
}

kx::IoResult<void> FieldSerializer::new_term(std::span<const uint8_t> term, uint32_t term_doc_freq,
                                             bool record_term_freq) {
  KX_ASSERT_MSG(!term_open_, "Called new_term, while the previous term was not closed.");
  // A refused key opens no term: the field can still be closed.
  KX_TRY(term_dictionary_builder_.insert_key(term));
  term_open_ = true;
  postings_serializer_.new_term(term_doc_freq, record_term_freq);
  // The postings of a term stay in memory until it closes, so this is the end of the previous
  // term's bytes. Both ranges start out empty and get their ends in close_term.
  const uint64_t postings_start = postings_serializer_.written_bytes();
  const uint64_t positions_start =
      positions_serializer_.has_value() ? positions_serializer_->written_bytes() : 0;
  current_term_info_ =
      TermInfo{0, {postings_start, postings_start}, {positions_start, positions_start}};
  return {};
}

void FieldSerializer::write_doc(DocId doc, uint32_t term_freq,
                                std::span<const uint32_t> position_deltas) {
  // Counted from the documents that really arrive; the term_doc_freq given to new_term feeds just
  // the BM25 weight.
  ++current_term_info_.doc_freq;
  postings_serializer_.write_doc(doc, term_freq);
  if (positions_serializer_.has_value()) {
    // Readers find positions by summing frequencies, so a mismatch would shift those of later
    // documents. A recorder without frequencies passes with 0 and no deltas.
    KX_ASSERT_MSG(term_freq == position_deltas.size(),
                  "assertion failed: term_freq == position_deltas.len()");
    positions_serializer_->write_positions_delta(position_deltas);
  }
}

// Does nothing when no term is open, which lets close() call it in either case. The dictionary
// value goes in last, once both range ends are known.
kx::IoResult<void> FieldSerializer::close_term() {
  if (!term_open_) return {};
  KX_TRY(postings_serializer_.close_term(current_term_info_.doc_freq));
  current_term_info_.postings_range.end = postings_serializer_.written_bytes();
  if (positions_serializer_.has_value()) {
    KX_TRY(positions_serializer_->close_term());
    current_term_info_.positions_range.end = positions_serializer_->written_bytes();
  }
  KX_TRY(term_dictionary_builder_.insert_value(current_term_info_));
  term_open_ = false;
  return {};
}

// Consumes the serializer. An open term is closed first, since it still adds positions and a
// dictionary value; then the positions are flushed and the dictionary is finished.
kx::IoResult<void> FieldSerializer::close() && {
  KX_TRY(close_term());
  if (positions_serializer_.has_value()) KX_TRY(positions_serializer_->flush());
  KX_TRY(std::move(term_dictionary_builder_).finish());
  return {};
}

// The three composites live on the heap, so their addresses stay the same when this object is
// moved.
InvertedIndexSerializer::InvertedIndexSerializer(directory::WritePtr terms,
                                                 directory::WritePtr postings,
                                                 directory::WritePtr positions,
                                                 schema::Schema schema)
    : terms_write_(std::make_unique<CompositeWrite>(std::move(terms))),
      postings_write_(std::make_unique<CompositeWrite>(std::move(postings))),
      positions_write_(std::make_unique<CompositeWrite>(std::move(positions))),
      schema_(std::move(schema)) {}

// Starts a section under the field's id in each of the three outputs, the positions one even if
// the field has none. The token count is written to the postings section ahead of any term. The
// returned serializer writes through pointers to these sections, so it must be closed before
// close() here.
kx::IoResult<FieldSerializer> InvertedIndexSerializer::new_field(
    schema::Field field, uint64_t total_num_tokens,
    std::optional<fieldnorm::FieldNormReader> fieldnorm_reader) {
  kestrix_common::Write* terms = &terms_write_->start_section(field.field_id());
  kestrix_common::Write* postings = &postings_write_->start_section(field.field_id());
  kestrix_common::Write* positions = &positions_write_->start_section(field.field_id());
  KX_TRY(kestrix_common::serialize(total_num_tokens, *postings));
  const schema::IndexRecordOption mode =
      schema_.get_field_entry(field).field_type().index_record_option().value_or(
          schema::IndexRecordOption::Basic);
  KX_TRY(FieldSerializer::TermDictBuilder term_dictionary_builder,
         FieldSerializer::TermDictBuilder::create(terms));
  Score average_fieldnorm = 0.0f;
  if (fieldnorm_reader.has_value()) {
    // For example, 1000 tokens over 250 documents give 4. This has to run before the reader is
    // moved into the postings serializer below.
    average_fieldnorm =
        static_cast<Score>(total_num_tokens) / static_cast<Score>(fieldnorm_reader->num_docs());
  }
  PostingsSerializer postings_serializer(postings, average_fieldnorm, mode,
                                         std::move(fieldnorm_reader));
  std::optional<positions::PositionSerializer> positions_serializer;
  if (schema::has_positions(mode)) positions_serializer.emplace(positions);
  return FieldSerializer(std::move(term_dictionary_builder), std::move(postings_serializer),
                         std::move(positions_serializer));
}

// Call it after the last field has been closed. The first failure returns at once and leaves the
// later outputs unclosed.
kx::IoResult<void> InvertedIndexSerializer::close() && {
  KX_TRY(std::move(*terms_write_).close());
  KX_TRY(std::move(*postings_write_).close());
  KX_TRY(std::move(*positions_write_).close());
  return {};
}

}  // namespace kestrix::postings
