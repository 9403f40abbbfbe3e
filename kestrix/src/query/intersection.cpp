#include "kestrix/query/intersection.h"

#include <algorithm>

namespace kestrix::query {

namespace {

// No document. Stands in until the empty scorer of the empty query exists.
class NoDocScorer final : public Scorer {
 public:
  DocId advance() override { return END_OF_DOCS; }
  DocId doc() const override { return END_OF_DOCS; }
  uint32_t size_hint() const override { return 0; }
  Score score() override { return 0.0f; }
};

}  // namespace

std::unique_ptr<Scorer> intersect_scorers(std::vector<std::unique_ptr<Scorer>> scorers) {
  if (scorers.empty()) return std::make_unique<NoDocScorer>();
  if (scorers.size() == 1) return std::move(scorers.front());
  std::stable_sort(scorers.begin(), scorers.end(),
                   [](const std::unique_ptr<Scorer>& a, const std::unique_ptr<Scorer>& b) {
                     return a->size_hint() < b->size_hint();
                   });
  const DocId first = first_common_doc(
      scorers.size(), [&](size_t i, DocId target) { return scorers[i]->seek(target); },
      [&](size_t i) { return scorers[i]->doc(); });
  if (first == END_OF_DOCS) return std::make_unique<NoDocScorer>();
  std::unique_ptr<Scorer> left = std::move(scorers[0]);
  std::unique_ptr<Scorer> right = std::move(scorers[1]);
  std::vector<std::unique_ptr<Scorer>> others(std::make_move_iterator(scorers.begin() + 2),
                                              std::make_move_iterator(scorers.end()));
  using Boxed = std::unique_ptr<Scorer>;
  return std::make_unique<Intersection<Boxed, Boxed>>(std::move(left), std::move(right),
                                                      std::move(others));
}

}  // namespace kestrix::query
