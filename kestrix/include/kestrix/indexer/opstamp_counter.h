// OpstampCounter: the one operation counter of an index writer, shared with
// its segment updater. Copies share the counter; any thread may take stamps,
// and no stamp is handed out twice.
#pragma once

#include <atomic>
#include <memory>

#include "kestrix/doc_id.h"

namespace kestrix::indexer {

class OpstampCounter {
 public:
  // Starts at the opstamp of the last commit, which the first operation after
  // opening therefore receives.
  explicit OpstampCounter(Opstamp first) : value_(std::make_shared<std::atomic<Opstamp>>(first)) {}

  // The current value; the counter moves one further in the same step.
  Opstamp next_opstamp() const { return value_->fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::shared_ptr<std::atomic<Opstamp>> value_;
};

}  // namespace kestrix::indexer
