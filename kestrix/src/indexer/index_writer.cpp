// The index writer and its indexing threads. Each thread takes batches from
// the current queue into one in-memory segment at a time; when the segment
// reaches the thread's budget (less a margin, checked between batches) or the
// queue closes, it finishes the segment, applies the deletions queued among
// its documents and hands it to the segment updater, waiting until it is
// registered. A commit replaces the queue and the status, then joins the old
// threads one by one, starting a new thread on the new queue after each, so
// every document queued before it is in a registered segment when the
// commit's opstamp is taken. A thread ends with success (queue closed and
// drained), an error, or a fault (an exception escaping a library call),
// which its result records for the next commit; in the last two cases its
// IndexWriterBomb kills the status it started with.
#include "kestrix/indexer/index_writer.h"

#include <atomic>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kestrix/directory/directory_lock.h"
#include "kestrix/index/segment.h"
#include "kestrix/index/segment_id.h"
#include "kestrix/indexer/segment_entry.h"
#include "kestrix/indexer/segment_writer.h"
#include "kestrix/indexer/writer_threads.h"
#include "kx/channel.h"
#include "kx/log.h"
#include "kx/mutex.h"
#include "kx/thread.h"
#include "kx/thread_annotations.h"

namespace kestrix::indexer {

constexpr std::string_view LOG_TARGET = "kestrix::indexer::index_writer";
constexpr std::string_view PREPARED_COMMIT_LOG_TARGET = "kestrix::indexer::prepared_commit";

namespace index_writer_impl {

// What an indexing thread ended with; written by the thread before it ends,
// read by its owner after joining it.
struct WorkerResult {
  std::optional<KestrixError> error;
  bool is_fault = false;
};

struct WorkerHandle {
  std::jthread thread;
  std::shared_ptr<WorkerResult> result;
};

struct Inner {
  Inner(index::Index idx, directory::DirectoryLock writer_lock, OperationSender operation_sender,
        WriterStatus writer_status, SegmentUpdater segment_updater, DeleteQueue queue,
        OpstampCounter counter, IndexWriterOptions writer_options)
      : index(std::move(idx)),
        lock(std::move(writer_lock)),
        sender(std::move(operation_sender)),
        status(std::move(writer_status)),
        updater(std::move(segment_updater)),
        delete_queue(std::move(queue)),
        stamper(std::move(counter)),
        options(std::move(writer_options)) {}

  index::Index index;
  std::optional<directory::DirectoryLock> lock;
  OperationSender sender;
  WriterStatus status;
  std::vector<WorkerHandle> workers;  // in start order
  // Threads a failed commit stopped waiting for: they drain their old queue
  // and end; joined at destruction.
  std::vector<std::jthread> released_workers;
  SegmentUpdater updater;
  DeleteQueue delete_queue;
  OpstampCounter stamper;
  IndexWriterOptions options;
  uint64_t next_worker_number = 0;
  // Stamping and queueing happen together, so that the queues hold
  // additions and deletions in opstamp order: an indexing thread skips the
  // deletions older than a segment's first document, which must then be
  // older than all of them.
  kx::Mutex order_mutex;
  kx::Mutex checker_mutex;  // guards checker
  // None when the fast-field analyzers are missing: the indexing threads
  // then fail on their first segment with that error.
  std::optional<DocumentChecker> checker KX_GUARDED_BY(checker_mutex);
  // Set when a commit failed while joining or restarting the threads: too
  // few threads would drain the queue, and a later commit would miss the
  // failed segment's documents.
  std::atomic<bool> is_broken = false;
};

}  // namespace index_writer_impl

namespace {

using index_writer_impl::WorkerResult;

KestrixError killed_error() {
  return KestrixError(KestrixError::ErrorInThread{std::string(WRITER_KILLED_TEXT)});
}

// Everything an indexing thread owns from its start to its end.
struct WorkerState {
  OperationReceiver receiver;
  IndexWriterBomb bomb;
  SegmentUpdater updater;
  DeleteCursor delete_cursor;
  index::Index index;
  uint64_t budget;
  DeletionSourceOpener open;
  std::shared_ptr<WorkerResult> result;
  // Batches taken from the queue and not yet indexed, from `next_taken` on.
  std::vector<OperationBatch> taken = {};
  size_t next_taken = 0;
};

// The next batch holding an operation; none once the queue is closed and
// drained. The batches queued at the time are taken up to TAKE_AT_ONCE
// together: a thread then indexes runs of documents added one after the
// other (often passages of one text), which compress better side by side in
// its store blocks and posting lists, and takes the queue's lock (and wakes
// an add_document waiting for room) once per take rather than per batch.
// They are indexed in queue order, one batch at a time as before.
std::optional<OperationBatch> next_batch(WorkerState& state) {
  constexpr size_t TAKE_AT_ONCE = 32;
  while (true) {
    if (state.next_taken == state.taken.size()) {
      state.taken.clear();
      state.next_taken = 0;
      if (state.receiver.recv_up_to(TAKE_AT_ONCE, state.taken) == 0) return std::nullopt;
    }
    OperationBatch batch = std::move(state.taken[state.next_taken++]);
    if (!batch.empty()) return batch;
  }
}

// Adds batches to the segment, starting with `batch`, until the segment
// reaches its budget or the queue is drained. A document the schema refuses
// is logged and skipped.
KestrixResult<void> fill_segment(WorkerState& state, SegmentWriter& writer, OperationBatch batch) {
  const uint64_t threshold = state.budget > MARGIN_IN_BYTES ? state.budget - MARGIN_IN_BYTES : 0;
  while (true) {
    for (AddOperation& operation : batch) {
      if (KestrixResult<void> checked = writer.check_document(operation.document);
          checked.is_err()) {
        KX_WARN(LOG_TARGET, "Skipping the document of opstamp {}: {}", operation.opstamp,
                checked.error().to_string());
        continue;
      }
      KX_TRY(writer.add_document(std::move(operation)));
    }
    if (writer.memory_usage() >= threshold) {
      KX_INFO(LOG_TARGET, "Buffer limit reached, flushing segment with maxdoc={}.",
              writer.max_doc());
      return {};
    }
    std::optional<OperationBatch> next = next_batch(state);
    if (!next.has_value()) return {};
    batch = std::move(*next);
  }
}

KestrixResult<void> index_documents(WorkerState& state) {
  while (true) {
    std::optional<OperationBatch> batch = next_batch(state);
    if (!batch.has_value()) {
      state.bomb.defuse();
      return {};
    }
    state.delete_cursor.skip_below(batch->front().opstamp);
    index::Segment segment = state.index.segment(
        state.index.create_segment_meta(index::SegmentId::generate_random(), 0));
    KX_TRY(SegmentWriter writer, SegmentWriter::for_segment(state.budget, segment));
    DeleteCursor segment_cursor = state.delete_cursor;
    KX_TRY(fill_segment(state, writer, std::move(*batch)));
    // The writer is being destroyed: what was not committed is discarded.
    if (!state.updater.is_alive()) continue;
    const uint32_t max_doc = writer.max_doc();
    // Every document of the segment was refused.
    if (max_doc == 0) continue;
    KX_TRY(std::vector<Opstamp> doc_opstamps, std::move(writer).finalize());
    segment = std::move(segment).with_max_doc(max_doc);
    KX_TRY(std::optional<kestrix_common::BitSet> alive,
           apply_deletes(segment, segment_cursor, doc_opstamps, state.open));
    const index::SegmentMeta& meta = segment.meta();
    meta.clear_temp_store_flag();
    SegmentEntry entry(meta, std::move(segment_cursor), std::move(alive));
    KX_TRY(state.updater.schedule_add_segment(std::move(entry)).wait());
  }
}

// The body of an indexing thread. The state is released here, on the
// thread, so that an armed guard kills the status before the thread ends.
void run_worker(std::shared_ptr<WorkerState> state) {
  const std::shared_ptr<WorkerResult> result = state->result;
  KX_DEBUG(LOG_TARGET, "Indexing thread started");
  try {
    KestrixResult<void> outcome = index_documents(*state);
    if (outcome.is_err()) result->error = std::move(outcome).error();
    state.reset();
  } catch (const std::exception& e) {
    KX_ERROR(LOG_TARGET, "An indexing thread failed: {}", e.what());
    result->is_fault = true;
    state.reset();
  } catch (...) {
    KX_ERROR(LOG_TARGET, "An indexing thread failed");
    result->is_fault = true;
    state.reset();
  }
}

}  // namespace

IndexWriter::IndexWriter(std::unique_ptr<index_writer_impl::Inner> inner)
    : inner_(std::move(inner)) {}

IndexWriter::IndexWriter(IndexWriter&&) noexcept = default;

KestrixResult<IndexWriter> IndexWriter::create(const index::Index& index, uint64_t memory_budget) {
  KX_TRY(const size_t num_processors, available_processors());
  const IndexingThreads threads = indexing_threads_for(num_processors, memory_budget);
  IndexWriterOptions options;
  options.num_threads = threads.num_threads;
  options.per_thread_budget = threads.per_thread_budget;
  return create_impl(index, std::move(options), true);
}

KestrixResult<IndexWriter> IndexWriter::create_with_options(const index::Index& index,
                                                            IndexWriterOptions options) {
  return create_impl(index, std::move(options), false);
}

KestrixResult<IndexWriter> IndexWriter::create_impl(const index::Index& index,
                                                    IndexWriterOptions options, bool check_budget) {
  KX_TRY(directory::DirectoryLock lock,
         index.directory().acquire_lock(directory::INDEX_WRITER_LOCK),
         [](directory::LockError error) {
           return KestrixError(
               KestrixError::LockFailure{std::move(error), std::string(LOCK_FAILURE_TEXT)});
         });
  if (check_budget) KX_TRY(check_per_thread_budget(options.per_thread_budget));
  auto [sender, receiver] = kx::channel::bounded<OperationBatch>(OPERATION_QUEUE_CAPACITY);
  DeleteQueue delete_queue;
  KX_TRY(const index::IndexMeta meta, index.load_metas());
  OpstampCounter stamper(meta.opstamp);
  KX_TRY(SegmentUpdater updater,
         SegmentUpdater::create(index, stamper, delete_queue.cursor(), NUM_MERGE_THREADS,
                                options.deletion_source));
  // A commit, merge or collection cut short by a kill leaves managed files
  // that no commit names, and a replayed commit needs some of those names
  // again (a delete file is named by its segment and opstamp). The lock
  // keeps every other writer out, and the committed segments are alive in
  // the updater, so only such leftovers go. A failure is logged by the
  // collection and tried again after the next commit.
  (void)garbage_collect_files(updater);
  WriterStatus status(std::move(receiver));
  KestrixResult<DocumentChecker> checker = DocumentChecker::for_index(index);
  const size_t num_threads = options.num_threads;
  // From here on a failure destroys the writer, which joins what it started.
  IndexWriter writer(std::make_unique<index_writer_impl::Inner>(
      index, std::move(lock), std::move(sender), std::move(status), std::move(updater),
      std::move(delete_queue), std::move(stamper), std::move(options)));
  if (checker.is_ok()) {
    kx::MutexLock checker_lock(writer.inner_->checker_mutex);
    writer.inner_->checker.emplace(std::move(checker).value());
  }
  for (size_t i = 0; i < num_threads; ++i) KX_TRY(writer.add_indexing_worker());
  return writer;
}

IndexWriter::~IndexWriter() {
  if (inner_ == nullptr) return;  // moved from
  index_writer_impl::Inner& inner = *inner_;
  inner.updater.kill();
  {
    // The old queue closes once drained; nothing can be sent any more.
    auto [sender, receiver] = kx::channel::bounded<OperationBatch>(1);
    inner.sender = std::move(sender);
  }
  for (index_writer_impl::WorkerHandle& worker : inner.workers) worker.thread.join();
  for (std::jthread& thread : inner.released_workers) thread.join();
  inner.workers.clear();
  inner.released_workers.clear();
  inner.updater.join_threads();
  inner_.reset();  // the writer lock goes with the rest
}

KestrixResult<void> IndexWriter::wait_merging_threads() && {
  IndexWriter self(std::move(*this));
  index_writer_impl::Inner& inner = *self.inner_;
  {
    // The old queue closes once drained; the threads hand over what they hold.
    auto [sender, receiver] = kx::channel::bounded<OperationBatch>(1);
    inner.sender = std::move(sender);
  }
  std::optional<KestrixError> failure;
  for (index_writer_impl::WorkerHandle& worker : inner.workers) {
    worker.thread.join();
    if (failure.has_value()) continue;
    if (worker.result->is_fault) {
      failure = KestrixError(KestrixError::ErrorInThread{std::string(THREAD_FAULT_TEXT)});
    } else if (worker.result->error.has_value()) {
      failure = *worker.result->error;
    }
  }
  inner.workers.clear();
  for (std::jthread& thread : inner.released_workers) thread.join();
  inner.released_workers.clear();
  inner.updater.wait_merging_threads();
  if (failure.has_value()) return kx::Err(std::move(*failure));
  return {};
}

KestrixResult<Opstamp> IndexWriter::add_document(schema::document::CompactDoc document) {
  index_writer_impl::Inner& inner = *inner_;
  // A document the segment writer would refuse is refused here, where the
  // caller learns why.
  KestrixResult<void> checked;
  {
    kx::MutexLock lock(inner.checker_mutex);
    if (inner.checker.has_value()) checked = inner.checker->check(document);
  }
  // Held while the send waits for room: later additions wait behind it.
  kx::MutexLock order(inner.order_mutex);
  const Opstamp opstamp = inner.stamper.next_opstamp();
  if (checked.is_err()) return kx::Err(std::move(checked).error());
  OperationBatch batch;
  batch.push_back(AddOperation{opstamp, std::move(document)});
  if (inner.is_broken.load() || !inner.status.is_alive()) return kx::Err(killed_error());
  if (inner.sender.send(std::move(batch)).is_err()) return kx::Err(killed_error());
  return opstamp;
}

KestrixResult<Opstamp> IndexWriter::delete_term(const schema::Term& term) {
  index_writer_impl::Inner& inner = *inner_;
  if (inner.is_broken.load()) {
    (void)inner.stamper.next_opstamp();
    return kx::Err(killed_error());
  }
  // The weight is built before the opstamp is taken.
  KestrixResult<std::shared_ptr<const query::Weight>> weight =
      inner.options.delete_weight(inner.index.schema(), term);
  kx::MutexLock order(inner.order_mutex);
  const Opstamp opstamp = inner.stamper.next_opstamp();
  if (weight.is_err()) return kx::Err(std::move(weight).error());
  inner.delete_queue.append(DeleteOperation{opstamp, std::move(weight).value()});
  return opstamp;
}

KestrixResult<void> IndexWriter::add_indexing_worker() {
  index_writer_impl::Inner& inner = *inner_;
  std::optional<OperationReceiver> receiver = inner.status.operation_receiver();
  if (!receiver.has_value()) {
    return kx::Err(KestrixError(KestrixError::ErrorInThread{std::string(WORKER_KILLED_TEXT)}));
  }
  auto result = std::make_shared<WorkerResult>();
  auto state = std::make_shared<WorkerState>(WorkerState{
      std::move(*receiver), inner.status.create_bomb(), inner.updater, inner.delete_queue.cursor(),
      inner.index, inner.options.per_thread_budget, inner.options.deletion_source, result});
  std::jthread thread;
  try {
    thread = kx::spawn_named(indexing_thread_name(inner.next_worker_number),
                             [state]() mutable { run_worker(std::move(state)); });
  } catch (const std::system_error& e) {
    // Dropping what was prepared sets the guard off: the status is killed.
    state.reset();
    return kx::Err(KestrixError(kx::IoError::from_errno(e.code().value(), "indexing thread")));
  }
  state.reset();
  inner.workers.push_back(index_writer_impl::WorkerHandle{std::move(thread), std::move(result)});
  ++inner.next_worker_number;
  return {};
}

KestrixResult<Opstamp> IndexWriter::commit() {
  KX_TRY(PreparedCommit prepared, prepare_commit());
  return std::move(prepared).commit();
}

KestrixResult<PreparedCommit> IndexWriter::prepare_commit() {
  index_writer_impl::Inner& inner = *inner_;
  if (inner.is_broken.load()) return kx::Err(killed_error());
  KX_INFO(LOG_TARGET, "Preparing commit");
  auto [sender, receiver] = kx::channel::bounded<OperationBatch>(OPERATION_QUEUE_CAPACITY);
  inner.sender = std::move(sender);
  inner.status = WriterStatus(std::move(receiver));
  std::vector<index_writer_impl::WorkerHandle> old_workers = std::move(inner.workers);
  inner.workers.clear();
  for (size_t i = 0; i < old_workers.size(); ++i) {
    old_workers[i].thread.join();
    const WorkerResult& result = *old_workers[i].result;
    std::optional<KestrixError> failure;
    if (result.is_fault) {
      failure = KestrixError(KestrixError::ErrorInThread{std::string(THREAD_FAULT_TEXT)});
    } else if (result.error.has_value()) {
      failure = *result.error;
    } else if (KestrixResult<void> started = add_indexing_worker(); started.is_err()) {
      failure = std::move(started).error();
    }
    if (failure.has_value()) {
      for (size_t j = i + 1; j < old_workers.size(); ++j) {
        inner.released_workers.push_back(std::move(old_workers[j].thread));
      }
      inner.is_broken.store(true);
      return kx::Err(std::move(*failure));
    }
  }
  const Opstamp opstamp = inner.stamper.next_opstamp();
  KX_INFO(LOG_TARGET, "Prepared commit {}", opstamp);
  return PreparedCommit(*this, opstamp);
}

KestrixResult<Opstamp> PreparedCommit::commit() && {
  KX_INFO(PREPARED_COMMIT_LOG_TARGET, "committing {}", opstamp_);
  return writer_->inner_->updater.schedule_commit(opstamp_, std::move(payload_)).wait();
}

const index::Index& IndexWriter::index() const { return inner_->index; }
const SegmentUpdater& IndexWriter::segment_updater() const { return inner_->updater; }
const DeleteQueue& IndexWriter::delete_queue() const { return inner_->delete_queue; }
const OpstampCounter& IndexWriter::stamper() const { return inner_->stamper; }
WriterStatus IndexWriter::status() const { return inner_->status; }
uint64_t IndexWriter::per_thread_budget() const { return inner_->options.per_thread_budget; }
size_t IndexWriter::num_threads() const { return inner_->options.num_threads; }

}  // namespace kestrix::indexer

namespace kestrix::index {

KestrixResult<indexer::IndexWriter> Index::writer(uint64_t memory_budget) const {
  return indexer::IndexWriter::create(*this, memory_budget);
}

}  // namespace kestrix::index
