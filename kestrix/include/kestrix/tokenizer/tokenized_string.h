// Pre-tokenized text: a text with the tokens its producer already cut from
// it, indexed with exactly those tokens. Its JSON form is
// {"text":"...","tokens":[token,...]} with each token in the form of
// token_to_json; its binary form (in stored documents) is that JSON text as a
// binary string. Plain values; everything here belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/tokenizer/tokenizer.h"
#include "kestrix_common/binary.h"
#include "kestrix_common/io.h"
#include "kx/io_error.h"

namespace kestrix::tokenizer {

// Compact JSON with the keys in field order:
// {"offset_from":0,"offset_to":5,"position":0,"text":"hello","position_length":1}
// Fails (kind InvalidData) only when the text is not valid UTF-8.
kx::IoResult<std::string> token_to_json(const Token& token);

// Reads a token object (keys in any order, all five required, others
// skipped, a key given twice refused) or an array of the five values in field
// order; only JSON whitespace may follow. Fails with kind InvalidData and a
// description of the problem.
kx::IoResult<Token> token_from_json(std::string_view json);

struct PreTokenizedString {
  std::string text;
  std::vector<Token> tokens;  // in stream order, as the producer gave them

  bool operator==(const PreTokenizedString&) const = default;

  // The compact JSON form. Fails with "Failed to dump PreTokenizedString to
  // json." (kind Other) when a text is not valid UTF-8.
  kx::IoResult<std::string> to_json() const;
  // Reads the JSON form: an object with "text" and "tokens" (any order, both
  // required, other keys skipped, a key given twice refused) or a two-element
  // array; only JSON whitespace may follow. Fails with "Failed to parse string
  // data as PreTokenizedString." (kind Other).
  static kx::IoResult<PreTokenizedString> from_json(std::string_view json);

  // The binary form: the JSON form as a VInt length and its bytes.
  kx::IoResult<void> serialize(kestrix_common::Write& out) const;
  static kx::IoResult<PreTokenizedString> deserialize(kestrix_common::ByteReader& in);
};

// A stream over the tokens of a pre-tokenized string (its own copy): their
// texts, offsets and positions exactly as given, no analyzer applied.
class PreTokenizedStream final : public TokenStream {
 public:
  explicit PreTokenizedStream(PreTokenizedString tokenized) : tokenized_(std::move(tokenized)) {}

  bool advance() override;
  const Token& token() const override;
  Token& token_mut() override;

 private:
  PreTokenizedString tokenized_;
  int64_t current_token_ = -1;
};

}  // namespace kestrix::tokenizer
