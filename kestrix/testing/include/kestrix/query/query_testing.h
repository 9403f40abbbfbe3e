// Scorers and weights over fixed lists of matches, for the tests of the
// interfaces' default operations and of the collectors: the matches of a
// segment are given by its id, so a weight runs over real segment readers
// (their max_doc and alive sets) without postings. One thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/index/segment_id.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/query/scorer.h"
#include "kestrix/query/weight.h"
#include "kestrix/schema/schema.h"

namespace kestrix::query::testutil {

struct Match {
  DocId doc;
  Score score;
};

// Replaces none of the doc set's defaults.
class VecScorer final : public Scorer {
 public:
  explicit VecScorer(std::vector<Match> matches) : matches_(std::move(matches)) {}
  // Every document scores 1.
  static VecScorer of_docs(const std::vector<DocId>& docs) {
    std::vector<Match> matches;
    for (DocId doc : docs) matches.push_back({doc, 1.0f});
    return VecScorer(std::move(matches));
  }

  DocId advance() override {
    if (pos_ < matches_.size()) ++pos_;
    return doc();
  }
  DocId doc() const override { return pos_ < matches_.size() ? matches_[pos_].doc : END_OF_DOCS; }
  uint32_t size_hint() const override { return static_cast<uint32_t>(matches_.size()); }
  Score score() override { return matches_.at(pos_).score; }

 private:
  std::vector<Match> matches_;
  size_t pos_ = 0;
};

// Its scorer for a segment yields the matches set for the segment's id
// (none for other segments), each score times the boost. The weight's
// defaults stay; for_each_pruning only records the callback's answers.
class VecWeight final : public Weight {
 public:
  void set_matches(const index::SegmentId& segment, std::vector<Match> matches) {
    matches_.emplace_back(segment, std::move(matches));
  }
  // From then on every scorer fails with InvalidArgument and this text.
  void fail_with(std::string text) { failure_ = std::move(text); }
  // How many scorers were asked for.
  size_t scorers_built() const { return scorers_built_; }
  // What the callback of the last for_each_pruning answered, in order.
  const std::vector<Score>& pruning_answers() const { return pruning_answers_; }

  KestrixResult<void> for_each_pruning(Score threshold, const index::SegmentReader& reader,
                                       PruningCallback callback) const override {
    pruning_answers_.clear();
    return Weight::for_each_pruning(threshold, reader, [&](DocId doc, Score score) {
      const Score answer = callback(doc, score);
      pruning_answers_.push_back(answer);
      return answer;
    });
  }

  KestrixResult<std::unique_ptr<Scorer>> scorer(const index::SegmentReader& reader,
                                                Score boost) const override {
    ++scorers_built_;
    if (failure_) return kx::Err(KestrixError(KestrixError::InvalidArgument{*failure_}));
    std::vector<Match> matches;
    for (const auto& [segment, segment_matches] : matches_) {
      if (segment == reader.segment_id()) matches = segment_matches;
    }
    for (Match& match : matches) match.score *= boost;
    return std::unique_ptr<Scorer>(std::make_unique<VecScorer>(std::move(matches)));
  }

  KestrixResult<Explanation> explain(const index::SegmentReader& reader, DocId doc) const override {
    KX_TRY(std::unique_ptr<Scorer> scorer, this->scorer(reader, 1.0f));
    if (scorer->seek(doc) != doc) {
      return kx::Err(KestrixError(KestrixError::InvalidArgument{"not a match"}));
    }
    return Explanation("VecWeight", scorer->score());
  }

 private:
  std::vector<std::pair<index::SegmentId, std::vector<Match>>> matches_;
  std::optional<std::string> failure_;
  mutable size_t scorers_built_ = 0;
  mutable std::vector<Score> pruning_answers_;
};

// A new index in the folder with a segment of each size, in order: one
// indexed u64 field "n", document d holding d.
[[nodiscard]] inline KestrixResult<index::testutil::TestIndex> make_index(
    const std::filesystem::path& folder, const std::vector<uint32_t>& sizes) {
  schema::SchemaBuilder builder;
  KX_TRY(builder.add_u64_field("n", {.indexed = true}));
  KX_TRY(index::testutil::TestIndex index,
         index::testutil::TestIndex::create(folder, std::move(builder).build()));
  for (uint32_t size : sizes) {
    std::vector<schema::document::CompactDoc> docs;
    for (uint32_t d = 0; d < size; ++d) {
      KX_TRY(
          schema::document::CompactDoc doc,
          index::testutil::make_doc(index.schema(), {{"n", schema::document::OwnedValue::u64(d)}}));
      docs.push_back(std::move(doc));
    }
    KX_TRY(index.add_segment(docs));
  }
  return index;
}

}  // namespace kestrix::query::testutil
