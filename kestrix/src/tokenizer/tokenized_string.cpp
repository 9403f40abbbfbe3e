/*
 * Converts tokens and pre-tokenized strings to and from JSON, wraps that JSON as a string for the
 * binary form, and replays stored tokens as a stream. Writing builds an ordered JSON tree and
 * dumps it. Reading builds no tree: the parser sends events to a reader that checks the shape and
 * fills the result as it goes. Token parsing reports the detailed reason for a failure, while the
 * pre-tokenized string replaces JSON failures with one fixed text per direction.
 */
#include "kestrix/tokenizer/tokenized_string.h"

#include <array>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "kx/assert.h"

namespace kestrix::tokenizer {
namespace {

constexpr const char* DUMP_FAILED = "Failed to dump PreTokenizedString to json.";
constexpr const char* PARSE_FAILED = "Failed to parse string data as PreTokenizedString.";

// The keys of a token, in field order.
constexpr std::array<std::string_view, 5> TOKEN_KEYS = {"offset_from", "offset_to", "position",
                                                        "text", "position_length"};
// Index of "text" in TOKEN_KEYS, the one field that takes a string; the others take unsigned
// integers.
constexpr int TOKEN_TEXT = 3;
// One bit per entry of TOKEN_KEYS. A key added there without its bit here could be left out of the
// input unnoticed.
constexpr uint32_t ALL_TOKEN_KEYS = 0b11111;
constexpr std::array<std::string_view, 2> PRE_TOKENIZED_KEYS = {"text", "tokens"};
constexpr uint32_t ALL_PRE_TOKENIZED_KEYS = 0b11;

// ordered_json keeps insertion order, so the order of these assignments is the order in the
// output; the plain json type would sort the keys.
nlohmann::ordered_json token_value(const Token& token) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["offset_from"] = token.offset_from;
  value["offset_to"] = token.offset_to;
  value["position"] = token.position;
  value["text"] = token.text;
  value["position_length"] = token.position_length;
  return value;
}

// Compact form (no whitespace); nlohmann refuses texts that are not UTF-8 by
// throwing, which becomes an error here.
kx::IoResult<std::string> dump(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return kx::Err(kx::IoError(kx::IoErrorKind::InvalidData, e.what()));
  }
}

// Reads a Token or a PreTokenizedString straight from the parser's events,
// without building a document tree: the expected shape is checked on the
// way, so duplicate keys are seen (a tree would keep only one), unknown keys'
// values are skipped at any depth without recursion, and nothing is
// allocated beyond what the input holds.
class ShapeReader {
 public:
  // Which kind of value the outermost JSON value must be.
  enum class Root { Token, PreTokenized };

  explicit ShapeReader(Root root) : root_(root) {}

  // The result, once the parse succeeded: for a Token root, its one token.
  PreTokenizedString& result() { return out_; }
  // Empty as long as no check has failed; read_shape relies on that.
  const std::string& error() const { return error_; }

  // The parser's events (nlohmann's SAX interface).
  bool null() { return scalar("null"); }
  bool boolean(bool) { return scalar("a boolean"); }
  // nlohmann reports non-negative integers through number_unsigned, so only negative ones arrive
  // here.
  bool number_integer(int64_t) { return scalar("a negative integer"); }
  // Integers too large for 64 bits arrive here as well: 18446744073709551616 is reported as a
  // floating-point number.
  bool number_float(double, const std::string&) { return scalar("a floating-point number"); }
  bool binary(std::vector<uint8_t>&) { return scalar("binary data"); }

  bool number_unsigned(uint64_t value) {
    // Values inside a skipped container must not take a slot: frames_ does not track that
    // container, so the slot would be charged to the frame around it.
    if (skip_depth_ > 0) return true;
    const Slot slot = take_slot();
    if (slot.kind == SlotKind::Skip) return true;
    if (slot.kind == SlotKind::TokenField && slot.field != TOKEN_TEXT) {
      // start_object or start_array has already appended the token that is being filled, so it is
      // the last one.
      Token& token = out_.tokens.back();
      switch (slot.field) {
        case 0: token.offset_from = value; break;
        case 1: token.offset_to = value; break;
        case 2: token.position = value; break;
        // Only field 4 gets here, since the condition above rules out the text field.
        default: token.position_length = value; break;
      }
      return true;
    }
    return mismatch(slot, "an unsigned integer");
  }

  bool string(std::string& value) {
    if (skip_depth_ > 0) return true;
    const Slot slot = take_slot();
    switch (slot.kind) {
      case SlotKind::Skip: return true;
      // The parser hands over its string by mutable reference, so the text can be moved out
      // instead of copied.
      case SlotKind::Text: out_.text = std::move(value); return true;
      case SlotKind::TokenField:
        if (slot.field == TOKEN_TEXT) {
          out_.tokens.back().text = std::move(value);
          return true;
        }
        break;
      default: break;
    }
    return mismatch(slot, "a string");
  }

  bool start_object(size_t) {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    const Slot slot = take_slot();
    switch (slot.kind) {
      // Starts skipping at depth 1. Nested starts add one and ends take one away, so the matching
      // end brings it back to 0 and normal reading resumes.
      case SlotKind::Skip: skip_depth_ = 1; return true;
      case SlotKind::PreTokenized: frames_.push_back({FrameKind::PreTokenizedObject}); return true;
      case SlotKind::Token:
        // The token is appended before its fields are known. If a later check fails it stays half
        // filled, but the callers then drop the whole result.
        out_.tokens.emplace_back();
        frames_.push_back({FrameKind::TokenObject});
        return true;
      default: return mismatch(slot, "an object");
    }
  }

  // Arrays are the positional form of a token or a pre-tokenized string, and the only form
  // accepted for the token list.
  bool start_array(size_t) {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    const Slot slot = take_slot();
    switch (slot.kind) {
      case SlotKind::Skip: skip_depth_ = 1; return true;
      case SlotKind::PreTokenized: frames_.push_back({FrameKind::PreTokenizedArray}); return true;
      case SlotKind::TokenList: frames_.push_back({FrameKind::TokenList}); return true;
      case SlotKind::Token:
        out_.tokens.emplace_back();
        frames_.push_back({FrameKind::TokenArray});
        return true;
      default: return mismatch(slot, "an array");
    }
  }

  // Decides where the next value goes and leaves that in pending_ for take_slot. Unknown names
  // keep the Skip slot, so their values are ignored.
  bool key(std::string& name) {
    if (skip_depth_ > 0) return true;
    KX_ASSERT(!frames_.empty());
    Frame& frame = frames_.back();
    const bool is_token = frame.kind == FrameKind::TokenObject;
    const auto keys = is_token ? std::span<const std::string_view>(TOKEN_KEYS)
                               : std::span<const std::string_view>(PRE_TOKENIZED_KEYS);
    pending_ = Slot{SlotKind::Skip};
    for (size_t i = 0; i < keys.size(); ++i) {
      if (name != keys[i]) continue;
      // For "offset_from" given twice, the first sets bit 0 and the second finds it set, which
      // ends the parse.
      if ((frame.seen & (1u << i)) != 0) return fail("key \"" + name + "\" given twice");
      frame.seen |= 1u << i;
      if (is_token) {
        pending_ = Slot{SlotKind::TokenField, static_cast<int>(i)};
      } else {
        pending_ = Slot{i == 0 ? SlotKind::Text : SlotKind::TokenList};
      }
    }
    return true;
  }

  bool end_object() {
    if (skip_depth_ > 0) return --skip_depth_, true;
    const Frame frame = frames_.back();
    frames_.pop_back();
    const bool is_token = frame.kind == FrameKind::TokenObject;
    const uint32_t all = is_token ? ALL_TOKEN_KEYS : ALL_PRE_TOKENIZED_KEYS;
    // Unknown keys set no bit, so this compares known keys only. A token without "position_length"
    // ends with 0b01111, and the loop below names key 4.
    if (frame.seen == all) return true;
    const auto keys = is_token ? std::span<const std::string_view>(TOKEN_KEYS)
                               : std::span<const std::string_view>(PRE_TOKENIZED_KEYS);
    for (size_t i = 0; i < keys.size(); ++i) {
      if ((frame.seen & (1u << i)) == 0)
        return fail("missing key \"" + std::string(keys[i]) + "\"");
    }
    return true;
  }

  bool end_array() {
    if (skip_depth_ > 0) return --skip_depth_, true;
    const Frame frame = frames_.back();
    frames_.pop_back();
    // Catches arrays that are too short, such as [1,4,2,"a"] with a count of 4; a sixth value was
    // already refused when it started. Token lists may have any length.
    if (frame.kind == FrameKind::TokenArray && frame.count != 5) {
      return fail("a token array needs exactly 5 values");
    }
    if (frame.kind == FrameKind::PreTokenizedArray && frame.count != 2) {
      return fail("a pre-tokenized array needs exactly 2 values");
    }
    return true;
  }

  // Syntax errors found by the parser itself end up in the same error text as the shape checks.
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

 private:
  // What may stand at the current place in the input. TooMany marks a place past the end of a
  // fixed-size array.
  enum class SlotKind { PreTokenized, Text, TokenList, Token, TokenField, Skip, TooMany };
  struct Slot {
    SlotKind kind;
    int field = -1;  // the token field, for TokenField
  };
  // The containers that are open and not skipped. Object and array forms are kept apart because
  // objects track which keys were seen and arrays count values.
  enum class FrameKind {
    PreTokenizedObject,
    PreTokenizedArray,
    TokenList,
    TokenObject,
    TokenArray
  };
  struct Frame {
    FrameKind kind;
    uint32_t count = 0;  // values seen, in arrays
    uint32_t seen = 0;   // keys seen, in objects (bit i: key i)
  };

  // What the value that starts now must be.
  Slot take_slot() {
    // With nothing open, the value is the outermost one.
    if (frames_.empty()) {
      return Slot{root_ == Root::Token ? SlotKind::Token : SlotKind::PreTokenized};
    }
    Frame& frame = frames_.back();
    switch (frame.kind) {
      case FrameKind::PreTokenizedObject:
      // In an object, key() runs before each value and has set pending_.
      case FrameKind::TokenObject: return pending_;
      case FrameKind::PreTokenizedArray: {
        // Taking a slot advances the count, so each value must take exactly one.
        const uint32_t index = frame.count++;
        if (index == 0) return Slot{SlotKind::Text};
        if (index == 1) return Slot{SlotKind::TokenList};
        return Slot{SlotKind::TooMany};
      }
      case FrameKind::TokenList: return Slot{SlotKind::Token};
      case FrameKind::TokenArray: {
        // The position in the array is the field number: in [1,4,2,"a",1] the "a" has index 3,
        // which is TOKEN_TEXT.
        const uint32_t index = frame.count++;
        if (index < 5) return Slot{SlotKind::TokenField, static_cast<int>(index)};
        return Slot{SlotKind::TooMany};
      }
    }
    return Slot{SlotKind::TooMany};
  }

  // Handles the kinds of value that fit no field: they are accepted only where the value is
  // skipped.
  bool scalar(const char* found) {
    if (skip_depth_ > 0) return true;
    const Slot slot = take_slot();
    if (slot.kind == SlotKind::Skip) return true;
    return mismatch(slot, found);
  }

  // Words the error by what was expected at this place, then stops the parse through fail.
  bool mismatch(const Slot& slot, const char* found) {
    switch (slot.kind) {
      case SlotKind::PreTokenized:
        return fail(std::string("expected a pre-tokenized string, found ") + found);
      case SlotKind::Text:
        return fail(std::string("expected a string for \"text\", found ") + found);
      case SlotKind::TokenList:
        return fail(std::string("expected an array of tokens for \"tokens\", found ") + found);
      case SlotKind::Token: return fail(std::string("expected a token, found ") + found);
      case SlotKind::TokenField:
        return fail(std::string("expected ") +
                    (slot.field == TOKEN_TEXT ? "a string" : "an unsigned integer") + " for \"" +
                    std::string(TOKEN_KEYS[static_cast<size_t>(slot.field)]) + "\", found " +
                    found);
      case SlotKind::TooMany: return fail("too many values in an array");
      case SlotKind::Skip: return true;
    }
    return fail("unexpected value");
  }

  bool fail(std::string text) {
    // Keeps the first error, which is the cause; the false result tells the parser to stop.
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  Root root_;
  // Open containers, innermost last.
  std::vector<Frame> frames_;
  Slot pending_{SlotKind::Skip};  // the value after the last key
  uint64_t skip_depth_ = 0;       // > 0 inside a skipped value
  std::string error_;
  // For a Token root only the tokens list is used.
  PreTokenizedString out_;
};

// Parses the whole input; only JSON whitespace may follow the value.
bool read_shape(std::string_view json, ShapeReader& reader) {
  try {
    // Strict mode makes anything but whitespace after the value an error, and comments are refused
    // as well.
    const bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &reader,
                                              nlohmann::json::input_format_t::json,
                                              /*strict=*/true, /*ignore_comments=*/false);
    return ok && reader.error().empty();
  } catch (const std::exception&) {
    // An exception may leave the reader without an error text, which is why token_from_json has a
    // fallback message.
    return false;
  }
}

}  // namespace

kx::IoResult<std::string> token_to_json(const Token& token) { return dump(token_value(token)); }

kx::IoResult<Token> token_from_json(std::string_view json) {
  ShapeReader reader(ShapeReader::Root::Token);
  if (!read_shape(json, reader)) {
    const std::string& error = reader.error();
    return kx::Err(
        kx::IoError(kx::IoErrorKind::InvalidData, error.empty() ? "invalid token JSON" : error));
  }
  // A successful parse of a Token root has appended exactly one token, since only the outermost
  // value takes a Token slot.
  KX_ASSERT(reader.result().tokens.size() == 1);
  return std::move(reader.result().tokens.front());
}

kx::IoResult<std::string> PreTokenizedString::to_json() const {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["text"] = text;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Token& token : tokens) list.push_back(token_value(token));
  value["tokens"] = std::move(list);
  // Replaces nlohmann's message with the fixed text. Text that is not UTF-8 is noticed only here,
  // not while the tree is built.
  KX_TRY(std::string json, dump(value),
         [](const kx::IoError&) { return kx::IoError(kx::IoErrorKind::Other, DUMP_FAILED); });
  return json;
}

kx::IoResult<PreTokenizedString> PreTokenizedString::from_json(std::string_view json) {
  ShapeReader reader(ShapeReader::Root::PreTokenized);
  if (!read_shape(json, reader)) {
    return kx::Err(kx::IoError(kx::IoErrorKind::Other, PARSE_FAILED));
  }
  return std::move(reader.result());
}

// The JSON is complete before the first byte is written, so a failed conversion leaves out
// untouched.
kx::IoResult<void> PreTokenizedString::serialize(kestrix_common::Write& out) const {
  KX_TRY(std::string json, to_json());
  return kestrix_common::serialize(json, out);
}

// Failures while reading the string keep their own error; only a bad JSON text gives the fixed
// parse message.
kx::IoResult<PreTokenizedString> PreTokenizedString::deserialize(kestrix_common::ByteReader& in) {
  KX_TRY(std::string json, kestrix_common::deserialize<std::string>(in));
  return from_json(json);
}

bool PreTokenizedStream::advance() {
  // Signed, because the position before the first token is negative and would compare as a huge
  // number against an unsigned size. From -1 with two tokens, calls give 0, 1, then 2 and false
  // from there on.
  const auto count = static_cast<int64_t>(tokenized_.tokens.size());
  if (current_token_ < count) ++current_token_;  // stays at count once exhausted
  return current_token_ < count;
}

const Token& PreTokenizedStream::token() const {
  KX_ASSERT_MSG(current_token_ >= 0,
                "TokenStream not initialized. You should call advance() at least once.");
  KX_ASSERT(current_token_ < static_cast<int64_t>(tokenized_.tokens.size()));
  return tokenized_.tokens[static_cast<size_t>(current_token_)];
}

// Gives access to the stored token itself, so a change stays in the stream's own list.
Token& PreTokenizedStream::token_mut() {
  KX_ASSERT_MSG(current_token_ >= 0,
                "TokenStream not initialized. You should call advance() at least once.");
  KX_ASSERT(current_token_ < static_cast<int64_t>(tokenized_.tokens.size()));
  return tokenized_.tokens[static_cast<size_t>(current_token_)];
}

}  // namespace kestrix::tokenizer
