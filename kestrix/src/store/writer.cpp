// The document store writer. Documents are appended to the current block with
// their start offsets; a block is closed once its length plus 8 bytes per
// document exceeds the block size, and then carries its start offsets and
// document count at its end. The compressor (BlockCompressorImpl) stores each
// closed block (LZ4 behind a 4-byte length, or as it is), records its
// checkpoint in the skip index builder and, when the writer closes, appends
// the skip index and the store footer. With the dedicated thread the writer
// sends copies of its closed blocks, and readers to stack, through a channel
// of 3 messages to a "docstore-compressor-thread" that owns the compressor;
// the thread ends with the first error, or after closing the compressor once
// the channel is closed and drained, and whoever joins it takes its outcome.
#include "kestrix/store/writer.h"

#include <fmt/core.h>
#include <lz4.h>
#include <lz4hc.h>

#include <atomic>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "kestrix/schema/document/stored_document.h"
#include "kestrix_common/bytes.h"
#include "kx/channel.h"
#include "kx/mutex.h"
#include "kx/thread.h"
#include "kx/thread_annotations.h"
#include "store/compressor_hooks_impl.h"

namespace kestrix::store {
namespace {

using directory::WritePtr;
using kestrix_common::CountingWriter;

kx::Mutex g_hooks_mutex;  // guards g_hooks
detail::CompressorThreadHooks g_hooks KX_GUARDED_BY(g_hooks_mutex);
std::atomic<size_t> g_live_threads = 0;

kx::IoError other_error(std::string text) {
  return kx::IoError(kx::IoErrorKind::Other, std::move(text));
}

// Blocks are compressed with LZ4's high-compression match finder at its
// default level: the output is the plain LZ4 block format, read back by the
// same decoder, and on prose about an eighth smaller than the fast
// compressor's, at about six times its cost, which the compressor thread
// overlaps with indexing. Levels 3 to 8 save a little less for a little less
// work; from level 10 on the work doubles for half a percent.
constexpr int LZ4_HC_LEVEL = LZ4HC_CLEVEL_DEFAULT;

// The match finder's tables, allocated once per writer and reused per block.
struct Lz4HcStateDeleter {
  void operator()(LZ4_streamHC_t* state) const { LZ4_freeStreamHC(state); }
};
using Lz4HcState = std::unique_ptr<LZ4_streamHC_t, Lz4HcStateDeleter>;

kx::IoError invalid_input(std::string text) {
  return kx::IoError(kx::IoErrorKind::InvalidInput, std::move(text));
}

void append_u32(std::vector<uint8_t>& out, uint32_t value) {
  kestrix_common::append_le(value, 4, out);
}

}  // namespace

namespace detail {

void set_compressor_thread_hooks(CompressorThreadHooks hooks) {
  kx::MutexLock lock(g_hooks_mutex);
  g_hooks = std::move(hooks);
}

size_t live_compressor_threads() { return g_live_threads.load(); }

}  // namespace detail

// Compresses and writes blocks, stacks stores and finishes the file.
class BlockCompressorImpl {
 public:
  BlockCompressorImpl(Compressor compressor, WritePtr output)
      : compressor_(compressor), output_(std::move(output)) {}

  kx::IoResult<void> compress_block_and_write(std::span<const uint8_t> block, uint32_t num_docs) {
    KX_ASSERT_MSG(num_docs > 0, "assertion failed: num_docs_in_block > 0");
    if (num_docs > std::numeric_limits<DocId>::max() - first_doc_in_block_) {
      return kx::Err(invalid_input("a doc store holds at most 2^32 - 1 documents"));
    }
    buffer_.clear();
    if (compressor_ == Compressor::Lz4) {
      if (block.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
        return kx::Err(
            kx::IoError(kx::IoErrorKind::InvalidData,
                        fmt::format("lz4 cannot compress a block of {} bytes", block.size())));
      }
      const int input_len = static_cast<int>(block.size());
      const int bound = LZ4_compressBound(input_len);
      buffer_.resize(4 + static_cast<size_t>(bound));
      kestrix_common::store_le(static_cast<uint32_t>(block.size()), buffer_.data());
      if (lz4_hc_state_ == nullptr) lz4_hc_state_.reset(LZ4_createStreamHC());
      if (lz4_hc_state_ == nullptr) {
        return kx::Err(other_error("cannot allocate the lz4 compressor's tables"));
      }
      const int written = LZ4_compress_HC_extStateHC(
          lz4_hc_state_.get(), reinterpret_cast<const char*>(block.data()),
          reinterpret_cast<char*>(buffer_.data() + 4), input_len, bound, LZ4_HC_LEVEL);
      if (written <= 0) {
        return kx::Err(kx::IoError(kx::IoErrorKind::InvalidData, "lz4 block compression failed"));
      }
      buffer_.resize(4 + static_cast<size_t>(written));
    } else {
      buffer_.assign(block.begin(), block.end());
    }
    const uint64_t start = output_.written_bytes();
    KX_TRY(output_.write_all(buffer_));
    const uint64_t end = output_.written_bytes();
    skip_index_.insert({first_doc_in_block_, first_doc_in_block_ + num_docs, start, end});
    first_doc_in_block_ += num_docs;
    return {};
  }

  // Copies the reader's blocks unchanged and shifts its checkpoints by the
  // documents and bytes written so far. The checkpoints are checked first:
  // they must run from document 0 and byte 0 over exactly the block region.
  kx::IoResult<void> stack(const StoreReader& reader) {
    std::vector<Checkpoint> checkpoints;
    CheckpointStream stream = reader.skip_index().checkpoints();
    while (stream.advance()) checkpoints.push_back(stream.checkpoint());
    KX_TRY(stream.status());
    if (checkpoints.empty()) return reader.check_blocks_covered(std::nullopt);
    KX_TRY(reader.check_blocks_covered(checkpoints.back()));
    const DocId doc_shift = first_doc_in_block_;
    if (checkpoints.back().doc_end > std::numeric_limits<DocId>::max() - doc_shift) {
      return kx::Err(invalid_input("a doc store holds at most 2^32 - 1 documents"));
    }
    const uint64_t byte_shift = output_.written_bytes();
    KX_TRY(kestrix_common::SharedBytes blocks, reader.block_data().read_bytes());
    KX_TRY(output_.write_all(blocks.as_span()));
    for (const Checkpoint& c : checkpoints) {
      skip_index_.insert({c.doc_start + doc_shift, c.doc_end + doc_shift, c.byte_start + byte_shift,
                          c.byte_end + byte_shift});
    }
    first_doc_in_block_ = checkpoints.back().doc_end + doc_shift;
    return {};
  }

  kx::IoResult<void> close() && {
    const uint64_t skip_index_offset = output_.written_bytes();
    KX_TRY(std::move(skip_index_).write(output_));
    std::vector<uint8_t> footer;
    append_u32(footer, DOC_STORE_VERSION);
    kestrix_common::append_le(skip_index_offset, 8, footer);
    footer.push_back(compressor_id(compressor_));
    footer.resize(DOC_STORE_FOOTER_LEN, 0);
    KX_TRY(output_.write_all(footer));
    return output_.terminate_ref();
  }

 private:
  Compressor compressor_;
  DocId first_doc_in_block_ = 0;
  SkipIndexBuilder skip_index_;
  std::vector<uint8_t> buffer_;  // the stored form of the block being written
  Lz4HcState lz4_hc_state_;      // made at the first lz4 block
  CountingWriter<WritePtr> output_;
};

namespace {

struct ClosedBlock {
  std::vector<uint8_t> bytes;  // exactly the block, offsets and count included
  uint32_t num_docs;
};
// A reader to stack travels boxed: the message stays two words wide.
using BlockCompressorMessage = std::variant<ClosedBlock, std::unique_ptr<StoreReader>>;

// What the compressor thread owns, behind a shared pointer because the
// thread's body must be copyable.
struct CompressorThreadState {
  CompressorThreadState(BlockCompressorImpl impl, kx::channel::Receiver<BlockCompressorMessage> rx)
      : compressor(std::move(impl)), receiver(std::move(rx)) {}

  // Owned by the thread from its start.
  std::optional<BlockCompressorImpl> compressor;
  std::optional<kx::channel::Receiver<BlockCompressorMessage>> receiver;
  // Set by the writer's destructor: stop without finishing the file.
  std::atomic<bool> abandoned = false;
  // Written by the thread just before it ends, read after the join; empty
  // when the thread stopped on an unexpected failure.
  std::optional<kx::IoResult<void>> outcome;
  std::function<void()> on_message;  // the test hook, taken when the thread starts
};

kx::IoResult<void> handle(BlockCompressorImpl& compressor, const BlockCompressorMessage& message) {
  if (const auto* block = std::get_if<ClosedBlock>(&message)) {
    return compressor.compress_block_and_write(block->bytes, block->num_docs);
  }
  return compressor.stack(*std::get<std::unique_ptr<StoreReader>>(message));
}

void run_compressor_thread(CompressorThreadState& state) {
  const std::function<void()>& on_message = state.on_message;
  try {
    while (std::optional<BlockCompressorMessage> message = state.receiver->recv()) {
      if (state.abandoned.load()) break;
      if (on_message) on_message();
      kx::IoResult<void> done = handle(*state.compressor, *message);
      if (done.is_err()) {
        // Senders see the receiver gone; the file is left unfinished.
        state.receiver.reset();
        state.compressor.reset();
        state.outcome = std::move(done);
        return;
      }
    }
    state.receiver.reset();
    if (state.abandoned.load()) {
      state.compressor.reset();
      state.outcome = kx::IoResult<void>();
      return;
    }
    kx::IoResult<void> closed = std::move(*state.compressor).close();
    state.compressor.reset();
    state.outcome = std::move(closed);
  } catch (...) {
    // The outcome stays empty: the joiner reports a panicked thread.
    state.receiver.reset();
    state.compressor.reset();
  }
}

// The owner of the compressor thread: the sending end and the join handle.
class DedicatedThreadBlockCompressorImpl {
 public:
  static kx::IoResult<std::unique_ptr<DedicatedThreadBlockCompressorImpl>> create(
      BlockCompressorImpl compressor) {
    auto [tx, rx] = kx::channel::bounded<BlockCompressorMessage>(3);
    auto state = std::make_shared<CompressorThreadState>(std::move(compressor), std::move(rx));
    std::jthread thread;
    g_live_threads.fetch_add(1);
    try {
      std::function<void()> before_spawn;
      {
        kx::MutexLock lock(g_hooks_mutex);
        before_spawn = g_hooks.before_spawn;
        state->on_message = g_hooks.on_message;
      }
      if (before_spawn) before_spawn();
      thread = kx::spawn_named("docstore-compressor-thread", [state] {
        run_compressor_thread(*state);
        g_live_threads.fetch_sub(1);
      });
    } catch (const std::system_error& e) {
      g_live_threads.fetch_sub(1);
      return kx::Err(kx::IoError::from_errno(e.code().value(), "docstore-compressor-thread"));
    }
    return std::make_unique<DedicatedThreadBlockCompressorImpl>(std::move(tx), std::move(state),
                                                                std::move(thread));
  }

  // Use create(): the thread runs already.
  DedicatedThreadBlockCompressorImpl(kx::channel::Sender<BlockCompressorMessage> sender,
                                     std::shared_ptr<CompressorThreadState> state,
                                     std::jthread thread)
      : sender_(std::move(sender)), state_(std::move(state)), thread_(std::move(thread)) {}

  ~DedicatedThreadBlockCompressorImpl() {
    if (!thread_.has_value()) return;
    // Destroyed unclosed: the thread drops what is queued and ends unfinished.
    state_->abandoned.store(true);
    sender_.reset();
    thread_->join();
  }
  DedicatedThreadBlockCompressorImpl(const DedicatedThreadBlockCompressorImpl&) = delete;
  DedicatedThreadBlockCompressorImpl& operator=(const DedicatedThreadBlockCompressorImpl&) = delete;

  kx::IoResult<void> send(BlockCompressorMessage message) {
    if (!sender_.has_value()) return harvest_thread_result();
    if (sender_->send(std::move(message)).is_ok()) return {};
    // The thread ended on an error and dropped its end.
    sender_.reset();
    KX_TRY(harvest_thread_result());
    return kx::Err(other_error("Unidentified error."));
  }

  kx::IoResult<void> close() {
    sender_.reset();
    return harvest_thread_result();
  }

 private:
  // Joins the thread once and takes its outcome.
  kx::IoResult<void> harvest_thread_result() {
    if (!thread_.has_value()) return kx::Err(other_error("Thread already joined."));
    thread_->join();
    thread_.reset();
    if (!state_->outcome.has_value()) return kx::Err(other_error("Compressing thread panicked."));
    return std::move(*state_->outcome);
  }

  std::optional<kx::channel::Sender<BlockCompressorMessage>> sender_;
  std::shared_ptr<CompressorThreadState> state_;
  std::optional<std::jthread> thread_;  // empty once joined
};

}  // namespace

// The compressor on the writer's thread or behind the dedicated thread.
class BlockCompressor {
 public:
  explicit BlockCompressor(BlockCompressorImpl same_thread) : impl_(std::move(same_thread)) {}
  explicit BlockCompressor(std::unique_ptr<DedicatedThreadBlockCompressorImpl> dedicated)
      : impl_(std::move(dedicated)) {}

  kx::IoResult<void> compress(std::span<const uint8_t> block, uint32_t num_docs) {
    if (auto* same = std::get_if<BlockCompressorImpl>(&impl_)) {
      return same->compress_block_and_write(block, num_docs);
    }
    return dedicated().send(
        ClosedBlock{std::vector<uint8_t>(block.begin(), block.end()), num_docs});
  }

  kx::IoResult<void> stack(StoreReader reader) {
    if (auto* same = std::get_if<BlockCompressorImpl>(&impl_)) return same->stack(reader);
    return dedicated().send(std::make_unique<StoreReader>(std::move(reader)));
  }

  kx::IoResult<void> close() {
    if (auto* same = std::get_if<BlockCompressorImpl>(&impl_)) return std::move(*same).close();
    return dedicated().close();
  }

 private:
  DedicatedThreadBlockCompressorImpl& dedicated() {
    return *std::get<std::unique_ptr<DedicatedThreadBlockCompressorImpl>>(impl_);
  }

  std::variant<BlockCompressorImpl, std::unique_ptr<DedicatedThreadBlockCompressorImpl>> impl_;
};

StoreWriter::StoreWriter(Compressor compressor, size_t block_size,
                         std::unique_ptr<BlockCompressor> blocks)
    : compressor_(compressor), block_size_(block_size), blocks_(std::move(blocks)) {}

StoreWriter::StoreWriter(StoreWriter&&) noexcept = default;
StoreWriter& StoreWriter::operator=(StoreWriter&&) noexcept = default;
StoreWriter::~StoreWriter() = default;

kx::IoResult<StoreWriter> StoreWriter::create(WritePtr output, Compressor compressor,
                                              size_t block_size, bool dedicated_thread) {
  BlockCompressorImpl impl(compressor, std::move(output));
  std::unique_ptr<BlockCompressor> blocks;
  if (dedicated_thread) {
    KX_TRY(auto thread, DedicatedThreadBlockCompressorImpl::create(std::move(impl)));
    blocks = std::make_unique<BlockCompressor>(std::move(thread));
  } else {
    blocks = std::make_unique<BlockCompressor>(std::move(impl));
  }
  return StoreWriter(compressor, block_size, std::move(blocks));
}

kx::IoResult<void> StoreWriter::add_document(const schema::document::CompactDoc& doc,
                                             const schema::Schema& schema) {
  const size_t start = current_block_.size();
  doc_pos_.push_back(static_cast<uint32_t>(start));
  KX_TRY(schema::document::write_stored_document(schema, doc, current_block_));
  return finish_document(start);
}

kx::IoResult<void> StoreWriter::add_document_bytes(std::span<const uint8_t> bytes) {
  const size_t start = current_block_.size();
  doc_pos_.push_back(static_cast<uint32_t>(start));
  current_block_.insert(current_block_.end(), bytes.begin(), bytes.end());
  return finish_document(start);
}

kx::IoResult<void> StoreWriter::finish_document(size_t start) {
  // Start offsets, the document count and the lz4 length prefix are 32 bits.
  const uint64_t closed_len =
      static_cast<uint64_t>(current_block_.size()) + 4 * static_cast<uint64_t>(doc_pos_.size()) + 4;
  if (closed_len > std::numeric_limits<uint32_t>::max()) {
    return kx::Err(
        invalid_input(fmt::format("a document of {} bytes does not fit in a doc store block",
                                  current_block_.size() - start)));
  }
  if (current_block_.size() + 8 * doc_pos_.size() > block_size_) {
    return send_current_block_to_compressor();
  }
  return {};
}

kx::IoResult<void> StoreWriter::send_current_block_to_compressor() {
  if (doc_pos_.empty()) return {};
  for (uint32_t pos : doc_pos_) append_u32(current_block_, pos);
  append_u32(current_block_, static_cast<uint32_t>(doc_pos_.size()));
  KX_TRY(blocks_->compress(current_block_, static_cast<uint32_t>(doc_pos_.size())));
  current_block_.clear();
  doc_pos_.clear();
  return {};
}

kx::IoResult<void> StoreWriter::stack_store(StoreReader reader) {
  if (reader.version() != DOC_STORE_VERSION) {
    return kx::Err(invalid_input(
        fmt::format("only doc stores of version {} can be stacked, this one has version {}",
                    DOC_STORE_VERSION, reader.version())));
  }
  if (!(reader.decompressor() == compressor_)) {
    return kx::Err(invalid_input(
        fmt::format("cannot stack a doc store compressed with {} into one compressed with {}",
                    decompressor_name(reader.decompressor()), compressor_name(compressor_))));
  }
  KX_TRY(send_current_block_to_compressor());
  return blocks_->stack(std::move(reader));
}

kx::IoResult<void> StoreWriter::close() && {
  KX_TRY(send_current_block_to_compressor());
  return blocks_->close();
}

StoreMergeMethod store_merge_method(const StoreReader& reader, bool has_deletes,
                                    Compressor writer_compressor) {
  if (reader.version() != DOC_STORE_VERSION) return StoreMergeMethod::Reencode;
  if (has_deletes || !(reader.decompressor() == writer_compressor)) {
    return StoreMergeMethod::CopyRaw;
  }
  // Small stores are re-blocked rather than stacked; counting stops at 7.
  size_t num_blocks = 0;
  CheckpointStream checkpoints = reader.skip_index().checkpoints();
  while (num_blocks < 7 && checkpoints.advance()) ++num_blocks;
  // Damaged checkpoints: the copy reports them.
  if (checkpoints.status().is_err()) return StoreMergeMethod::CopyRaw;
  return num_blocks >= 6 ? StoreMergeMethod::Stack : StoreMergeMethod::CopyRaw;
}

KestrixResult<void> append_store(StoreWriter& writer, StoreReader reader,
                                 const std::optional<fastfield::AliveBitSet>& alive) {
  const StoreMergeMethod method =
      store_merge_method(reader, alive.has_value(), writer.compressor());
  if (method == StoreMergeMethod::Stack) {
    KX_TRY(writer.stack_store(std::move(reader)));
    return {};
  }
  RawDocStream docs = reader.iter_raw(alive);
  std::vector<uint8_t> reencoded;
  while (docs.advance()) {
    if (method == StoreMergeMethod::CopyRaw) {
      KX_TRY(writer.add_document_bytes(docs.bytes().as_span()));
      continue;
    }
    KX_TRY(schema::document::CompactDoc doc,
           schema::document::read_stored_document(docs.bytes().as_span(), reader.version()));
    reencoded.clear();
    KX_TRY(schema::document::write_stored_fields(
        doc, [](const auto&) { return true; }, reencoded));
    KX_TRY(writer.add_document_bytes(reencoded));
  }
  return docs.status();
}

}  // namespace kestrix::store
