#include "kestrix/indexer/index_writer_status.h"

namespace kestrix::indexer {

std::optional<OperationReceiver> WriterStatus::operation_receiver() const {
  kx::ReaderLock lock(inner_->mutex);
  if (!inner_->receiver.has_value()) return std::nullopt;
  return inner_->receiver->clone();
}

IndexWriterBomb WriterStatus::create_bomb() const { return IndexWriterBomb(*this); }

void WriterStatus::kill() const {
  inner_->is_alive.store(false, std::memory_order_relaxed);
  std::optional<OperationReceiver> receiver;
  {
    kx::WriterLock lock(inner_->mutex);
    receiver.swap(inner_->receiver);
  }
  // Dropped outside the lock: as the last receiving end it destroys the
  // queued batches and wakes the waiting senders.
}

IndexWriterBomb::~IndexWriterBomb() {
  if (status_.has_value()) status_->kill();
}

}  // namespace kestrix::indexer
