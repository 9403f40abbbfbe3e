// IndexWriter: the one way documents enter an index and deletions are
// requested. It holds ".kestrix-writer.lock" for its whole life, feeds its
// indexing threads ("thrd-kestrix-index" + a number counted over its life)
// through a bounded queue of OperationBatch, keeps the delete queue, the
// opstamp counter and the segment updater. add_document and delete_term may
// run on many threads at once; commit, prepare_commit, add_indexing_worker
// and destruction need the writer to themselves. The destructor discards
// what was not committed and joins every thread the writer started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/index/index.h"
#include "kestrix/indexer/delete_application.h"
#include "kestrix/indexer/delete_queue.h"
#include "kestrix/indexer/delete_weight.h"
#include "kestrix/indexer/index_writer_status.h"
#include "kestrix/indexer/opstamp_counter.h"
#include "kestrix/indexer/segment_updater.h"
#include "kestrix/schema/document/compact_doc.h"
#include "kestrix/schema/term.h"

namespace kestrix::indexer {

// add_document's answer once the writer's status is killed.
inline constexpr std::string_view WRITER_KILLED_TEXT =
    "An index writer was killed.. A worker thread encountered an error (io::Error most likely) "
    "or panicked.";
// add_indexing_worker's answer once the status has no receiving end.
inline constexpr std::string_view WORKER_KILLED_TEXT =
    "The index writer was killed. It can happen if an indexing worker encountered an Io error for "
    "instance.";
inline constexpr std::string_view LOCK_FAILURE_TEXT =
    "Failed to acquire index lock. If you are using a regular directory, this means there is "
    "already an `IndexWriter` working on this `Directory`, in this process or in a different "
    "process.";
// The debug form of a fault (an exception) that ended an indexing thread.
inline constexpr std::string_view THREAD_FAULT_TEXT = "Any { .. }";

// How a writer is built. The service gives only a memory budget; tests and
// benchmarks choose the threads and the seams.
struct IndexWriterOptions {
  size_t num_threads = 1;
  uint64_t per_thread_budget = 0;
  // The weight of a deleted term.
  DeleteWeightFactory delete_weight = term_deletion_weight;
  // How the delete application opens a segment.
  DeletionSourceOpener deletion_source = open_reader_deletion_source;
};

class PreparedCommit;

namespace index_writer_impl {
struct Inner;
}

class IndexWriter {
 public:
  // One thread per available processor (at most 8) sharing the budget, so
  // that none gets less than 15,000,000 bytes (see indexing_threads_for):
  // IoError when the processors cannot be counted, LockFailure when another
  // writer holds the lock, InvalidArgument for a budget too small for one
  // thread, the errors of "meta.json" and of the segment updater, and the
  // error of an indexing thread that cannot start.
  [[nodiscard]] static KestrixResult<IndexWriter> create(const index::Index& index,
                                                         uint64_t memory_budget);
  // The same with the thread count and budget given.
  [[nodiscard]] static KestrixResult<IndexWriter> create_with_options(const index::Index& index,
                                                                      IndexWriterOptions options);

  IndexWriter(IndexWriter&&) noexcept;
  IndexWriter& operator=(IndexWriter&&) = delete;
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;
  // Kills the segment updater, closes the queue, joins every thread and
  // releases the lock; what was not committed is discarded, "meta.json"
  // stays as the last commit left it.
  ~IndexWriter();

  // Queues the document; its opstamp, taken even when the call fails.
  // A document the segment writer would refuse is refused with its error
  // (SchemaError, or InvalidArgument for a value a fast field refuses).
  // ErrorInThread (WRITER_KILLED_TEXT) once an indexing thread failed or a
  // commit failed to restore the threads. Waits while the queue is full.
  // Concurrent calls reach the queue in opstamp order.
  [[nodiscard]] KestrixResult<Opstamp> add_document(schema::document::CompactDoc document);
  // Queues the deletion of every document added before it that holds the
  // term; its opstamp. The opstamp is taken also when the term's weight
  // cannot be built, whose error (a field not indexed) is returned.
  [[nodiscard]] KestrixResult<Opstamp> delete_term(const schema::Term& term);

  // Makes every addition and deletion so far durable; the commit's opstamp.
  [[nodiscard]] KestrixResult<Opstamp> commit();
  // The first half of commit: the threads have handed over their segments
  // and are restarted, the commit's opstamp is taken; the PreparedCommit
  // finishes it (with a payload if wanted). It borrows the writer.
  [[nodiscard]] KestrixResult<PreparedCommit> prepare_commit();

  // Closes the queue, waits until the indexing threads have handed over
  // their segments, then until no merge is queued or running (the merges
  // those plan included), and drops the writer: what was not committed is
  // discarded. The first error of an indexing thread, ErrorInThread
  // "Any { .. }" for a fault; merges report nothing.
  [[nodiscard]] KestrixResult<void> wait_merging_threads() &&;

  // Starts one more indexing thread on the current queue: ErrorInThread
  // (WORKER_KILLED_TEXT) when the status was killed, IoError when the
  // system refuses the thread (the status is then killed).
  [[nodiscard]] KestrixResult<void> add_indexing_worker();

  const index::Index& index() const;
  const SegmentUpdater& segment_updater() const;
  const DeleteQueue& delete_queue() const;
  const OpstampCounter& stamper() const;
  // The current status (replaced at every commit).
  WriterStatus status() const;
  uint64_t per_thread_budget() const;
  size_t num_threads() const;

 private:
  friend class PreparedCommit;
  explicit IndexWriter(std::unique_ptr<index_writer_impl::Inner> inner);
  [[nodiscard]] static KestrixResult<IndexWriter> create_impl(const index::Index& index,
                                                              IndexWriterOptions options,
                                                              bool check_budget);

  std::unique_ptr<index_writer_impl::Inner> inner_;
};

// A commit whose threads have been joined and restarted and whose opstamp is
// taken; commit() has the segment updater apply the deletions and write
// "meta.json". Dropping it without commit() writes nothing (the opstamp stays
// used).
class PreparedCommit {
 public:
  Opstamp opstamp() const { return opstamp_; }
  // Stored in "meta.json" under "payload".
  void set_payload(std::string payload) { payload_ = std::move(payload); }

  // SystemError "Segment updater killed" or the failed task's error.
  [[nodiscard]] KestrixResult<Opstamp> commit() &&;

 private:
  friend class IndexWriter;
  PreparedCommit(IndexWriter& writer, Opstamp opstamp) : writer_(&writer), opstamp_(opstamp) {}

  IndexWriter* writer_;
  Opstamp opstamp_;
  std::optional<std::string> payload_;
};

}  // namespace kestrix::indexer
