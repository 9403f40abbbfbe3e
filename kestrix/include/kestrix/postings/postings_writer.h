// The per-field in-memory posting writer that indexing feeds with terms, and
// the per-segment indexing state handed to each of its calls. One writer per
// field of a segment being built, used by the indexing thread that owns it.
#pragma once

#include <cstdint>

#include "kestrix/doc_id.h"
#include "kestrix/postings/indexing_context.h"
#include "kestrix/schema/term.h"
#include "kestrix_tokenizer_api/token_stream.h"
#include "kx/log.h"

namespace kestrix::postings {

// Tokens longer than this are dropped from indexing.
inline constexpr size_t MAX_TOKEN_LEN = 65530;

// Where the next text value of a field (or of a JSON path) starts, and how
// many tokens were indexed there so far in the current document.
struct IndexingPosition {
  uint32_t num_tokens = 0;
  uint32_t end_position = 0;
};

class PostingsWriter {
 public:
  virtual ~PostingsWriter() = default;

  // Records one occurrence of the term now in the buffer for the document at
  // the position; the buffer is left unchanged.
  virtual void subscribe(DocId doc, uint32_t position, const schema::Term& term,
                         IndexingContext& ctx) = 0;

  // Records each token of the stream: the buffer, cut back to what it held
  // on entry (the prefix), gets the token's text appended and is subscribed
  // at end position + the token's position. A token longer than MAX_TOKEN_LEN
  // bytes is dropped with a warning and moves nothing. Afterwards the end
  // position is one past the largest end reached (and at least one past the
  // old end), the token count grows by the tokens recorded, and the buffer
  // holds the prefix again.
  virtual void index_text(DocId doc, kestrix_tokenizer_api::TokenStream& tokens,
                          schema::Term& term_buffer, IndexingContext& ctx,
                          IndexingPosition& position) {
    const size_t prefix_len = term_buffer.len_bytes();
    const uint32_t offset = position.end_position;
    uint32_t end_position = offset;
    uint32_t num_tokens = 0;
    while (tokens.advance()) {
      const kestrix_tokenizer_api::Token& token = tokens.token();
      if (token.text.size() > MAX_TOKEN_LEN) {
        KX_WARN("kestrix::postings::postings_writer",
                "A token exceeding MAX_TOKEN_LEN ({}>{}) was dropped. Search for MAX_TOKEN_LEN "
                "in the documentation for more information.",
                token.text.size(), MAX_TOKEN_LEN);
        continue;
      }
      term_buffer.truncate_value_bytes(prefix_len);
      term_buffer.append_bytes(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(token.text.data()), token.text.size()));
      const uint32_t start = offset + static_cast<uint32_t>(token.position);
      subscribe(doc, start, term_buffer, ctx);
      const uint32_t end = start + static_cast<uint32_t>(token.position_length);
      if (end > end_position) end_position = end;
      ++num_tokens;
    }
    position.end_position = end_position + 1;
    position.num_tokens += num_tokens;
    term_buffer.truncate_value_bytes(prefix_len);
  }

  // The number of tokens this writer recorded through index_text.
  virtual uint64_t total_num_tokens() const = 0;
};

}  // namespace kestrix::postings
