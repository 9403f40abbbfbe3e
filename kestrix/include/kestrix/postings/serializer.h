// The writer of a segment's inverted index: per field one section in each of
// the ".term", ".idx" and ".pos" composite files, and per term its TermInfo
// (docs/formats/postings.md, positions.md, term_dictionary.md). Driven term
// by term in key order and document by document in id order, by the
// postings flush of a new segment or by a merge; each term's skip data and
// blocks are built in memory and written when it closes, so every file is
// written sequentially. One thread; fields are written one at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrix/directory/composite_file.h"
#include "kestrix/directory/write_ptr.h"
#include "kestrix/doc_id.h"
#include "kestrix/fieldnorm/reader.h"
#include "kestrix/positions/serializer.h"
#include "kestrix/postings/compression.h"
#include "kestrix/postings/term_info.h"
#include "kestrix/query/bm25.h"
#include "kestrix/schema/field.h"
#include "kestrix/schema/index_record_option.h"
#include "kestrix/schema/schema.h"
#include "kestrix/termdict/termdict.h"
#include "kestrix_common/io.h"
#include "kx/io_error.h"

namespace kestrix::postings {

// The document lists of one field's terms: doc blocks, frequency blocks,
// skip entries with block maxima, VInt tails.
class PostingsSerializer {
 public:
  // Writes to out, counting from 0; out must outlive the serializer. The
  // fieldnorm reader, when given, supplies the block maxima.
  PostingsSerializer(kestrix_common::Write* out, Score average_fieldnorm,
                     schema::IndexRecordOption mode,
                     std::optional<fieldnorm::FieldNormReader> fieldnorm_reader);

  // Starts a term of term_doc_freq documents (used only for its BM25
  // weight); record_term_freq is false for a term without frequencies.
  void new_term(uint32_t term_doc_freq, bool record_term_freq);
  void write_doc(DocId doc, uint32_t term_freq);
  // Writes the tail, then the skip data (for 128 documents or more) and the
  // blocks of the term, which had doc_freq documents.
  [[nodiscard]] kx::IoResult<void> close_term(uint32_t doc_freq);

  uint64_t written_bytes() const { return output_.written_bytes(); }
  [[nodiscard]] kx::IoResult<void> flush() { return output_.flush(); }

 private:
  void write_block();

  kestrix_common::CountingWriter<kestrix_common::Write*> output_;
  std::array<DocId, COMPRESSION_BLOCK_SIZE> block_docs_{};
  std::array<uint32_t, COMPRESSION_BLOCK_SIZE> block_term_freqs_{};
  size_t block_len_ = 0;
  BlockEncoder block_encoder_;
  std::vector<uint8_t> postings_write_;  // the term's blocks and tail
  std::vector<uint8_t> skip_write_;      // the term's skip entries
  DocId last_doc_id_encoded_ = 0;
  schema::IndexRecordOption mode_;
  bool term_has_freq_ = false;
  std::optional<fieldnorm::FieldNormReader> fieldnorm_reader_;
  Score average_fieldnorm_;
  std::optional<query::Bm25Weight> bm25_weight_;
};

// One field's terms, in strictly increasing key order. Lives while the
// field is written; must not outlive its InvertedIndexSerializer.
class FieldSerializer {
 public:
  FieldSerializer(FieldSerializer&&) noexcept = default;
  FieldSerializer& operator=(FieldSerializer&&) = delete;

  // Starts a term; its key must be greater than the previous one (else the
  // dictionary's error). A term still open stops the program.
  [[nodiscard]] kx::IoResult<void> new_term(std::span<const uint8_t> term, uint32_t term_doc_freq,
                                            bool record_term_freq);
  // Adds a document, above the term's previous one. In a field with
  // positions, position_deltas holds term_freq values (the first position,
  // then each minus the one before); otherwise it is ignored.
  void write_doc(DocId doc, uint32_t term_freq, std::span<const uint32_t> position_deltas);
  // Finishes the open term and stores its TermInfo; nothing without one.
  [[nodiscard]] kx::IoResult<void> close_term();
  // Closes the open term and finishes the field's dictionary.
  [[nodiscard]] kx::IoResult<void> close() &&;

  // The TermInfo of the term being written, as far as it is known.
  const TermInfo& current_term_info() const { return current_term_info_; }

 private:
  friend class InvertedIndexSerializer;
  using TermDictBuilder = termdict::TermDictionaryBuilder<kestrix_common::Write*>;

  FieldSerializer(TermDictBuilder term_dictionary_builder, PostingsSerializer postings_serializer,
                  std::optional<positions::PositionSerializer> positions_serializer)
      : term_dictionary_builder_(std::move(term_dictionary_builder)),
        postings_serializer_(std::move(postings_serializer)),
        positions_serializer_(std::move(positions_serializer)) {}

  TermDictBuilder term_dictionary_builder_;
  PostingsSerializer postings_serializer_;
  std::optional<positions::PositionSerializer> positions_serializer_;
  TermInfo current_term_info_;
  bool term_open_ = false;
};

class InvertedIndexSerializer {
 public:
  using CompositeWrite = directory::CompositeWrite<directory::WritePtr>;

  // Over the segment's three files, just opened for writing.
  InvertedIndexSerializer(directory::WritePtr terms, directory::WritePtr postings,
                          directory::WritePtr positions, schema::Schema schema);

  // Opens the field's sections (terms, postings, positions), writes its
  // token count and the dictionary's header. A field opened twice stops
  // the program. The fieldnorm reader gives the field's average length and
  // its block maxima; without one they are 0.
  [[nodiscard]] kx::IoResult<FieldSerializer> new_field(
      schema::Field field, uint64_t total_num_tokens,
      std::optional<fieldnorm::FieldNormReader> fieldnorm_reader);

  // Writes the three files' tables of sections and terminates them.
  [[nodiscard]] kx::IoResult<void> close() &&;

 private:
  // Behind pointers: field serializers write into their section writers.
  std::unique_ptr<CompositeWrite> terms_write_;
  std::unique_ptr<CompositeWrite> postings_write_;
  std::unique_ptr<CompositeWrite> positions_write_;
  schema::Schema schema_;
};

}  // namespace kestrix::postings
