// Layout: docs/formats/stored_document.md.
#include "kestrix/schema/document/binary_codec.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>

#include "kestrix_common/byte_order.h"
#include "kestrix_common/order_preserving.h"
#include "kx/utf8.h"

namespace kestrix::schema::document {
namespace {

using kestrix_common::ByteReader;
using kestrix_common::unexpected_eof;

// Least significant byte first: 5 is written as 05 followed by seven zero bytes.
void put_u64(std::vector<uint8_t>& out, uint64_t v) { kestrix_common::append_le(v, 8, out); }

kx::IoError invalid_data(std::string text) {
  return kx::IoError(kx::IoErrorKind::InvalidData, std::move(text));
}

// Moves `in` past the byte only when there is one; the take_ helpers share this way of advancing
// the caller's reader, so each call starts where the last one stopped.
kx::Result<uint8_t, DeserializeError> take_byte(ByteReader& in) {
  if (in.empty()) return kx::Err(DeserializeError(unexpected_eof()));
  const uint8_t b = in[0];
  in = in.subspan(1);
  return b;
}

kx::Result<uint64_t, DeserializeError> take_u64(ByteReader& in) {
  KX_TRY(uint64_t v, kestrix_common::deserialize<uint64_t>(in));
  return v;
}

kx::Result<uint64_t, DeserializeError> take_vint(ByteReader& in) {
  KX_TRY(kestrix_common::VInt v, kestrix_common::VInt::deserialize(in));
  return v.value;
}

DeserializeError too_deep() {
  return DeserializeError(
      invalid_data("Arrays and objects nest more than 1024 deep in a stored value"));
}

// The end of the JSON object at the front of `text` (just past its closing
// brace), found by counting brackets outside strings; nothing when the text
// breaks off first. Refuses nesting past `max_depth`.
kx::Result<std::optional<size_t>, DeserializeError> json_object_end(std::string_view text,
                                                                    size_t max_depth) {
  // Square and curly brackets share one counter, so a mismatched pair such as "{]" counts as
  // closed at offset 2. That is enough to find the end; the parser then rejects the text.
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is passed over unseen, so an escaped quote does not end
      // the string and a double backslash does not escape the quote behind it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '{':
      case '[':
        // Depth equal to `max_depth` is still accepted, and the check comes before the parser sees
        // the text. With a `max_depth` of 0 even the outer brace is refused.
        if (++depth > max_depth) return kx::Err(too_deep());
        break;
      case '}':
      case ']':
        if (depth == 0) return std::optional<size_t>();  // unbalanced: let the parser say so
        if (--depth == 0) return std::optional<size_t>(i + 1);
        break;
      default: break;
    }
  }
  return std::optional<size_t>();
}

// A JSON object read directly from the input: the legacy form of object
// values, written by no current writer. It may nest `max_depth` deep, so
// that together with the arrays and objects around it the value stays
// within MAX_VALUE_NESTING.
kx::Result<OwnedValue, DeserializeError> take_json_object(ByteReader& in, size_t max_depth) {
  const std::string_view text = kestrix_common::as_text(in);
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' ||
                                 text[start] == '\r')) {
    ++start;
  }
  // Empty input, or input of nothing but whitespace, passes this check and is left to the parser,
  // whose complaint becomes the Custom error below.
  if (start < text.size() && text[start] != '{') {
    return kx::Err(DeserializeError(DeserializeError::Custom{
        fmt::format("invalid type: expected a JSON object at byte {}", start)}));
  }
  // The text carries no length, and bytes of the next value may follow it. The end has to be found
  // first, because the parser would reject those bytes as trailing garbage.
  KX_TRY(std::optional<size_t> length, json_object_end(text.substr(start), max_depth));
  // When no end was found the parser reads everything and reports where the
  // text breaks off.
  const std::string_view object =
      length.has_value() ? text.substr(start, *length) : text.substr(start);
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(object.begin(), object.end());
  } catch (const std::exception& e) {
    return kx::Err(DeserializeError(DeserializeError::Custom{e.what()}));
  }
  if (!parsed.is_object()) {
    return kx::Err(
        DeserializeError(DeserializeError::Custom{"invalid type: expected a JSON object"}));
  }
  in = in.subspan(start + object.size());
  // The parsed object no longer shows the text's own order: its keys are sorted, and of a repeated
  // key the last value stays. `in` has moved just past the closing brace by now; on the error
  // paths above it is left where it was.
  return OwnedValue::from_json(parsed);
}

// A VInt length and that many bytes, borrowed from the input.
kx::Result<std::span<const uint8_t>, DeserializeError> take_bytes_view(ByteReader& in) {
  KX_TRY(uint64_t len, take_vint(in));
  // Compared as 64-bit numbers before the length is used, so a damaged length cannot reach past
  // the input. On overrun the rest of the input is used up, as by a read that ran into the end.
  if (len > in.size()) {
    in = in.subspan(in.size());
    return kx::Err(DeserializeError(unexpected_eof()));
  }
  const std::span<const uint8_t> bytes = in.first(len);
  in = in.subspan(len);
  return bytes;
}

// A string (VInt length, UTF-8 bytes) borrowed from the input.
kx::Result<std::string_view, DeserializeError> take_str_view(ByteReader& in) {
  KX_TRY(std::span<const uint8_t> bytes, take_bytes_view(in));
  const std::string_view text = kestrix_common::as_text(bytes);
  // By this point the bytes are already consumed, so after a UTF-8 error the reader stands behind
  // the text. The returned view is valid only as long as the input bytes are.
  if (!kx::is_valid_utf8(text)) {
    return kx::Err(DeserializeError(invalid_data("stream did not contain valid UTF-8")));
  }
  return text;
}

// Text the reader could never read back is refused when written.
kx::IoError not_utf8() {
  return kx::IoError(kx::IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
}

// Splits the kinds between take_leaf, which reads one payload, and the container handling in
// BinaryValueEvents::enter. A new container kind has to be listed here, or it would run into the
// panic at the end of take_leaf.
bool is_leaf_type(ValueType type) {
  return type != ValueType::Array && type != ValueType::Object && type != ValueType::JSONObject;
}

// The payload of a scalar kind; text and bytes are borrowed from the input.
kx::Result<ReferenceValueLeaf, DeserializeError> take_leaf(ByteReader& in, ValueType type,
                                                           uint32_t version) {
  switch (type) {
    case ValueType::Null: return ReferenceValueLeaf::null();
    case ValueType::String: {
      KX_TRY(std::string_view text, take_str_view(in));
      return ReferenceValueLeaf::str(text);
    }
    case ValueType::Facet: {
      KX_TRY(std::string_view text, take_str_view(in));
      return ReferenceValueLeaf::facet(text);
    }
    case ValueType::U64: {
      KX_TRY(uint64_t v, take_u64(in));
      return ReferenceValueLeaf::u64(v);
    }
    case ValueType::I64: {
      KX_TRY(uint64_t v, take_u64(in));
      // The cast keeps the bit pattern, so eight 0xFF bytes read back as -1.
      return ReferenceValueLeaf::i64(static_cast<int64_t>(v));
    }
    case ValueType::F64: {
      KX_TRY(uint64_t v, take_u64(in));
      return ReferenceValueLeaf::f64(f64_from_image(v));
    }
    case ValueType::DateTime: {
      KX_TRY(uint64_t v, take_u64(in));
      int64_t nanos = static_cast<int64_t>(v);
      // Version 1 stored microseconds; instants past what nanoseconds can
      // hold saturate instead of wrapping.
      if (version == 1) {
        // The largest microsecond count that can be multiplied by 1000 without overflow,
        // 9223372036854775. The same magnitude bounds the negative side. A stored 1 becomes 1000
        // ns, while 9223372036854776 becomes INT64_MAX.
        constexpr int64_t LIMIT = INT64_MAX / 1000;
        nanos = nanos > LIMIT ? INT64_MAX : nanos < -LIMIT ? INT64_MIN : nanos * 1000;
      }
      return ReferenceValueLeaf::date(DateTime::from_timestamp_nanos(nanos));
    }
    case ValueType::Bytes: {
      KX_TRY(std::span<const uint8_t> bytes, take_bytes_view(in));
      return ReferenceValueLeaf::bytes(bytes);
    }
    case ValueType::IpAddr: {
      if (in.size() < 16) {
        in = in.subspan(in.size());
        return kx::Err(DeserializeError(unexpected_eof()));
      }
      Ipv6Addr addr;
      // Addresses are stored with their last byte first, so ::1 is 01 followed by fifteen zero
      // bytes; serialize_leaf writes them through reverse iterators to match.
      std::reverse_copy(in.begin(), in.begin() + 16, addr.begin());
      in = in.subspan(16);
      return ReferenceValueLeaf::ip_addr(addr);
    }
    case ValueType::Bool: {
      KX_TRY(uint8_t b, take_byte(in));
      // Only 0 and 1 are ever written, so any other byte means that the data is damaged or that
      // the reader is out of step.
      if (b > 1) {
        return kx::Err(DeserializeError(
            invalid_data("invalid bool value on deserialization, data corrupted")));
      }
      return ReferenceValueLeaf::boolean(b == 1);
    }
    case ValueType::PreTokStr: {
      KX_TRY(std::string_view json, take_str_view(in));
      // The payload is JSON text inside a string. Unlike text and bytes, the parsed result is
      // owned by the leaf and does not borrow from the input.
      KX_TRY(PreTokenizedString parsed, PreTokenizedString::from_json(json));
      return ReferenceValueLeaf::pre_tok_str(
          std::make_unique<PreTokenizedString>(std::move(parsed)));
    }
    case ValueType::Array:
    case ValueType::Object:
    case ValueType::JSONObject: break;
  }
  KX_PANIC("take_leaf is only called for scalar kinds");
}

}  // namespace

// The image orders like the number when compared as unsigned. A positive value has its sign bit
// flipped, so 1.0 (0x3FF0000000000000) becomes 0xBFF0000000000000; a negative one has all bits
// flipped, so -1.0 becomes 0x400FFFFFFFFFFFFF. The two zeros get different images and keep their
// sign.
uint64_t f64_to_image(double value) { return kestrix_common::f64_to_u64(value); }

double f64_from_image(uint64_t image) { return kestrix_common::u64_to_f64(image); }

kx::IoError unexpected_number_of_entries(uint64_t expected, uint64_t written) {
  return kx::IoError(
      kx::IoErrorKind::Other,
      fmt::format("Unexpected number of entries written to serializer, expected {} entries, got "
                  "{} entries",
                  expected, written));
}

// The length counts bytes, not characters. No UTF-8 check happens here; callers make it before
// they write the type code.
void BinaryValueSerializer::write_string(std::string_view text) {
  kestrix_common::serialize_vint_into_vec(text.size(), *out_);
  out_->insert(out_->end(), text.begin(), text.end());
}

// The count goes out ahead of the elements and is not corrected later, so the caller has to write
// exactly `num_elements` of them. The returned serializer appends to the same buffer, so nothing
// else may be written there until it is done.
BinaryArraySerializer BinaryValueSerializer::serialize_array(uint64_t num_elements) {
  write_code(type_codes::ARRAY);
  kestrix_common::serialize_vint_into_vec(num_elements, *out_);
  return BinaryArraySerializer(*out_, num_elements);
}

BinaryObjectSerializer BinaryValueSerializer::serialize_object(uint64_t num_pairs) {
  write_code(type_codes::OBJECT);
  // The stored count covers keys and values together: one pair is written as 2.
  // BinaryObjectDeserializer refuses an odd count, and BinaryValueEvents::enter halves it again.
  kestrix_common::serialize_vint_into_vec(num_pairs * 2, *out_);
  return BinaryObjectSerializer(*out_, num_pairs);
}

kx::IoResult<void> BinaryObjectSerializer::write_key(std::string_view key) {
  // Checked first, so that a refused key is neither counted nor partly written.
  if (!kx::is_valid_utf8(key)) return kx::Err(not_utf8());
  values_.count_element();
  // A key is stored as a complete text value with its own type code, which is why take_key reads
  // it through BinaryValueDeserializer. It counts as one entry for the whole pair, and its value
  // has to be written next.
  out_->push_back(type_codes::TEXT);
  kestrix_common::serialize_vint_into_vec(key.size(), *out_);
  out_->insert(out_->end(), key.begin(), key.end());
  return {};
}

// Each case that can fail does so before its type code is written, so an error leaves the buffer
// as it was. A code without its payload would make a reader take the following bytes for that
// payload.
kx::IoResult<void> BinaryValueSerializer::serialize_leaf(const ReferenceValueLeaf& leaf) {
  switch (leaf.type()) {
    case LeafType::Null: write_code(type_codes::NULL_CODE); return {};
    case LeafType::Str:
      if (!kx::is_valid_utf8(leaf.str())) return kx::Err(not_utf8());
      write_code(type_codes::TEXT);
      write_string(leaf.str());
      return {};
    case LeafType::Facet:
      if (!kx::is_valid_utf8(leaf.facet())) return kx::Err(not_utf8());
      write_code(type_codes::HIERARCHICAL_FACET);
      write_string(leaf.facet());
      return {};
    case LeafType::Bytes: {
      write_code(type_codes::BYTES);
      const auto b = leaf.bytes();
      kestrix_common::serialize_vint_into_vec(b.size(), *out_);
      out_->insert(out_->end(), b.begin(), b.end());
      return {};
    }
    case LeafType::U64:
      write_code(type_codes::U64);
      put_u64(*out_, leaf.u64());
      return {};
    case LeafType::I64:
      write_code(type_codes::I64);
      put_u64(*out_, static_cast<uint64_t>(leaf.i64()));
      return {};
    case LeafType::Date:
      write_code(type_codes::DATE);
      // Dates go out in nanoseconds. take_leaf takes them as they are for every store version
      // except 1, where it would multiply them by 1000.
      put_u64(*out_, static_cast<uint64_t>(leaf.date().into_timestamp_nanos()));
      return {};
    case LeafType::F64:
      write_code(type_codes::F64);
      put_u64(*out_, f64_to_image(leaf.f64()));
      return {};
    case LeafType::Bool:
      write_code(type_codes::BOOL);
      out_->push_back(leaf.boolean() ? 1 : 0);
      return {};
    case LeafType::IpAddr: {
      write_code(type_codes::IP_ADDR);
      const Ipv6Addr& addr = leaf.ip_addr();
      out_->insert(out_->end(), addr.rbegin(), addr.rend());
      return {};
    }
    case LeafType::PreTokStr: {
      // Built aside, so that a failure leaves no code without its payload.
      std::vector<uint8_t> payload;
      kestrix_common::VecWriter writer(payload);
      KX_TRY(leaf.pre_tok_str().serialize(writer));
      // An extended kind takes two codes, EXT and then its sub-code. The payload already begins
      // with its own VInt length, so none is added here.
      write_code(type_codes::EXT);
      write_code(type_codes::TOK_STR);
      out_->insert(out_->end(), payload.begin(), payload.end());
      return {};
    }
  }
  return {};
}

// Reads just the type code, two bytes for an extended kind, and leaves `in` at the payload. The
// result keeps pointing at the caller's reader, so that reader has to outlive it, and the payload
// has to be consumed before the next value can be read.
kx::Result<BinaryValueDeserializer, DeserializeError> BinaryValueDeserializer::from_reader(
    ByteReader& in, uint32_t store_version) {
  KX_TRY(uint8_t code, take_byte(in));
  ValueType type;
  switch (code) {
    case type_codes::TEXT: type = ValueType::String; break;
    case type_codes::U64: type = ValueType::U64; break;
    case type_codes::I64: type = ValueType::I64; break;
    case type_codes::HIERARCHICAL_FACET: type = ValueType::Facet; break;
    case type_codes::BYTES: type = ValueType::Bytes; break;
    case type_codes::DATE: type = ValueType::DateTime; break;
    case type_codes::F64: type = ValueType::F64; break;
    case type_codes::EXT: {
      KX_TRY(uint8_t ext, take_byte(in));
      if (ext != type_codes::TOK_STR) {
        return kx::Err(DeserializeError(
            invalid_data(fmt::format("No extended field type is associated with code {}", ext))));
      }
      type = ValueType::PreTokStr;
      break;
    }
    case type_codes::JSON_OBJ: type = ValueType::JSONObject; break;
    case type_codes::BOOL: type = ValueType::Bool; break;
    case type_codes::IP_ADDR: type = ValueType::IpAddr; break;
    case type_codes::NULL_CODE: type = ValueType::Null; break;
    case type_codes::ARRAY: type = ValueType::Array; break;
    case type_codes::OBJECT: type = ValueType::Object; break;
    default:
      // Nothing tells how long the payload of an unknown code is, so reading cannot continue
      // behind it.
      return kx::Err(DeserializeError(
          invalid_data(fmt::format("No field type is associated with code {}", code))));
  }
  return BinaryValueDeserializer(in, type, store_version);
}

kx::Result<BinaryObjectDeserializer, DeserializeError> BinaryObjectDeserializer::from_reader(
    ByteReader& in, uint32_t store_version) {
  KX_TRY(uint64_t count, take_vint(in));
  // Keys and values alternate: an odd count would leave a key without value.
  if (count % 2 != 0) {
    return kx::Err(DeserializeError(invalid_data(
        fmt::format("An object announces an odd number of keys and values: {}", count))));
  }
  return BinaryObjectDeserializer(in, count, store_version);
}

namespace {

// An object's key: a value that must be text, borrowed from the input.
kx::Result<std::string_view, DeserializeError> take_key(ByteReader& in, uint32_t version) {
  KX_TRY(BinaryValueDeserializer key, BinaryValueDeserializer::from_reader(in, version));
  // Any other kind is refused by its code alone, with its payload still unread in the input.
  if (key.value_type() != ValueType::String) {
    return kx::Err(
        DeserializeError(DeserializeError::TypeMismatch{ValueType::String, key.value_type()}));
  }
  return take_str_view(in);
}

}  // namespace

// Returns a copy of the key and leaves the reader at the value's type code. The caller has to read
// or skip that value before calling again, or the value would be taken for the next key. Nothing
// is returned once all announced pairs are used up.
kx::Result<std::optional<std::string>, DeserializeError> BinaryObjectDeserializer::next_key() {
  if (consumed_ >= num_values_) return std::optional<std::string>();
  KX_TRY(std::string_view text, take_key(*in_, store_version_));
  consumed_ += 2;  // the key and the value that follows it
  return std::optional<std::string>(text);
}

bool BinaryValueDeserializer::is_leaf() const { return is_leaf_type(value_type_); }

kx::Result<ReferenceValueLeaf, DeserializeError> BinaryValueDeserializer::deserialize_leaf() && {
  KX_ASSERT_MSG(is_leaf(), "deserialize_leaf of an array or object");
  return take_leaf(*in_, value_type_, store_version_);
}

BinaryValueEvents BinaryValueDeserializer::events() && {
  return BinaryValueEvents(*in_, value_type_, store_version_);
}

// Arrays and objects store a count but no byte length, so the only way past one is to walk through
// it. The walk decodes everything on its way and therefore reports the same damage as reading
// would.
kx::Result<void, DeserializeError> BinaryValueDeserializer::skip() && {
  struct Nothing {
    void leaf(ReferenceValueLeaf&) {}
    void begin_array(size_t) {}
    void begin_object(size_t) {}
    void key(std::string_view) {}
    void end() {}
  };
  Nothing nothing;
  return std::move(*this).walk(nothing);
}

// The builder's result is taken only after the whole walk has succeeded; on an error the partly
// built value is dropped.
kx::Result<OwnedValue, DeserializeError> BinaryValueDeserializer::deserialize() && {
  OwnedValueBuilder builder;
  KX_TRY(std::move(*this).walk(builder));
  return std::move(builder).take();
}

// The events of a JSON-text object, taken from the value it was parsed into.
struct BinaryValueEvents::Legacy {
  struct Replayed {
    ValueEvent event;
    ReferenceValueLeaf leaf;
    // Points into the keys of `value` below, so it stays usable only while this record is alive
    // and keeps its place in memory.
    std::string_view key;
    size_t room = 0;
  };
  // Kept for as long as the recorded events, which borrow from it. Each record sits behind its own
  // pointer, so it does not move when `legacy_` grows or the reader object is moved.
  OwnedValue value;
  std::vector<Replayed> events;
  size_t next = 0;
};

// The root's type code has been consumed already, so its kind is kept in `root_` and the first
// step enters it without reading a code.
BinaryValueEvents::BinaryValueEvents(ByteReader& in, ValueType type, uint32_t version)
    : in_(&in), store_version_(version), root_(type) {}
// These members are defined here because Legacy is complete only in this file, and a unique_ptr
// needs the complete type to destroy what it owns.
BinaryValueEvents::BinaryValueEvents(BinaryValueEvents&&) noexcept = default;
BinaryValueEvents& BinaryValueEvents::operator=(BinaryValueEvents&&) noexcept = default;
BinaryValueEvents::~BinaryValueEvents() = default;

// Both the end and a failure are final: later calls return false without touching the input. Since
// false stands for either, the caller has to ask status() afterwards.
bool BinaryValueEvents::advance() {
  if (is_done_ || error_.has_value()) return false;
  kx::Result<bool, DeserializeError> moved = step();
  if (moved.is_err()) {
    error_ = std::move(moved).error();
    return false;
  }
  is_done_ = !*moved;
  return *moved;
}

kx::Result<void, DeserializeError> BinaryValueEvents::status() const {
  if (error_.has_value()) return kx::Err(*error_);
  return {};
}

kx::Result<bool, DeserializeError> BinaryValueEvents::step() {
  // Recorded events go first. The input already stands behind the JSON text they came from, so
  // reading on now would put later values ahead of them.
  if (replay()) return true;
  if (root_.has_value()) {
    const ValueType type = *root_;
    root_.reset();
    KX_TRY(enter(type));
    return true;
  }
  // Nothing is open and the root has been entered, so the value is complete. A scalar root gets
  // here on its second step.
  if (open_.empty()) return false;
  Frame& top = open_.back();
  // A key was handed out last and its value comes now. The pair was already taken off `remaining`
  // at the key. An object with one pair thus gives BeginObject, Key, the value's events, End.
  if (top.expects_value) {
    top.expects_value = false;
  } else if (top.remaining == 0) {
    open_.pop_back();
    event_ = ValueEvent::End;
    return true;
  } else {
    // Counted down before the element is entered, because enter() may push onto `open_` and leave
    // `top` dangling.
    --top.remaining;
    if (top.is_object) {
      KX_TRY(key_, take_key(*in_, store_version_));
      top.expects_value = true;
      event_ = ValueEvent::Key;
      return true;
    }
  }
  // An element, or the value of the pair whose key came last.
  KX_TRY(BinaryValueDeserializer next, BinaryValueDeserializer::from_reader(*in_, store_version_));
  KX_TRY(enter(next.value_type()));
  return true;
}

kx::Result<void, DeserializeError> BinaryValueEvents::enter(ValueType type) {
  if (is_leaf_type(type)) {
    KX_TRY(leaf_, take_leaf(*in_, type, store_version_));
    event_ = ValueEvent::Leaf;
    return {};
  }
  if (type == ValueType::JSONObject) return enter_legacy();
  if (type == ValueType::Array) {
    KX_TRY(uint64_t count, take_vint(*in_));
    // The containers already open are counted, so MAX_VALUE_NESTING of them may be open at once
    // and one more is refused. The open frames live in this vector, so depth costs no call stack
    // here.
    if (open_.size() == MAX_VALUE_NESTING) return kx::Err(too_deep());
    // Every element takes at least one byte.
    room_ = std::min<uint64_t>(count, in_->size());
    // The frame keeps the announced count and not the bounded `room_`. A count larger than the
    // input therefore ends in an end-of-input error instead of passing as a shorter array.
    open_.push_back(Frame{count, false});
    event_ = ValueEvent::BeginArray;
    return {};
  }
  // Used only for reading the count and refusing odd ones; the pairs themselves are stepped
  // through with the frame pushed below.
  KX_TRY(BinaryObjectDeserializer object,
         BinaryObjectDeserializer::from_reader(*in_, store_version_));
  if (open_.size() == MAX_VALUE_NESTING) return kx::Err(too_deep());
  const uint64_t num_pairs = object.num_values() / 2;
  // Every pair takes at least two bytes (a key and a value code).
  room_ = std::min<uint64_t>(num_pairs, in_->size() / 2);
  open_.push_back(Frame{num_pairs, true});
  event_ = ValueEvent::BeginObject;
  return {};
}

kx::Result<void, DeserializeError> BinaryValueEvents::enter_legacy() {
  // Parsed whole, within the nesting that the open values leave it; its
  // events are recorded from the parsed value and handed out one by one.
  KX_TRY(OwnedValue parsed, take_json_object(*in_, MAX_VALUE_NESTING - open_.size()));
  auto legacy = std::make_unique<Legacy>();
  legacy->value = std::move(parsed);
  struct Recorder {
    using Step = kx::Result<void, std::monostate>;
    Step leaf(ReferenceValueLeaf& leaf) {
      events.push_back({ValueEvent::Leaf, std::move(leaf), {}, 0});
      return {};
    }
    Step begin_array(const OwnedValue::ArrayIter& elements) {
      size_t n = 0;
      // Counts on a copy of the iterator, so that the walk's own position is not disturbed.
      for (auto counter = elements; counter.next() != nullptr;) ++n;
      events.push_back({ValueEvent::BeginArray, {}, {}, n});
      return {};
    }
    Step begin_object(const OwnedValue::ObjectIter& pairs) {
      size_t n = 0;
      for (auto counter = pairs; counter.next().has_value();) ++n;
      events.push_back({ValueEvent::BeginObject, {}, {}, n});
      return {};
    }
    kx::Result<bool, std::monostate> key(std::string_view key) {
      events.push_back({ValueEvent::Key, {}, key, 0});
      return true;
    }
    // Binary objects give no event between one pair and the next, so none is recorded here either.
    Step end_pair() { return {}; }
    Step end() {
      events.push_back({ValueEvent::End, {}, {}, 0});
      return {};
    }
    std::vector<Legacy::Replayed>& events;
  };
  Recorder recorder{legacy->events};
  (void)walk_value(legacy->value, recorder);  // never fails
  // Stored before the first replay, which looks at the last record. Only the pointer moves, so the
  // views into the parsed value stay good.
  legacy_.push_back(std::move(legacy));
  // enter() has to leave an event behind for its caller, so the object's BeginObject is published
  // at once and the later steps hand out the rest.
  const bool replayed = replay();
  KX_ASSERT(replayed);  // a parsed object has at least its two braces
  return {};
}

bool BinaryValueEvents::replay() {
  // Looking at the last record is enough: a new one is made only when input is read, and step()
  // reads input only after the previous record has run out.
  if (legacy_.empty() || legacy_.back()->next == legacy_.back()->events.size()) return false;
  Legacy& legacy = *legacy_.back();
  Legacy::Replayed& next = legacy.events[legacy.next++];
  event_ = next.event;
  // Moved out, since each recorded event is handed out once.
  leaf_ = std::move(next.leaf);
  key_ = next.key;
  room_ = next.room;
  return true;
}

}  // namespace kestrix::schema::document
