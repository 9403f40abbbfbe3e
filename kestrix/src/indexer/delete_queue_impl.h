// The blocks of the delete queue's log and the queue's shared state.
#pragma once

#include <memory>
#include <variant>
#include <vector>

#include "kestrix/indexer/delete_queue.h"
#include "kx/mutex.h"
#include "kx/thread_annotations.h"

namespace kestrix::indexer {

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
