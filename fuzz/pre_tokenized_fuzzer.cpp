// Reads arbitrary bytes as the binary and the JSON form of a pre-tokenized
// string and as a token's JSON; whatever is read must write back and read
// again to the same value.
// links: kestrix
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "kestrix/tokenizer/tokenized_string.h"

namespace {

using kestrix::tokenizer::PreTokenizedString;

void check(bool condition) {
  if (!condition) std::abort();
}

void round_trip(const PreTokenizedString& value) {
  auto json = value.to_json();
  check(json.is_ok());
  auto again = PreTokenizedString::from_json(json.value());
  check(again.is_ok() && again.value() == value);
  std::vector<uint8_t> bytes;
  kestrix_common::VecWriter writer(bytes);
  check(value.serialize(writer).is_ok());
  kestrix_common::ByteReader reader(bytes);
  auto read = PreTokenizedString::deserialize(reader);
  check(read.is_ok() && read.value() == value && reader.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrix_common::ByteReader reader(data, size);
  auto binary = PreTokenizedString::deserialize(reader);
  if (binary.is_ok()) round_trip(binary.value());

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = PreTokenizedString::from_json(text);
  if (json.is_ok()) round_trip(json.value());

  auto token = kestrix::tokenizer::token_from_json(text);
  if (token.is_ok()) {
    auto written = kestrix::tokenizer::token_to_json(token.value());
    check(written.is_ok());
    auto again = kestrix::tokenizer::token_from_json(written.value());
    check(again.is_ok() && again.value() == token.value());
  }
  return 0;
}
