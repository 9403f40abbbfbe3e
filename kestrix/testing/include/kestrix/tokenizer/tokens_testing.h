// Test helpers of the tokenizer module: collecting a stream's tokens.
#pragma once

#include <string>
#include <vector>

#include "kestrix/tokenizer/tokenizer.h"

namespace kestrix::tokenizer::testutil {

inline std::vector<Token> collect(TokenStream& stream) {
  std::vector<Token> tokens;
  while (stream.advance()) tokens.push_back(stream.token());
  return tokens;
}

template <class T>
std::vector<Token> collect(T& tokenizer, std::string_view text) {
  auto stream = tokenizer.token_stream(text);
  return collect(stream);
}

inline std::vector<Token> collect(TextAnalyzer& analyzer, std::string_view text) {
  BoxTokenStream stream = analyzer.token_stream(text);
  return collect(*stream);
}

inline std::vector<std::string> texts(const std::vector<Token>& tokens) {
  std::vector<std::string> out;
  for (const Token& token : tokens) out.push_back(token.text);
  return out;
}

// A token at the given byte offsets and position, with position length 1.
inline Token token(uint64_t from, uint64_t to, uint64_t position, std::string text) {
  return Token{from, to, position, std::move(text), 1};
}

}  // namespace kestrix::tokenizer::testutil
