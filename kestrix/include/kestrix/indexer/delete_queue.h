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
#include <variant>
#include <vector>

#include "kestrix/doc_id.h"
#include "kx/mutex.h"
#include "kx/thread_annotations.h"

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
  explicit DeleteQueue(std::shared_ptr<delete_queue_impl::State> state)
      : state_(std::move(state)) {}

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

namespace delete_queue_impl {

// The queue's shared state. Lock order: a block's link, then this mutex.
struct State {
  kx::SharedMutex mutex;
  std::vector<DeleteOperation> pending KX_GUARDED_BY(mutex);
  // The newest block; only cursors and closed links keep blocks alive.
  std::weak_ptr<const Block> last_block KX_GUARDED_BY(mutex);
};

// Immutable operations and the link to the block after them: open (onto the
// queue, whose pending list becomes that block) until the block is made,
// closed for good afterwards.
class Block {
 public:
  Block(std::vector<DeleteOperation> operations, DeleteQueue queue)
      : operations_(std::move(operations)), link_(std::move(queue)) {}
  // Frees the chain of blocks that only this one kept alive one after the
  // other, so that a long chain cannot exhaust the stack.
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  const std::vector<DeleteOperation>& operations() const { return operations_; }

  // The block after this one, made from the pending operations if this is
  // the last block; null when there is none yet.
  std::shared_ptr<const Block> next() const;

 private:
  struct Detached {};
  using Link = std::variant<DeleteQueue, std::shared_ptr<const Block>, Detached>;

  // Takes a closed link's block out; the link is left detached. Only for a
  // block nobody else can reach any more.
  std::shared_ptr<const Block> take_closed_next() const;

  const std::vector<DeleteOperation> operations_;
  mutable kx::SharedMutex link_mutex_;
  mutable Link link_ KX_GUARDED_BY(link_mutex_);
};

}  // namespace delete_queue_impl

}  // namespace kestrix::indexer
