// The index writer's operation queue and the status it shares with its
// indexing threads: whether the writer is alive and the receiving end of the
// current queue, from which each new indexing thread takes its own. Each
// indexing thread holds an IndexWriterBomb, which kills the status when the
// thread ends other than by success. Thread-safe; the status is replaced,
// with the queue, at every commit.
#pragma once

#include <atomic>
#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "kestrix/indexer/operation.h"
#include "kx/channel.h"
#include "kx/mutex.h"
#include "kx/thread_annotations.h"

namespace kestrix::indexer {

// Additions that travel together; up to four inline, so that the batches of
// one document that add_document sends allocate nothing beyond the document.
// Indexing threads skip empty batches.
using OperationBatch = boost::container::small_vector<AddOperation, 4>;
using OperationSender = kx::channel::Sender<OperationBatch>;
using OperationReceiver = kx::channel::Receiver<OperationBatch>;

// The batches an operation queue holds before add_document waits.
inline constexpr size_t OPERATION_QUEUE_CAPACITY = 10'000;

class IndexWriterBomb;

namespace index_writer_status_impl {
struct Inner {
  explicit Inner(OperationReceiver r) : receiver(std::move(r)) {}
  // Read and written without ordering constraints.
  std::atomic<bool> is_alive = true;
  kx::SharedMutex mutex;
  std::optional<OperationReceiver> receiver KX_GUARDED_BY(mutex);
};
}  // namespace index_writer_status_impl

// A handle on one status; copies share it.
class WriterStatus {
 public:
  // An alive status holding the queue's receiving end.
  explicit WriterStatus(OperationReceiver receiver)
      : inner_(std::make_shared<index_writer_status_impl::Inner>(std::move(receiver))) {}

  bool is_alive() const { return inner_->is_alive.load(std::memory_order_relaxed); }

  // Another receiving end of the queue, for a new indexing thread; none once
  // the status was killed.
  std::optional<OperationReceiver> operation_receiver() const;

  // An armed guard on this status.
  IndexWriterBomb create_bomb() const;

 private:
  friend class IndexWriterBomb;
  // Marks the status killed and drops its receiving end: once the indexing
  // threads' own ends are gone too, the queue refuses sends.
  void kill() const;

  std::shared_ptr<index_writer_status_impl::Inner> inner_;
};

// Held by an indexing thread from its start: destroyed while armed (the
// thread ended with an error, or its start failed), it kills the status.
// Move-only.
class IndexWriterBomb {
 public:
  explicit IndexWriterBomb(WriterStatus status) : status_(std::move(status)) {}
  IndexWriterBomb(IndexWriterBomb&& other) noexcept : status_(std::move(other.status_)) {
    other.status_.reset();
  }
  IndexWriterBomb& operator=(IndexWriterBomb&&) = delete;
  IndexWriterBomb(const IndexWriterBomb&) = delete;
  IndexWriterBomb& operator=(const IndexWriterBomb&) = delete;
  ~IndexWriterBomb();

  // Disarms the guard (the thread ends with success); the status is left as
  // it is.
  void defuse() { status_.reset(); }

 private:
  std::optional<WriterStatus> status_;
};

}  // namespace kestrix::indexer
