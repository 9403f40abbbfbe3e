// The stored form of document values: a one-byte value code announcing the
// kind, then its payload; arrays and objects nest. Layout in
// docs/formats/stored_document.md. The writers append to a byte vector; the
// readers decode in one forward pass from the bytes of one document. No
// shared state: any number run at once on different threads.
//
// Stored bytes are untrusted: the reader bounds nesting at
// MAX_VALUE_NESTING arrays and objects (the writer refuses deeper values, so
// that everything written reads back), reserves room only for what the
// remaining input can hold, and never recurses. A value is read either whole
// into an OwnedValue or as a stream of events that builds nothing
// (BinaryValueEvents, walk()); the first is made of the second.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrix/schema/document/deserialize_error.h"
#include "kestrix/schema/document/owned_value.h"
#include "kestrix/schema/document/value.h"
#include "kestrix_common/binary.h"
#include "kx/io_error.h"
#include "kx/result.h"

namespace kestrix::schema::document {

// The deepest nesting of arrays and objects that a stored value may have.
inline constexpr size_t MAX_VALUE_NESTING = 1024;

// Value codes.
namespace type_codes {
inline constexpr uint8_t TEXT = 0;
inline constexpr uint8_t U64 = 1;
inline constexpr uint8_t I64 = 2;
inline constexpr uint8_t HIERARCHICAL_FACET = 3;
inline constexpr uint8_t BYTES = 4;
inline constexpr uint8_t DATE = 5;
inline constexpr uint8_t F64 = 6;
inline constexpr uint8_t EXT = 7;
inline constexpr uint8_t JSON_OBJ = 8;  // read only
inline constexpr uint8_t BOOL = 9;
inline constexpr uint8_t IP_ADDR = 10;
inline constexpr uint8_t NULL_CODE = 11;
inline constexpr uint8_t ARRAY = 12;
inline constexpr uint8_t OBJECT = 13;
// Sub-codes after EXT.
inline constexpr uint8_t TOK_STR = 0;
}  // namespace type_codes

// The order-keeping 64-bit image of a float and its inverse.
uint64_t f64_to_image(double value);
double f64_from_image(uint64_t image);

class BinaryArraySerializer;
class BinaryObjectSerializer;

// Appends values to the output; never rewinds it. After a failure the output
// may hold part of the value.
class BinaryValueSerializer {
 public:
  explicit BinaryValueSerializer(std::vector<uint8_t>& out) : out_(&out) {}

  // Any viewed value; an owned value and a compact-document value of the same
  // content give the same bytes. Fails with an I/O error: text or a key that
  // is not UTF-8, a pre-tokenized string that cannot be written, nesting past MAX_VALUE_NESTING
  // (kind InvalidInput), or counts that do not match.
  template <Value V>
  kx::IoResult<void> serialize_value(const V& value);
  kx::IoResult<void> serialize_leaf(const ReferenceValueLeaf& leaf);

  // The code and count of an array or object; its elements or pairs follow
  // through the returned writer.
  BinaryArraySerializer serialize_array(uint64_t num_elements);
  BinaryObjectSerializer serialize_object(uint64_t num_pairs);

  std::vector<uint8_t>& output() { return *out_; }

 private:
  void write_code(uint8_t code) { out_->push_back(code); }
  void write_string(std::string_view text);

  std::vector<uint8_t>* out_;
};

// Compares what was announced with what was written.
kx::IoError unexpected_number_of_entries(uint64_t expected, uint64_t written);

class BinaryArraySerializer {
 public:
  BinaryArraySerializer(std::vector<uint8_t>& out, uint64_t announced)
      : out_(&out), announced_(announced) {}

  template <Value V>
  kx::IoResult<void> serialize_element(const V& value) {
    ++written_;
    return BinaryValueSerializer(*out_).serialize_value(value);
  }
  // Counts one element written by the caller itself.
  void count_element() { ++written_; }
  kx::IoResult<void> end() const {
    if (written_ != announced_) return kx::Err(unexpected_number_of_entries(announced_, written_));
    return {};
  }

 private:
  std::vector<uint8_t>* out_;
  uint64_t announced_;
  uint64_t written_ = 0;
};

class BinaryObjectSerializer {
 public:
  BinaryObjectSerializer(std::vector<uint8_t>& out, uint64_t announced_pairs)
      : values_(out, announced_pairs * 2), out_(&out), announced_pairs_(announced_pairs) {}

  template <Value V>
  kx::IoResult<void> serialize_entry(std::string_view key, const V& value) {
    KX_TRY(write_key(key));
    ++written_pairs_;
    return values_.serialize_element(value);
  }
  // Writes the key of a pair whose value the caller writes itself and counts
  // it as a value; count_pair() then counts the pair and its value. A key
  // that is not UTF-8 is refused.
  kx::IoResult<void> write_key(std::string_view key);
  void count_pair() {
    ++written_pairs_;
    values_.count_element();
  }
  kx::IoResult<void> end() const {
    if (written_pairs_ != announced_pairs_) {
      return kx::Err(unexpected_number_of_entries(announced_pairs_, written_pairs_));
    }
    return values_.end();
  }

 private:
  BinaryArraySerializer values_;
  std::vector<uint8_t>* out_;
  uint64_t announced_pairs_;
  uint64_t written_pairs_ = 0;
};

class BinaryValueEvents;

// Reads one value: from_reader takes the code off the input and announces
// the kind; deserialize() reads the payload into an OwnedValue, walk() reports
// it to a visitor. The input is advanced past what was consumed; it must
// outlive the reader.
class BinaryValueDeserializer {
 public:
  static kx::Result<BinaryValueDeserializer, DeserializeError> from_reader(
      kestrix_common::ByteReader& in, uint32_t store_version);

  ValueType value_type() const { return value_type_; }
  // Version 1 stores dates in microseconds, every other version in
  // nanoseconds.
  uint32_t store_version() const { return store_version_; }

  // The value whose code was read, arrays and objects with all they hold.
  kx::Result<OwnedValue, DeserializeError> deserialize() &&;
  // Whether the value is a scalar (not an array or object of either form).
  bool is_leaf() const;
  // A scalar value, its text and bytes borrowed from the input (valid as
  // long as the input bytes are). Only when is_leaf().
  kx::Result<ReferenceValueLeaf, DeserializeError> deserialize_leaf() &&;

  // The value as events, in stored order (BinaryValueEvents).
  BinaryValueEvents events() &&;
  // Reports the value to the visitor, which has these members:
  //   void leaf(ReferenceValueLeaf&)   a scalar, which the visitor may take over;
  //   void begin_array(size_t room)    an array or object opens; `room` is its
  //   void begin_object(size_t room)   announced count of elements or pairs,
  //                                    bounded by what the remaining input
  //                                    can hold, so fit to reserve;
  //   void key(std::string_view)       an object's key, before its value;
  //   void end()                       the innermost open array or object closes.
  // Text, bytes and keys are views valid until walk() returns. Fails as
  // deserialize() fails, after reporting what came before the damage.
  template <class Visitor>
  kx::Result<void, DeserializeError> walk(Visitor& visitor) &&;
  // Reads past the value, checking it as deserialize() does.
  kx::Result<void, DeserializeError> skip() &&;

 private:
  BinaryValueDeserializer(kestrix_common::ByteReader& in, ValueType type, uint32_t version)
      : in_(&in), value_type_(type), store_version_(version) {}

  kestrix_common::ByteReader* in_;
  ValueType value_type_;
  uint32_t store_version_;
};

// The count of an object's keys and values, and its pairs one at a time.
class BinaryObjectDeserializer {
 public:
  static kx::Result<BinaryObjectDeserializer, DeserializeError> from_reader(
      kestrix_common::ByteReader& in, uint32_t store_version);

  uint64_t num_values() const { return num_values_; }
  // The next key, or nothing once the announced values are consumed. The
  // pair's value follows with BinaryValueDeserializer::from_reader.
  kx::Result<std::optional<std::string>, DeserializeError> next_key();

 private:
  BinaryObjectDeserializer(kestrix_common::ByteReader& in, uint64_t count, uint32_t version)
      : in_(&in), num_values_(count), store_version_(version) {}

  kestrix_common::ByteReader* in_;
  uint64_t num_values_;
  uint64_t consumed_ = 0;
  uint32_t store_version_;
};

// What a value is made of, in stored order: a scalar, the start of an array
// or object, an object's key (its value follows), the end of the innermost
// open array or object.
enum class ValueEvent : uint8_t { Leaf, BeginArray, BeginObject, Key, End };

// The events of one value, read from the input one at a time without
// building the value: advance() moves to the next event and returns false
// after the value's last event or on damage; status() tells which. Text,
// bytes and keys are borrowed from the input, or, inside the older JSON-text
// form of objects, from the value the stream parsed it into; they stay valid
// as long as both the input bytes and the stream do. The input is advanced
// past what was consumed.
class BinaryValueEvents {
 public:
  bool advance();
  [[nodiscard]] kx::Result<void, DeserializeError> status() const;

  ValueEvent event() const { return event_; }
  // After a Leaf event; the caller may take it over.
  ReferenceValueLeaf& leaf() { return leaf_; }
  // After a Key event.
  std::string_view key() const { return key_; }
  // After BeginArray or BeginObject: the announced number of elements or
  // pairs, bounded by what the remaining input can hold.
  size_t room() const { return room_; }

  BinaryValueEvents(BinaryValueEvents&&) noexcept;
  BinaryValueEvents& operator=(BinaryValueEvents&&) noexcept;
  ~BinaryValueEvents();

 private:
  friend class BinaryValueDeserializer;
  BinaryValueEvents(kestrix_common::ByteReader& in, ValueType type, uint32_t version);

  // One open array or object.
  struct Frame {
    uint64_t remaining;  // elements, or pairs
    bool is_object;
    bool expects_value = false;  // an object whose key was just read
  };
  // An object of the older JSON-text form, parsed whole, and its events.
  struct Legacy;

  kx::Result<bool, DeserializeError> step();
  kx::Result<void, DeserializeError> enter(ValueType type);
  kx::Result<void, DeserializeError> enter_legacy();
  bool replay();

  kestrix_common::ByteReader* in_;
  uint32_t store_version_;
  std::optional<ValueType> root_;  // the kind of the value, until it is entered
  std::vector<Frame> open_;
  std::vector<std::unique_ptr<Legacy>> legacy_;  // the last one may be replaying
  ValueEvent event_ = ValueEvent::End;
  ReferenceValueLeaf leaf_;
  std::string_view key_;
  size_t room_ = 0;
  bool is_done_ = false;
  std::optional<DeserializeError> error_;
};

template <class Visitor>
kx::Result<void, DeserializeError> BinaryValueDeserializer::walk(Visitor& visitor) && {
  BinaryValueEvents stream = std::move(*this).events();
  while (stream.advance()) {
    switch (stream.event()) {
      case ValueEvent::Leaf: visitor.leaf(stream.leaf()); break;
      case ValueEvent::BeginArray: visitor.begin_array(stream.room()); break;
      case ValueEvent::BeginObject: visitor.begin_object(stream.room()); break;
      case ValueEvent::Key: visitor.key(stream.key()); break;
      case ValueEvent::End: visitor.end(); break;
    }
  }
  return stream.status();
}

// One value from the input (code and payload).
inline kx::Result<OwnedValue, DeserializeError> deserialize_value(kestrix_common::ByteReader& in,
                                                                  uint32_t store_version) {
  KX_TRY(BinaryValueDeserializer reader, BinaryValueDeserializer::from_reader(in, store_version));
  return std::move(reader).deserialize();
}

template <Value V>
kx::IoResult<void> BinaryValueSerializer::serialize_value(const V& value) {
  // Each open array or object has the writer that counts its elements or
  // pairs; the count precedes them, so they are counted on a copy of the
  // view's iterator first.
  struct Writer {
    // A value inside an array is one of its elements; one inside an object
    // was counted with its key.
    void count_in_parent() {
      if (open.empty()) return;
      if (auto* array = std::get_if<BinaryArraySerializer>(&open.back())) array->count_element();
    }
    kx::IoResult<void> check_depth() const {
      if (open.size() == MAX_VALUE_NESTING) {
        return kx::Err(kx::IoError(kx::IoErrorKind::InvalidInput,
                                   "the value nests arrays and objects more than 1024 deep"));
      }
      return {};
    }
    kx::IoResult<void> leaf(const ReferenceValueLeaf& leaf) {
      count_in_parent();
      return out.serialize_leaf(leaf);
    }
    kx::IoResult<void> begin_array(const typename V::ArrayIter& elements) {
      KX_TRY(check_depth());
      count_in_parent();
      uint64_t n = 0;
      for (auto counter = elements; counter.next() != nullptr;) ++n;
      open.emplace_back(out.serialize_array(n));
      return {};
    }
    kx::IoResult<void> begin_object(const typename V::ObjectIter& pairs) {
      KX_TRY(check_depth());
      count_in_parent();
      uint64_t n = 0;
      for (auto counter = pairs; counter.next().has_value();) ++n;
      open.emplace_back(out.serialize_object(n));
      return {};
    }
    kx::IoResult<bool> key(std::string_view key) {
      auto& writer = std::get<BinaryObjectSerializer>(open.back());
      KX_TRY(writer.write_key(key));
      writer.count_pair();
      return true;
    }
    kx::IoResult<void> end_pair() { return {}; }
    kx::IoResult<void> end() {
      KX_TRY(std::visit([](const auto& writer) { return writer.end(); }, open.back()));
      open.pop_back();
      return {};
    }

    BinaryValueSerializer& out;
    std::vector<std::variant<BinaryArraySerializer, BinaryObjectSerializer>> open;
  };
  Writer writer{*this, {}};
  return walk_value(value, writer);
}

}  // namespace kestrix::schema::document
