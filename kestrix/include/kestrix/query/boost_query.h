// BoostQuery: another query's matches with their scores times a boost.
// Boosts compose by multiplication: the boost weight passes its boost on
// to the inner weight's scorer, so a boosted term scorer folds it into its
// BM25 weight and costs nothing per document. With scoring disabled the
// inner weight serves unwrapped. Immutable.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/query/query.h"
#include "kestrix/query/weight.h"

namespace kestrix::query {

// The shortest decimal form that reads back to the same float: 2, 1.5.
std::string shortest_score_text(Score score);

class BoostQuery final : public QueryClone<BoostQuery> {
 public:
  BoostQuery(std::unique_ptr<Query> query, Score boost) : query_(std::move(query)), boost_(boost) {}
  BoostQuery(const BoostQuery& other) : query_(other.query_->box_clone()), boost_(other.boost_) {}
  BoostQuery& operator=(const BoostQuery& other) {
    if (this != &other) {
      query_ = other.query_->box_clone();
      boost_ = other.boost_;
    }
    return *this;
  }

  const Query& query() const { return *query_; }
  Score boost() const { return boost_; }

  // "Boost(query=" + the inner query's debug text + ", boost=" + the boost + ")".
  std::string debug() const override;
  // A BoostWeight around the inner query's weight when scoring is enabled,
  // the inner weight itself otherwise; the inner query's errors unchanged.
  [[nodiscard]] KestrixResult<std::unique_ptr<Weight>> weight(
      const ScoringContext& context) const override;
  void query_terms(TermVisitor visitor) const override { query_->query_terms(visitor); }

 private:
  std::unique_ptr<Query> query_;
  Score boost_;
};

class BoostWeight final : public Weight {
 public:
  BoostWeight(std::unique_ptr<Weight> weight, Score boost)
      : weight_(std::move(weight)), boost_(boost) {}

  // The inner weight's scorer with the boost b x this boost.
  [[nodiscard]] KestrixResult<std::unique_ptr<Scorer>> scorer(const index::SegmentReader& reader,
                                                              Score boost) const override;
  // "Boost x<boost> of ..." over the inner explanation, its value times
  // the boost.
  [[nodiscard]] KestrixResult<Explanation> explain(const index::SegmentReader& reader,
                                                   DocId doc) const override;
  [[nodiscard]] KestrixResult<uint32_t> count(const index::SegmentReader& reader) const override {
    return weight_->count(reader);
  }

  const Weight& weight() const { return *weight_; }
  Score boost() const { return boost_; }

 private:
  std::unique_ptr<Weight> weight_;
  Score boost_;
};

}  // namespace kestrix::query
