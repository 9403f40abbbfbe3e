// Feeds arbitrary bytes through every registered analyzer and the facet
// tokenizer: once as they are (invalid UTF-8 must never make a stream read
// out of bounds) and once turned into valid text (every invalid byte becomes
// U+FFFD), checking the offsets, positions and texts of the tokens.
// links: kestrix
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestrix/schema/facet.h"
#include "kestrix/tokenizer/facet_tokenizer.h"
#include "kestrix/tokenizer/tokenizer_manager.h"
#include "kx/utf8.h"

namespace {

using kestrix::tokenizer::TextAnalyzer;
using kestrix::tokenizer::Token;

// Runs each input through four analyzers, first as raw bytes and then as repaired text, and the
// raw bytes through the facet tokenizer as well. run checks every token and run_all tells it which
// rules fit which analyzer. A broken rule aborts the process, which the fuzzer records as a crash.
void check(bool condition) {
  if (!condition) std::abort();
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string text;
  // The worst case is an input of invalid bytes only, each of which becomes three.
  text.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size();) {
    const size_t len = kx::utf8_sequence_len(bytes, i);
    if (len == 0) {
      text += "\xEF\xBF\xBD";
      // Skips a single byte, so a valid sequence right after a bad byte is still found.
      ++i;
    } else {
      text.append(bytes.substr(i, len));
      i += len;
    }
  }
  return text;
}

// The end is tested first because text[offset] may not be read there; offset must not exceed the
// size. Bytes of the form 10xxxxxx continue a character and are no boundary.
bool is_boundary(std::string_view text, uint64_t offset) {
  return offset == text.size() || (static_cast<uint8_t>(text[offset]) & 0xC0) != 0x80;
}

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

struct Analyzers {
  // Must stay the first member: the analyzers below are initialized from it, in order of
  // declaration.
  kestrix::tokenizer::TokenizerManager manager;
  TextAnalyzer raw = *manager.get("raw");
  TextAnalyzer simple = *manager.get("default");
  TextAnalyzer stem = *manager.get("en_stem");
  TextAnalyzer whitespace = *manager.get("whitespace");
};

// Runs one analyzer; with valid text, checks what every analyzer promises.
void run(TextAnalyzer& analyzer, std::string_view text, bool valid, bool is_raw,
         bool is_whitespace_tokenizer) {
  auto stream = analyzer.token_stream(text);
  uint64_t count = 0;
  uint64_t last_from = 0;
  uint64_t last_position = 0;
  while (stream->advance()) {
    const Token& token = stream->token();
    // Comes before the other checks because substr and is_boundary need offsets inside the text.
    check(token.offset_from <= token.offset_to && token.offset_to <= text.size());
    check(token.position_length == 1);
    if (count > 0) {
      // Start offsets may repeat, but positions must rise strictly.
      check(token.offset_from >= last_from);
      check(token.position > last_position);
    }
    last_from = token.offset_from;
    last_position = token.position;
    ++count;
    const std::string_view source =
        text.substr(token.offset_from, token.offset_to - token.offset_from);
    if (is_raw || is_whitespace_tokenizer) check(token.text == source);
    if (is_whitespace_tokenizer) {
      check(!source.empty());
      for (char c : source) check(!is_whitespace(c));
    }
    if (!valid) continue;
    check(is_boundary(text, token.offset_from) && is_boundary(text, token.offset_to));
    check(kx::is_valid_utf8(token.text));
  }
  // The raw analyzer owes one token even for empty text.
  if (is_raw) check(count == 1);
  // A finished stream must stay finished when asked again.
  check(!stream->advance());
}

void run_all(Analyzers& a, std::string_view text, bool valid) {
  run(a.raw, text, valid, true, false);
  run(a.simple, text, valid, false, false);
  run(a.stem, text, valid, false, false);
  run(a.whitespace, text, valid, false, true);
}

void run_facet(std::string_view encoded) {
  kestrix::tokenizer::FacetTokenizer tokenizer;
  auto stream = tokenizer.token_stream(encoded);
  size_t count = 0;
  size_t last_size = 0;
  while (stream.advance()) {
    const std::string& text = stream.token().text;
    check(encoded.substr(0, text.size()) == text);
    // Each token is a longer prefix than the last; only empty input may repeat the empty one.
    // "a\0b" may give "", "a" and "a\0b": three tokens, the limit for two segments.
    check(count == 0 || text.size() > last_size || (text.size() == 0 && encoded.empty()));
    last_size = text.size();
    ++count;
  }
  size_t segments = 1;
  for (char c : encoded) segments += c == '\0' ? 1 : 0;
  // The root, then one token per separator found after the first byte, then the whole.
  check(count >= 1 && count <= segments + 1);
  check(last_size == encoded.size());
  const std::string display =
      kestrix::schema::Facet::from_encoded_string(std::string(encoded)).to_string();
  check(!display.empty() && display[0] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Kept across inputs, so state left over from one stream would show in the next.
  static Analyzers analyzers;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  run_all(analyzers, bytes, kx::is_valid_utf8(bytes));
  const std::string text = to_valid_utf8(bytes);
  run_all(analyzers, text, true);
  run_facet(bytes);
  return 0;
}
