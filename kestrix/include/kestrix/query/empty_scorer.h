// EmptyScorer: the scorer of a segment where a weight matches nothing;
// exhausted from the start. Stateless.
#pragma once

#include <cstdint>

#include "kestrix/doc_id.h"
#include "kestrix/query/scorer.h"

namespace kestrix::query {

class EmptyScorer final : public Scorer {
 public:
  DocId advance() override { return END_OF_DOCS; }
  DocId doc() const override { return END_OF_DOCS; }
  uint32_t size_hint() const override { return 0; }
  Score score() override { return 0.0f; }
};

}  // namespace kestrix::query
