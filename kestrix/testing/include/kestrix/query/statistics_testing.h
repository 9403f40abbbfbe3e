// BM25 statistics over a list of segment readers, as the searcher counts
// them (every document, deleted ones included), for the tests of scoring
// queries that run weights segment by segment. One thread.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "kestrix/error.h"
#include "kestrix/index/inverted_index_reader.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/query/bm25.h"
#include "kestrix/schema/field.h"
#include "kestrix/schema/term.h"

namespace kestrix::query::testutil {

class SegmentStatistics final : public Bm25StatisticsProvider {
 public:
  explicit SegmentStatistics(std::vector<index::SegmentReader> readers)
      : readers_(std::move(readers)) {}

  KestrixResult<uint64_t> total_num_tokens(schema::Field field) const override {
    uint64_t total = 0;
    for (const index::SegmentReader& reader : readers_) {
      KX_TRY(std::shared_ptr<const index::InvertedIndexReader> inverted,
             reader.inverted_index(field));
      total += inverted->total_num_tokens();
    }
    return total;
  }
  KestrixResult<uint64_t> total_num_docs() const override {
    uint64_t total = 0;
    for (const index::SegmentReader& reader : readers_) total += reader.max_doc();
    return total;
  }
  KestrixResult<uint64_t> doc_freq(const schema::Term& term) const override {
    uint64_t total = 0;
    for (const index::SegmentReader& reader : readers_) {
      KX_TRY(std::shared_ptr<const index::InvertedIndexReader> inverted,
             reader.inverted_index(term.field()));
      KX_TRY(uint32_t n, inverted->doc_freq(term));
      total += n;
    }
    return total;
  }

 private:
  std::vector<index::SegmentReader> readers_;
};

}  // namespace kestrix::query::testutil
