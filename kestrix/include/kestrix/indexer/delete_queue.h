// The index writer's delete queue: an append-only log of deletions read
// through independent cursors (indexing threads, segment entries, commit and
// merge tasks), each at its own pace. Appends wait in a pending list; the
// first cursor that reaches the end of the log seals them all into one
// immutable block, which every other cursor then reaches through the closed
// link of the block before it, without taking the queue's lock. Thread-safe;
// a single cursor is used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "kestrix/doc_id.h"

namespace kestrix::query {
class Weight;
}  // namespace kestrix::query

namespace kestrix::indexer {

// One requested deletion: every document added before `opstamp` that the
// target matches. The target is the weight of a term query built with
// scoring disabled; it is only read, by any number of threads at once.
struct DeleteOperation {
  Opstamp opstamp = 0;
  std::shared_ptr<const query::Weight> target;
};

class DeleteCursor;

namespace delete_queue_impl {
struct State;
class Block;
}  // namespace delete_queue_impl

// A handle on one queue; copies share it.
class DeleteQueue {
 public:
  DeleteQueue();

  // Adds the operation at the end of the log.
  void append(DeleteOperation operation);

  // A cursor at the end of the log as it stands: it sees the operations
  // still pending and every later one, none that a cursor has sealed already.
  DeleteCursor cursor() const;

 private:
  friend class delete_queue_impl::Block;

  // Moves the pending operations into a new last block, or answers null when
  // none is pending.
  std::shared_ptr<const delete_queue_impl::Block> seal() const;

  std::shared_ptr<delete_queue_impl::State> state_;
};

// A position in one queue's log. Copying gives an independent cursor at the
// same place; a cursor only moves forward.
class DeleteCursor {
 public:
  // True when an operation stands under the cursor, moving it onto the next
  // block (sealing the pending operations if this is the last one) when it
  // stands at the end of its block; false at the end of the log, where the
  // cursor stays and looks again next time.
  bool load_block_if_required();

  // The operation under the cursor, or null at the end of the log. The
  // pointer stays valid while this cursor, or any copy of it, stands on the
  // operation's block.
  const DeleteOperation* current();

  // Moves one operation forward; at the end of the log it does nothing.
  void step();

  // Steps past every operation whose opstamp is below `target`: stops on the
  // first one at or above it, or at the end of the log.
  void skip_below(Opstamp target);

 private:
  friend class DeleteQueue;
  DeleteCursor(std::shared_ptr<const delete_queue_impl::Block> block, size_t position)
      : block_(std::move(block)), position_(position) {}

  std::shared_ptr<const delete_queue_impl::Block> block_;  // never null
  size_t position_;
};

}  // namespace kestrix::indexer
