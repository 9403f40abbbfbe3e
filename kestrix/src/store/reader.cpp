// The document store reader. Open reads the 28-byte store footer at the end
// of the file, splits the rest at the skip index offset into the block region
// and the skip index, and keeps the skip index bytes in memory. A document is
// found by one walk per skip index layer; its block is read from the block
// region and decompressed, or taken from the cache, which maps a block's start
// offset to its decompressed bytes. The cache's lock is held only to look up or
// insert: two threads that miss the same block both decompress it, and the
// later insertion replaces the earlier one. Every length and offset read from
// the file is checked before it is used, so damaged bytes give an error.
#include "kestrix/store/reader.h"

#include <fmt/core.h>
#include <lz4.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <utility>
#include <vector>

#include "kestrix_common/bytes.h"
#include "kx/assert.h"
#include "kx/mutex.h"
#include "kx/thread_annotations.h"

namespace kestrix::store {
namespace {

using kestrix_common::FileSlice;
using kestrix_common::SharedBytes;

kx::IoError invalid_data(std::string text) {
  return kx::IoError(kx::IoErrorKind::InvalidData, std::move(text));
}

KestrixError corruption(std::string comment) {
  return DataCorruption::comment_only(std::move(comment));
}

struct StoreFooter {
  uint32_t version;
  uint64_t skip_index_offset;
  uint8_t compressor_id;
};

// The only decoder of the footer's bytes (DOC_STORE_FOOTER_LEN of them).
StoreFooter decode_footer(std::span<const uint8_t> bytes) {
  KX_ASSERT(bytes.size() == DOC_STORE_FOOTER_LEN);
  return {kestrix_common::load_le<uint32_t>(bytes.data()),
          kestrix_common::load_le<uint64_t>(bytes.data() + 4), bytes[12]};
}

// The largest block an LZ4 block of `compressed` bytes can decode to: one
// byte of input expands to at most 255 bytes of output, and no block the
// writer compresses (nor the decoder can produce) is longer than
// LZ4_MAX_INPUT_SIZE.
uint64_t max_lz4_output(uint64_t compressed) {
  return std::min<uint64_t>(255 * compressed + 16, LZ4_MAX_INPUT_SIZE);
}

kx::IoResult<SharedBytes> decompress_lz4(std::span<const uint8_t> stored) {
  if (stored.size() < 4) return kx::Err(kx::IoError(kx::IoErrorKind::InvalidData, ""));
  const uint32_t len = kestrix_common::load_le<uint32_t>(stored.data());
  const std::span<const uint8_t> in = stored.subspan(4);
  if (len > max_lz4_output(in.size()) || in.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    return kx::Err(invalid_data("doc store block not completely decompressed, data corruption"));
  }
  // Left uninitialised: the decoder writes every byte it reports, and a
  // block it does not fill whole is refused below.
  std::shared_ptr<uint8_t[]> block = std::make_shared_for_overwrite<uint8_t[]>(len);
  const int decoded = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()),
                                          reinterpret_cast<char*>(block.get()),
                                          static_cast<int>(in.size()), static_cast<int>(len));
  if (decoded < 0) {
    return kx::Err(invalid_data(
        fmt::format("lz4 block malformed at input byte {} of {}", -decoded, in.size())));
  }
  if (static_cast<uint64_t>(decoded) != len) {
    return kx::Err(invalid_data("doc store block not completely decompressed, data corruption"));
  }
  const std::span<const uint8_t> bytes(block.get(), len);
  return SharedBytes(bytes, std::move(block));
}

}  // namespace

// Least recently used blocks by start offset. Every search thread that reads
// a document of the segment takes this lock, so what it guards allocates and
// frees nothing once the cache is full: the entries live in one array sized
// at construction, linked in recency order by index, and found through an
// open-addressing table of entry indexes. A block evicted or replaced is
// released after the lock.
class BlockCache {
 public:
  explicit BlockCache(size_t capacity) : capacity_(capacity) {
    if (capacity_ == 0) return;
    KX_ASSERT_MSG(capacity_ < NONE, "block cache capacity beyond 32 bits");
    entries_.reserve(capacity_);
    size_t slots = 4;
    while (slots < 2 * capacity_) slots *= 2;
    slots_.assign(slots, NONE);
    shift_ = static_cast<unsigned>(std::countl_zero(static_cast<uint64_t>(slots))) + 1;
  }

  std::optional<SharedBytes> get(uint64_t key) {
    if (capacity_ == 0) return std::nullopt;
    kx::MutexLock lock(mutex_);
    const uint32_t at = slots_[find_slot(key)];
    if (at == NONE) return std::nullopt;
    move_to_front(at);
    hits_.fetch_add(1, std::memory_order_relaxed);
    return entries_[at].block;
  }

  void put(uint64_t key, const SharedBytes& block) {
    if (capacity_ == 0) return;
    SharedBytes evicted;  // released after the lock
    kx::MutexLock lock(mutex_);
    size_t slot = find_slot(key);
    if (uint32_t at = slots_[slot]; at != NONE) {
      evicted = std::exchange(entries_[at].block, block);
      move_to_front(at);
      return;
    }
    uint32_t at = 0;
    if (entries_.size() < capacity_) {
      at = static_cast<uint32_t>(entries_.size());
      entries_.push_back(Entry{key, block, NONE, NONE});  // within the reserved array
    } else {
      at = tail_;
      unlink(at);
      erase_slot(find_slot(entries_[at].key));
      evicted = std::exchange(entries_[at].block, block);
      entries_[at].key = key;
      slot = find_slot(key);  // the erase may have moved entries within the table
    }
    slots_[slot] = at;
    link_front(at);
  }

  void count_miss() { misses_.fetch_add(1, std::memory_order_relaxed); }
  BlockCacheStats stats() const {
    return {hits_.load(std::memory_order_relaxed), misses_.load(std::memory_order_relaxed)};
  }

 private:
  static constexpr uint32_t NONE = std::numeric_limits<uint32_t>::max();

  struct Entry {
    uint64_t key;
    SharedBytes block;
    uint32_t prev;  // towards the most recently used
    uint32_t next;  // towards the least recently used
  };

  size_t home(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  // The slot that holds `key`, or the empty slot where it would go.
  size_t find_slot(uint64_t key) const KX_REQUIRES(mutex_) {
    const size_t mask = slots_.size() - 1;
    size_t slot = home(key);
    while (slots_[slot] != NONE && entries_[slots_[slot]].key != key) slot = (slot + 1) & mask;
    return slot;
  }
  // Empties a slot of the linear-probing table, moving back the entries of
  // its run that could not sit before the hole.
  void erase_slot(size_t hole) KX_REQUIRES(mutex_) {
    const size_t mask = slots_.size() - 1;
    slots_[hole] = NONE;
    for (size_t slot = (hole + 1) & mask; slots_[slot] != NONE; slot = (slot + 1) & mask) {
      const size_t want = home(entries_[slots_[slot]].key);
      // The entry stays unless the hole lies between its home and its slot.
      if (((slot - want) & mask) >= ((slot - hole) & mask)) {
        slots_[hole] = slots_[slot];
        slots_[slot] = NONE;
        hole = slot;
      }
    }
  }
  void unlink(uint32_t at) KX_REQUIRES(mutex_) {
    const Entry& entry = entries_[at];
    (entry.prev != NONE ? entries_[entry.prev].next : head_) = entry.next;
    (entry.next != NONE ? entries_[entry.next].prev : tail_) = entry.prev;
  }
  void link_front(uint32_t at) KX_REQUIRES(mutex_) {
    Entry& entry = entries_[at];
    entry.prev = NONE;
    entry.next = head_;
    (head_ != NONE ? entries_[head_].prev : tail_) = at;
    head_ = at;
  }
  void move_to_front(uint32_t at) KX_REQUIRES(mutex_) {
    if (at == head_) return;
    unlink(at);
    link_front(at);
  }

  const size_t capacity_;
  unsigned shift_ = 63;
  kx::Mutex mutex_;  // guards the fields below
  std::vector<Entry> entries_ KX_GUARDED_BY(mutex_);
  std::vector<uint32_t> slots_ KX_GUARDED_BY(mutex_);  // entry indexes, NONE when empty
  uint32_t head_ KX_GUARDED_BY(mutex_) = NONE;         // the most recently used
  uint32_t tail_ KX_GUARDED_BY(mutex_) = NONE;         // the least recently used
  std::atomic<uint64_t> hits_ = 0;
  std::atomic<uint64_t> misses_ = 0;
};

KestrixResult<DocRange> block_read_index(std::span<const uint8_t> block, uint32_t position) {
  if (block.size() < 4) return kx::Err(corruption("doc store block shorter than its count"));
  const uint32_t count = kestrix_common::load_le<uint32_t>(block.data() + block.size() - 4);
  if (position >= count) {
    return kx::Err(KestrixError::InternalError{"Attempted to read doc from wrong block"});
  }
  const uint64_t table_len = 4 * static_cast<uint64_t>(count);
  if (table_len > block.size() - 4) {
    return kx::Err(corruption("doc store block offsets do not fit in the block"));
  }
  const size_t docs_end = block.size() - 4 - static_cast<size_t>(table_len);
  const uint8_t* offsets = block.data() + docs_end;
  const uint32_t start = kestrix_common::load_le<uint32_t>(offsets + 4 * size_t{position});
  const uint64_t end = position + 1 < count
                           ? kestrix_common::load_le<uint32_t>(offsets + 4 * (size_t{position} + 1))
                           : docs_end;
  if (start > end || end > docs_end) {
    return kx::Err(corruption("doc store document runs outside its block"));
  }
  return DocRange{start, static_cast<size_t>(end)};
}

StoreReader::StoreReader(Decompressor decompressor, uint32_t version, FileSlice data,
                         std::shared_ptr<const SkipIndex> skip_index,
                         std::shared_ptr<BlockCache> cache)
    : decompressor_(decompressor),
      version_(version),
      data_(std::move(data)),
      skip_index_(std::move(skip_index)),
      cache_(std::move(cache)) {}

kx::IoResult<StoreReader> StoreReader::open(FileSlice store_file, size_t cache_num_blocks) {
  if (store_file.len() < DOC_STORE_FOOTER_LEN) {
    return kx::Err(kx::IoError(
        kx::IoErrorKind::UnexpectedEof,
        fmt::format("File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len={}).",
                    store_file.len())));
  }
  KX_TRY(auto parts, store_file.split_from_end(DOC_STORE_FOOTER_LEN));
  auto [body, footer_slice] = std::move(parts);
  KX_TRY(SharedBytes footer_bytes, footer_slice.read_bytes());
  if (footer_bytes.len() != DOC_STORE_FOOTER_LEN) {
    return kx::Err(invalid_data("doc store footer read short"));
  }
  const StoreFooter footer = decode_footer(footer_bytes.as_span());
  if (footer.version != 1 && footer.version != 2) {
    return kx::Err(invalid_data(fmt::format("Invalid doc store version {}", footer.version)));
  }
  std::optional<Decompressor> decompressor = decompressor_from_id(footer.compressor_id);
  if (!decompressor.has_value()) {
    return kx::Err(
        invalid_data(fmt::format("Unknown doc store compressor id {}", footer.compressor_id)));
  }
  if (footer.skip_index_offset > body.len()) {
    return kx::Err(invalid_data(
        fmt::format("doc store skip index offset {} lies past the {} bytes before the footer",
                    footer.skip_index_offset, body.len())));
  }
  KX_TRY(auto split, body.split(footer.skip_index_offset));
  auto [data, skip_index_slice] = std::move(split);
  KX_TRY(SharedBytes skip_index_bytes, skip_index_slice.read_bytes());
  KX_TRY(SkipIndex skip_index, SkipIndex::open(std::move(skip_index_bytes)));
  return StoreReader(*decompressor, footer.version, std::move(data),
                     std::make_shared<const SkipIndex>(std::move(skip_index)),
                     std::make_shared<BlockCache>(cache_num_blocks));
}

kx::IoResult<SharedBytes> StoreReader::read_block(const Checkpoint& checkpoint) const {
  if (std::optional<SharedBytes> cached = cache_->get(checkpoint.byte_start)) return *cached;
  cache_->count_miss();
  if (checkpoint.byte_start > checkpoint.byte_end || checkpoint.byte_end > data_.len()) {
    return kx::Err(
        invalid_data(fmt::format("doc store block {}..{} lies outside the {} bytes of blocks",
                                 checkpoint.byte_start, checkpoint.byte_end, data_.len())));
  }
  KX_TRY(SharedBytes stored, data_.read_bytes_slice(checkpoint.byte_start, checkpoint.byte_end));
  SharedBytes block;
  if (decompressor_ == Decompressor::None) {
    // Stored bytes are immutable and shared: the block is a view of them.
    block = std::move(stored);
  } else {
    KX_TRY(block, decompress_lz4(stored.as_span()));
  }
  cache_->put(checkpoint.byte_start, block);
  return block;
}

KestrixResult<SharedBytes> StoreReader::document_bytes(DocId doc) const {
  std::optional<Checkpoint> checkpoint = skip_index_->find_checkpoint(doc);
  if (!checkpoint.has_value()) {
    return kx::Err(KestrixError::InvalidArgument{fmt::format("Failed to lookup Doc #{}.", doc)});
  }
  KX_TRY(SharedBytes block, read_block(*checkpoint));
  KX_TRY(DocRange range, block_read_index(block.as_span(), doc - checkpoint->doc_start));
  return block.slice(range.start, range.end);
}

RawDocStream StoreReader::iter_raw(std::optional<fastfield::AliveBitSet> alive) const {
  return RawDocStream(*this, std::move(alive));
}

kx::IoResult<void> StoreReader::check_blocks_covered(const std::optional<Checkpoint>& last) const {
  const uint64_t covered = last.has_value() ? last->byte_end : 0;
  if (covered == data_.len()) return {};
  return kx::Err(invalid_data(
      fmt::format("doc store checkpoints cover {} of its {} block bytes", covered, data_.len())));
}

BlockCacheStats StoreReader::cache_stats() const { return cache_->stats(); }

bool RawDocStream::advance() {
  if (status_.is_err()) return false;
  KestrixResult<bool> moved = next();
  if (moved.is_err()) {
    status_ = kx::Err(std::move(moved).error());
    return false;
  }
  return *moved;
}

KestrixResult<bool> RawDocStream::next() {
  while (true) {
    if (!current_.has_value() || next_doc_ >= current_->doc_end) {
      if (!checkpoints_.advance()) {
        KX_TRY(checkpoints_.status());
        KX_TRY(reader_->check_blocks_covered(current_));
        return false;
      }
      current_ = checkpoints_.checkpoint();
      block_.reset();
      continue;
    }
    const DocId doc = next_doc_++;
    if (alive_.has_value() && !alive_->is_alive(doc)) {
      // Past the set's maximum or its stored words nothing is alive: skip the
      // rest of the block, so that a damaged count costs no walk.
      const uint64_t domain = std::min<uint64_t>(alive_->bitset().max_value(),
                                                 64 * uint64_t{alive_->bitset().num_words()});
      if (doc >= domain) next_doc_ = current_->doc_end;
      continue;
    }
    if (!block_.has_value()) {
      KX_TRY(block_, reader_->read_block(*current_), [](const kx::IoError& e) {
        return kx::IoError(e.kind(), "error when reading block in doc store");
      });
    }
    KX_TRY(DocRange range, block_read_index(block_->as_span(), doc - current_->doc_start));
    doc_ = doc;
    bytes_ = block_->slice(range.start, range.end);
    return true;
  }
}

}  // namespace kestrix::store
