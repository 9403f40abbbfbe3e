// The log is a chain of blocks. Each block holds the operations sealed at
// once and a link that is open onto the queue until the next block exists.
// The queue itself points only weakly at the newest block, so a block lives
// exactly while a cursor stands on it or on a block before it: a cursor that
// stands on an old block keeps the rest of the chain alive, and blocks behind
// every cursor are freed.
//
// Sealing: a cursor at the end of a block whose link is open takes the link's
// write lock, checks again that nobody closed it meanwhile, and asks the queue
// to move every pending operation into a new block (under the queue's write
// lock), which becomes the queue's newest block; the link is then closed onto
// it. A cursor that arrives later finds the closed link under the read lock.
// An open link belongs only to the newest block: the queue's weak reference
// moves to a new block before the old link closes.
#include "kestrix/indexer/delete_queue.h"

#include "indexer/delete_queue_impl.h"
#include "kx/assert.h"

namespace kestrix::indexer {

using delete_queue_impl::Block;
using delete_queue_impl::State;

DeleteQueue::DeleteQueue() : state_(std::make_shared<State>()) {}

void DeleteQueue::append(DeleteOperation operation) {
  kx::WriterLock lock(state_->mutex);
  state_->pending.push_back(std::move(operation));
}

DeleteCursor DeleteQueue::cursor() const {
  std::shared_ptr<const Block> block;
  {
    kx::ReaderLock lock(state_->mutex);
    block = state_->last_block.lock();
  }
  if (block == nullptr) {
    kx::WriterLock lock(state_->mutex);
    block = state_->last_block.lock();
    if (block == nullptr) {
      block = std::make_shared<const Block>(std::vector<DeleteOperation>{}, *this);
      state_->last_block = block;
    }
  }
  const size_t end = block->operations().size();
  return DeleteCursor(std::move(block), end);
}

std::shared_ptr<const Block> DeleteQueue::seal() const {
  kx::WriterLock lock(state_->mutex);
  if (state_->pending.empty()) return nullptr;
  std::vector<DeleteOperation> operations;
  operations.swap(state_->pending);
  auto block = std::make_shared<const Block>(std::move(operations), *this);
  state_->last_block = block;
  return block;
}

namespace delete_queue_impl {

Block::~Block() {
  std::shared_ptr<const Block> next = take_closed_next();
  // A block reachable only through `next` is released with its own link
  // already taken out, so each release frees one block and no recursion
  // builds up. Only the newest block is reachable from elsewhere (the queue's
  // weak reference), and its link is open: take_closed_next leaves it alone.
  while (next != nullptr && next.use_count() == 1) {
    std::shared_ptr<const Block> after = next->take_closed_next();
    next = std::move(after);
  }
}

std::shared_ptr<const Block> Block::take_closed_next() const {
  kx::WriterLock lock(link_mutex_);
  auto* closed = std::get_if<std::shared_ptr<const Block>>(&link_);
  if (closed == nullptr) return nullptr;
  std::shared_ptr<const Block> next = std::move(*closed);
  link_ = Detached{};
  return next;
}

std::shared_ptr<const Block> Block::next() const {
  {
    kx::ReaderLock lock(link_mutex_);
    if (const auto* closed = std::get_if<std::shared_ptr<const Block>>(&link_)) return *closed;
  }
  kx::WriterLock lock(link_mutex_);
  if (const auto* closed = std::get_if<std::shared_ptr<const Block>>(&link_)) return *closed;
  const auto* queue = std::get_if<DeleteQueue>(&link_);
  // Detached links belong to blocks that are being freed, which no cursor
  // stands on.
  KX_ASSERT(queue != nullptr);
  std::shared_ptr<const Block> block = queue->seal();
  if (block != nullptr) link_ = block;  // drops the link's copy of the queue
  return block;
}

}  // namespace delete_queue_impl

bool DeleteCursor::load_block_if_required() {
  if (position_ < block_->operations().size()) return true;
  std::shared_ptr<const Block> next = block_->next();
  // A sealed block is never empty, so the cursor never needs to move twice.
  if (next == nullptr) return false;
  block_ = std::move(next);
  position_ = 0;
  return true;
}

const DeleteOperation* DeleteCursor::current() {
  if (!load_block_if_required()) return nullptr;
  return &block_->operations()[position_];
}

void DeleteCursor::step() {
  if (load_block_if_required()) ++position_;
}

void DeleteCursor::skip_below(Opstamp target) {
  while (const DeleteOperation* operation = current()) {
    if (operation->opstamp >= target) return;
    ++position_;
  }
}

}  // namespace kestrix::indexer
