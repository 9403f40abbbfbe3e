// ScoringContext: what a query builds its weight from, in one of two forms.
// Scoring enabled: the searcher and the BM25 statistics provider (in this
// system the searcher itself). Scoring disabled: the schema and, when a
// search or a count runs the query, the searcher (none when the index writer
// builds the weight of a queued deletion). A view: it borrows all three and
// is valid while they are; a weight must not keep it.
#pragma once

#include <span>

#include "kestrix/index/segment_reader.h"
#include "kestrix/query/bm25.h"
#include "kestrix/schema/schema.h"
#include "kx/assert.h"

namespace kestrix::core {
class Searcher;
}

namespace kestrix::query {

class ScoringContext {
 public:
  // The schema is the searcher's.
  static ScoringContext enabled(const core::Searcher& searcher,
                                const Bm25StatisticsProvider& statistics_provider,
                                const schema::Schema& schema) {
    return ScoringContext(&schema, &searcher, &statistics_provider);
  }
  static ScoringContext disabled(const schema::Schema& schema,
                                 const core::Searcher* searcher = nullptr) {
    return ScoringContext(&schema, searcher, nullptr);
  }

  bool is_scoring_enabled() const { return statistics_provider_ != nullptr; }
  const schema::Schema& schema() const { return *schema_; }
  // Always present when scoring is enabled.
  const core::Searcher* searcher() const { return searcher_; }
  // Only when scoring is enabled.
  const Bm25StatisticsProvider& statistics_provider() const {
    KX_ASSERT_MSG(is_scoring_enabled(), "statistics asked of a context without scoring");
    return *statistics_provider_;
  }

  // The same context naming the segments a search runs over, whose sums
  // the statistics (when scoring) are: a weight may then look its terms up
  // in those segments once, for the statistics and the postings alike. The
  // searcher sets them for its own segments; the readers must outlive the
  // weight's use.
  ScoringContext with_segment_readers(std::span<const index::SegmentReader> readers) const {
    ScoringContext context = *this;
    context.segment_readers_ = readers;
    return context;
  }
  // Empty unless set.
  std::span<const index::SegmentReader> segment_readers() const { return segment_readers_; }

 private:
  ScoringContext(const schema::Schema* schema, const core::Searcher* searcher,
                 const Bm25StatisticsProvider* statistics_provider)
      : schema_(schema), searcher_(searcher), statistics_provider_(statistics_provider) {}

  const schema::Schema* schema_;
  const core::Searcher* searcher_;
  const Bm25StatisticsProvider* statistics_provider_;
  std::span<const index::SegmentReader> segment_readers_;
};

}  // namespace kestrix::query
