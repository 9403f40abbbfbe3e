// AutomatonWeight: the documents holding, in one field, a term an automaton
// accepts (regex, prefix and fuzzy queries), each scored with the boost (a
// constant-score weight). The dictionary walk prunes what the automaton can
// no longer accept; memory is max_doc bits per segment. Immutable; the
// automaton is shared by all threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/index/inverted_index_reader.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/query/bitset_doc_set.h"
#include "kestrix/query/const_score_weight.h"
#include "kestrix/query/const_scorer.h"
#include "kestrix/query/explanation.h"
#include "kestrix/query/prefix_end.h"
#include "kestrix/query/term_stream_docs.h"
#include "kestrix/query/weight.h"
#include "kestrix/schema/field.h"
#include "kestrix/schema/index_record_option.h"
#include "kestrix_common/bitset.h"
#include "kestrix_fst/automaton.h"

namespace kestrix::query {

template <kestrix_fst::Automaton A>
class AutomatonWeight final : public ConstScoreWeight {
 public:
  // With JSON path bytes (a path and its end byte), only the keys that start
  // with them are offered to the automaton, which still reads each key from
  // its first byte.
  AutomatonWeight(schema::Field field, std::shared_ptr<const A> automaton,
                  std::optional<std::vector<uint8_t>> json_path_bytes = std::nullopt)
      : automaton_(std::move(automaton)),
        json_path_bytes_(std::move(json_path_bytes)),
        field_(field) {}

  const A& automaton() const { return *automaton_; }
  const std::optional<std::vector<uint8_t>>& json_path_bytes() const { return json_path_bytes_; }
  schema::Field field() const { return field_; }

  // Damaged dictionary or postings bytes are IoError.
  [[nodiscard]] KestrixResult<void> insert_matches(const index::SegmentReader& reader,
                                                   std::span<uint64_t> words) const override {
    KX_TRY(std::shared_ptr<const index::InvertedIndexReader> inverted_index,
           reader.inverted_index(field_));
    auto builder = inverted_index->terms().search(kestrix_fst::SharedAutomaton<A>(automaton_));
    if (json_path_bytes_.has_value()) {
      builder.ge(std::span<const uint8_t>(*json_path_bytes_));
      if (std::optional<std::vector<uint8_t>> end = prefix_end(*json_path_bytes_)) {
        builder.lt(std::span<const uint8_t>(*end));
      }
    }
    KX_TRY(auto stream, builder.into_stream());
    return insert_term_stream_docs(*inverted_index, stream, words);
  }

  // The finished bit set of the segment's matches, deleted documents
  // included. Damaged dictionary or postings bytes are IoError.
  [[nodiscard]] KestrixResult<kestrix_common::BitSet> doc_bitset(
      const index::SegmentReader& reader) const {
    std::vector<uint64_t> words(num_doc_words(reader), 0);
    KX_TRY(insert_matches(reader, words));
    return kestrix_common::BitSet::from_words(std::move(words), reader.max_doc());
  }

  [[nodiscard]] KestrixResult<ConstScorer<BitSetDocSet>> specialized_scorer(
      const index::SegmentReader& reader, Score boost) const {
    KX_TRY(kestrix_common::BitSet bitset, doc_bitset(reader));
    return ConstScorer<BitSetDocSet>(BitSetDocSet(std::move(bitset)), boost);
  }

  [[nodiscard]] KestrixResult<std::unique_ptr<Scorer>> scorer(const index::SegmentReader& reader,
                                                              Score boost) const override {
    KX_TRY(ConstScorer<BitSetDocSet> scorer, specialized_scorer(reader, boost));
    return std::unique_ptr<Scorer>(std::make_unique<ConstScorer<BitSetDocSet>>(std::move(scorer)));
  }

  // One node "AutomatonScorer" of value 1; InvalidArgument "Document does
  // not exist" when the document holds no accepted term.
  [[nodiscard]] KestrixResult<Explanation> explain(const index::SegmentReader& reader,
                                                   DocId doc) const override {
    KX_TRY(ConstScorer<BitSetDocSet> scorer, specialized_scorer(reader, 1.0f));
    // A target at or past the segment's documents (END_OF_DOCS, say) is no
    // member, whatever seek answers for it.
    if (doc >= reader.max_doc() || scorer.seek(doc) != doc) {
      return kx::Err(KestrixError(KestrixError::InvalidArgument{"Document does not exist"}));
    }
    return Explanation("AutomatonScorer", 1.0f);
  }

 private:
  std::shared_ptr<const A> automaton_;
  std::optional<std::vector<uint8_t>> json_path_bytes_;
  schema::Field field_;
};

}  // namespace kestrix::query
