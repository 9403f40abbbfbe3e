// The per-field in-memory posting writers that indexing feeds with terms,
// and the sorting of their terms for the postings flush
// (per_field_postings_writer.h). One writer per field of
// a segment being built; all their terms live in the segment's shared
// IndexingContext. Used by the indexing thread that owns the segment writer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/postings/indexing_context.h"
#include "kestrix/postings/recorder.h"
#include "kestrix/schema/term.h"
#include "kestrix_stacker/memory_arena.h"
#include "kestrix_tokenizer_api/token_stream.h"
#include "kx/io_error.h"
#include "kx/log.h"

namespace kestrix::schema {
class Schema;
}

namespace kestrix::postings {

class FieldSerializer;

// Tokens longer than this are dropped from indexing.
inline constexpr size_t MAX_TOKEN_LEN = 65530;

// A token longer than MAX_TOKEN_LEN bytes is dropped with a warning.
inline bool is_dropped_token(const kestrix_tokenizer_api::Token& token) {
  if (token.text.size() <= MAX_TOKEN_LEN) return false;
  KX_WARN("kestrix::postings::postings_writer",
          "A token exceeding MAX_TOKEN_LEN ({}>{}) was dropped. Search for MAX_TOKEN_LEN "
          "in the documentation for more information.",
          token.text.size(), MAX_TOKEN_LEN);
  return true;
}

// Where the next text value of a field (or of a JSON path) starts in the
// current document, and how many tokens were indexed there so far: the
// field's length for its norms.
struct PositionTracker {
  uint32_t token_count = 0;
  uint32_t next_position = 0;
};

// One term of the term table, as the flush sorts it: views into the table's
// arena, valid as long as the IndexingContext.
struct TermEntry {
  // The term after its 5-byte header; for JSON fields also after the 4-byte
  // path id, so it starts with the value's type code.
  std::span<const uint8_t> term_part;
  uint32_t field = 0;
  // The rank of the term's JSON path among the segment's paths; 0 outside
  // JSON fields.
  uint32_t ordered_path_id = 0;
  // The recorder, in the term table's arena.
  kestrix_stacker::ArenaAddr value_addr = kestrix_stacker::NULL_ADDR;
};

class PostingsWriter {
 public:
  virtual ~PostingsWriter() = default;

  // Records one occurrence of a complete term (header and value bytes) in
  // the document at the position. Documents come in increasing order.
  virtual void subscribe(DocId doc, uint32_t position, const schema::Term& term,
                         IndexingContext& ctx) = 0;

  // Writes the field's terms, given in sorted order, with their postings.
  // ordered_paths are the segment's JSON paths by ordered id. The first
  // error of the serializer ends the field and is returned.
  [[nodiscard]] virtual kx::IoResult<void> serialize(
      std::span<const TermEntry> term_entries, std::span<const std::string_view> ordered_paths,
      const IndexingContext& ctx, FieldSerializer& serializer) const = 0;

  // Records each token of the stream: the buffer, cut back to what it held
  // on entry (the prefix), gets the token's text appended and is subscribed
  // at next_position + the token's position. A token longer than
  // MAX_TOKEN_LEN bytes is dropped with a warning and counts nowhere.
  // Afterwards next_position is one past the largest end (position +
  // length) reached, so every value moves it on by at least 1, token_count
  // grows by the tokens recorded, and the buffer holds the prefix again.
  virtual void index_text(DocId doc, kestrix_tokenizer_api::TokenStream& tokens,
                          schema::Term& term_buffer, IndexingContext& ctx,
                          PositionTracker& tracker) {
    const size_t prefix_len = term_buffer.len_bytes();
    const uint32_t base = tracker.next_position;
    uint32_t end_position = base;
    uint32_t num_tokens = 0;
    while (tokens.advance()) {
      const kestrix_tokenizer_api::Token& token = tokens.token();
      if (is_dropped_token(token)) continue;
      term_buffer.truncate_value_bytes(prefix_len);
      term_buffer.append_bytes(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(token.text.data()), token.text.size()));
      const uint32_t start = base + static_cast<uint32_t>(token.position);
      subscribe(doc, start, term_buffer, ctx);
      const uint32_t end = start + static_cast<uint32_t>(token.position_length);
      if (end > end_position) end_position = end;
      ++num_tokens;
    }
    tracker.next_position = end_position + 1;
    tracker.token_count += num_tokens;
    term_buffer.truncate_value_bytes(prefix_len);
  }

  // Occurrences recorded by this writer in the segment: tokens indexed plus
  // values subscribed.
  virtual uint64_t total_num_tokens() const = 0;
};

// The writer of one recorder kind: R is DocIdRecorder, TermFrequencyRecorder
// or TfAndPositionRecorder.
template <class R>
class SpecializedPostingsWriter final : public PostingsWriter {
 public:
  void subscribe(DocId doc, uint32_t position, const schema::Term& term,
                 IndexingContext& ctx) override {
    ++total_num_tokens_;
    kestrix_stacker::MemoryArena& arena = ctx.postings_arena;
    ctx.term_table.mutate_or_create<R>(term.as_slice(), [&](std::optional<R> existing) {
      return record_occurrence<R>(existing, doc, position, arena);
    });
  }

  // The same calls on the term table, in the same order, as
  // PostingsWriter::index_text makes; each token is recorded a few tokens
  // after it is read, while the term table's buckets and entries and the
  // posting lists' ends of the tokens read since are fetched into the cache.
  void index_text(DocId doc, kestrix_tokenizer_api::TokenStream& tokens, schema::Term& term_buffer,
                  IndexingContext& ctx, PositionTracker& tracker) override;

  [[nodiscard]] kx::IoResult<void> serialize(std::span<const TermEntry> term_entries,
                                             std::span<const std::string_view> ordered_paths,
                                             const IndexingContext& ctx,
                                             FieldSerializer& serializer) const override;

  uint64_t total_num_tokens() const override { return total_num_tokens_; }

  // One term's postings: new_term with the recorder's document count
  // (absent for DocIdRecorder), the recorder's replay, close_term.
  [[nodiscard]] static kx::IoResult<void> serialize_one_term(std::span<const uint8_t> term,
                                                             const R& recorder,
                                                             const IndexingContext& ctx,
                                                             FieldSerializer& serializer,
                                                             SerializeBuffers& buffers);

 private:
  // A token read and not yet recorded: its whole term bytes, their hash in
  // the term table and its position.
  struct PendingToken {
    std::vector<uint8_t> key;
    uint32_t hash = 0;
    uint32_t position = 0;
  };
  // Tokens are recorded RECORD_DELAY tokens after they are read; the entry
  // of a token is fetched ENTRY_DELAY tokens after it is read and the end of
  // its posting list LIST_DELAY tokens after.
  static constexpr size_t PENDING_SLOTS = 8;  // a power of two
  static constexpr size_t ENTRY_DELAY = 2;
  static constexpr size_t LIST_DELAY = 4;
  static constexpr size_t RECORD_DELAY = 6;
  static_assert(ENTRY_DELAY < LIST_DELAY && LIST_DELAY < RECORD_DELAY &&
                RECORD_DELAY <= PENDING_SLOTS);

  void record(const PendingToken& token, DocId doc, IndexingContext& ctx) {
    ++total_num_tokens_;
    kestrix_stacker::MemoryArena& arena = ctx.postings_arena;
    ctx.term_table.mutate_or_create_hashed<R>(
        token.key, token.hash, [&](std::optional<R> existing) {
          return record_occurrence<R>(existing, doc, token.position, arena);
        });
  }

  uint64_t total_num_tokens_ = 0;
  std::array<PendingToken, PENDING_SLOTS> pending_;
};

template <class R>
void SpecializedPostingsWriter<R>::index_text(DocId doc, kestrix_tokenizer_api::TokenStream& tokens,
                                              schema::Term& term_buffer, IndexingContext& ctx,
                                              PositionTracker& tracker) {
  const std::span<const uint8_t> prefix = term_buffer.as_slice();
  const uint32_t base = tracker.next_position;
  uint32_t end_position = base;
  uint32_t num_tokens = 0;
  size_t recorded = 0;  // tokens recorded so far; pending_[i % PENDING_SLOTS] holds token i
  size_t read = 0;      // tokens read so far
  const auto slot = [this](size_t i) -> PendingToken& { return pending_[i % PENDING_SLOTS]; };
  while (tokens.advance()) {
    const kestrix_tokenizer_api::Token& token = tokens.token();
    if (is_dropped_token(token)) continue;
    if (read - recorded == RECORD_DELAY) record(slot(recorded++), doc, ctx);
    PendingToken& pending = slot(read++);
    pending.key.assign(prefix.begin(), prefix.end());
    pending.key.insert(pending.key.end(), token.text.begin(), token.text.end());
    pending.hash = kestrix_stacker::ArenaHashMap::hash_key(pending.key);
    pending.position = base + static_cast<uint32_t>(token.position);
    ctx.term_table.prefetch_bucket(pending.hash);
    if (read - recorded > ENTRY_DELAY) {
      const PendingToken& earlier = slot(read - 1 - ENTRY_DELAY);
      ctx.term_table.prefetch_entry(earlier.hash, 2 + earlier.key.size() + sizeof(R));
    }
    if (read - recorded > LIST_DELAY) {
      const PendingToken& earlier = slot(read - 1 - LIST_DELAY);
      const std::optional<R> recorder = ctx.term_table.find_hashed<R>(earlier.key, earlier.hash);
      if (recorder.has_value() && recorder->stack.free_in_block > 0) {
        __builtin_prefetch(ctx.postings_arena.ptr(recorder->stack.write_pos), 1);
      }
    }
    const uint32_t end = pending.position + static_cast<uint32_t>(token.position_length);
    if (end > end_position) end_position = end;
    ++num_tokens;
  }
  while (recorded < read) record(slot(recorded++), doc, ctx);
  tracker.next_position = end_position + 1;
  tracker.token_count += num_tokens;
}

// A JSON field: text values go to a writer over R, every other value to one
// over DocIdRecorder; both keep their terms in the same table.
template <class R>
class JsonPostingsWriter final : public PostingsWriter {
 public:
  void subscribe(DocId doc, uint32_t position, const schema::Term& term,
                 IndexingContext& ctx) override {
    non_str_posting_writer_.subscribe(doc, position, term, ctx);
  }
  void index_text(DocId doc, kestrix_tokenizer_api::TokenStream& tokens, schema::Term& term_buffer,
                  IndexingContext& ctx, PositionTracker& tracker) override {
    str_posting_writer_.index_text(doc, tokens, term_buffer, ctx, tracker);
  }

  // Each term goes out as its path, 0x00, the value's type code and the
  // value bytes.
  [[nodiscard]] kx::IoResult<void> serialize(std::span<const TermEntry> term_entries,
                                             std::span<const std::string_view> ordered_paths,
                                             const IndexingContext& ctx,
                                             FieldSerializer& serializer) const override;

  uint64_t total_num_tokens() const override {
    return str_posting_writer_.total_num_tokens() + non_str_posting_writer_.total_num_tokens();
  }

 private:
  SpecializedPostingsWriter<R> str_posting_writer_;
  SpecializedPostingsWriter<DocIdRecorder> non_str_posting_writer_;
};

// The paths of the context by ordered id (sorted by their bytes), and the
// ordered id of each unordered id. Views into the context.
struct OrderedPaths {
  std::vector<std::string_view> paths;
  std::vector<uint32_t> unordered_to_ordered;
};
OrderedPaths order_json_paths(const IndexingContext& ctx);

// The term table's entries, sorted by (field, ordered path id, term_part).
std::vector<TermEntry> sorted_term_entries(const IndexingContext& ctx, const schema::Schema& schema,
                                           const OrderedPaths& paths);

}  // namespace kestrix::postings
