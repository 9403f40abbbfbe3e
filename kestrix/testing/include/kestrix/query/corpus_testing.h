// Random one-field corpora over real segments, for the tests of the scorers
// that combine postings (unions, intersections, boolean queries): documents
// of words "w0", "w1", ... each present with its own density and a term
// frequency of 1 to 3, written as segments of a TestIndex, with the
// postings kept as a reference. PostingsScorer scores a postings cursor
// with weight x term frequency, so dyadic weights give sums that no order
// of addition changes. One thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/postings/segment_postings.h"
#include "kestrix/query/scorer.h"
#include "kestrix/schema/index_record_option.h"
#include "kestrix/schema/schema.h"
#include "kestrix/schema/term.h"

namespace kestrix::query::testutil {

// Term frequency by document, for one word of one segment.
using RefPostings = std::map<DocId, uint32_t>;

// Scores the current document weight x term frequency.
class PostingsScorer final : public Scorer {
 public:
  PostingsScorer(postings::SegmentPostings postings, Score weight)
      : postings_(std::move(postings)), weight_(weight) {}

  DocId advance() override { return postings_.advance(); }
  DocId seek(DocId target) override { return postings_.seek(target); }
  DocId doc() const override { return postings_.doc(); }
  uint32_t size_hint() const override { return postings_.size_hint(); }
  Score score() override { return weight_ * static_cast<Score>(postings_.term_freq()); }

 private:
  postings::SegmentPostings postings_;
  Score weight_;
};

class Corpus {
 public:
  // A new index in the folder with a text field "body" (frequencies and
  // positions) and one segment per size; word w of each document with
  // probability densities[w].
  [[nodiscard]] static KestrixResult<Corpus> create(const std::filesystem::path& folder,
                                                    uint64_t seed,
                                                    const std::vector<uint32_t>& sizes,
                                                    const std::vector<double>& densities) {
    schema::SchemaBuilder builder;
    schema::TextOptions options;
    options.indexing =
        schema::TextFieldIndexing().set_record(schema::IndexRecordOption::WithFreqsAndPositions);
    KX_TRY(schema::Field body, builder.add_text_field("body", options));
    KX_TRY(index::testutil::TestIndex index,
           index::testutil::TestIndex::create(folder, std::move(builder).build()));
    Corpus corpus(std::move(index), body);
    std::mt19937_64 rng(seed);
    for (uint32_t size : sizes) {
      std::vector<RefPostings> reference(densities.size());
      std::vector<schema::document::CompactDoc> docs;
      for (DocId doc = 0; doc < size; ++doc) {
        std::string text;
        for (size_t w = 0; w < densities.size(); ++w) {
          if (std::uniform_real_distribution<double>(0.0, 1.0)(rng) >= densities[w]) continue;
          const uint32_t tf = 1 + static_cast<uint32_t>(rng() % 3);
          reference[w][doc] = tf;
          for (uint32_t k = 0; k < tf; ++k) text += word(w) + " ";
        }
        KX_TRY(schema::document::CompactDoc compact,
               index::testutil::make_doc(corpus.index_.schema(),
                                         {{"body", schema::document::OwnedValue::str(text)}}));
        docs.push_back(std::move(compact));
      }
      KX_TRY(corpus.index_.add_segment(docs));
      KX_TRY(index::SegmentReader reader, corpus.index_.open_reader(corpus.readers_.size()));
      corpus.readers_.push_back(std::move(reader));
      corpus.reference_.push_back(std::move(reference));
    }
    return corpus;
  }

  static std::string word(size_t w) { return "w" + std::to_string(w); }
  schema::Term term(size_t w) const { return schema::Term::from_field_text(body_, word(w)); }

  index::testutil::TestIndex& index() { return index_; }
  schema::Field body() const { return body_; }
  const std::vector<index::SegmentReader>& readers() const { return readers_; }
  // The postings of word w in segment ord.
  const RefPostings& reference(size_t ord, size_t w) const { return reference_.at(ord).at(w); }

  // Word w's cursor in segment ord (an exhausted one for an absent word).
  [[nodiscard]] KestrixResult<postings::SegmentPostings> postings(size_t ord, size_t w) const {
    KX_TRY(std::shared_ptr<const index::InvertedIndexReader> inverted,
           readers_.at(ord).inverted_index(body_));
    KX_TRY(std::optional<postings::SegmentPostings> cursor,
           inverted->read_postings(term(w), schema::IndexRecordOption::WithFreqs));
    if (!cursor.has_value()) return postings::SegmentPostings::empty();
    return std::move(*cursor);
  }
  [[nodiscard]] KestrixResult<std::unique_ptr<Scorer>> scorer(size_t ord, size_t w,
                                                              Score weight) const {
    KX_TRY(postings::SegmentPostings cursor, postings(ord, w));
    return std::unique_ptr<Scorer>(std::make_unique<PostingsScorer>(std::move(cursor), weight));
  }

 private:
  Corpus(index::testutil::TestIndex index, schema::Field body)
      : index_(std::move(index)), body_(body) {}

  index::testutil::TestIndex index_;
  schema::Field body_;
  std::vector<index::SegmentReader> readers_;
  std::vector<std::vector<RefPostings>> reference_;  // by segment, then word
};

}  // namespace kestrix::query::testutil
