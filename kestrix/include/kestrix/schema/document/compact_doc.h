// CompactDoc: the engine's document, any number of (field, value) pairs kept
// in two flat buffers, the encoded value nodes and 7-byte entries pointing
// into them, instead of a tree of allocations. Values are read back as
// CompactDocValue views decoded on demand. The node layout is described in
// docs/formats/compact_doc.md. A document is built by one owner, grows only,
// and is then handed on whole; views and iterators borrow it.
#pragma once

#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrix/error.h"
#include "kestrix/schema/document/value.h"
#include "kestrix/schema/field.h"
#include "kestrix_common/byte_order.h"

namespace kestrix::schema::document {

// Node types 0 to 10 are the leaf tags of LeafType.
inline constexpr uint8_t NODE_TYPE_OBJECT = 11;
inline constexpr uint8_t NODE_TYPE_ARRAY = 12;

// Where a value's node lies: its type and the offset of its bytes in the
// document's node bytes (for Null and Bool, which have no bytes, the value
// itself: 0, or 1 for true).
struct NodeAddr {
  uint8_t type = 0;
  uint32_t address = 0;
  bool operator==(const NodeAddr&) const = default;
};

// One (field, value) pair, packed in 7 bytes: field (16 bits), node type,
// address (32 bits), little-endian.
class DocFieldEntry {
 public:
  DocFieldEntry(uint16_t field, NodeAddr value);
  uint16_t field() const { return kestrix_common::load_le<uint16_t>(bytes_); }
  NodeAddr value() const;

 private:
  uint8_t bytes_[7];
};
static_assert(sizeof(DocFieldEntry) == 7);

class CompactDoc;

// A borrowed view of one value of a document; valid while the document lives.
class CompactDocValue {
 public:
  class ArrayIter;
  class ObjectIter;

  ReferenceValue<CompactDocValue> as_value() const;
  NodeAddr addr() const { return addr_; }

 private:
  friend class CompactDoc;
  CompactDocValue() = default;
  CompactDocValue(const CompactDoc* doc, NodeAddr addr) : doc_(doc), addr_(addr) {}

  const CompactDoc* doc_ = nullptr;
  NodeAddr addr_;
};

// The elements of an array node; the element handed out is valid until the
// next call. A damaged record ends the iteration.
class CompactDocValue::ArrayIter {
 public:
  const CompactDocValue* next();

 private:
  friend class CompactDocValue;
  ArrayIter(const CompactDoc* doc, std::span<const uint8_t> block) : doc_(doc), rest_(block) {}

  const CompactDoc* doc_;
  std::span<const uint8_t> rest_;
  CompactDocValue current_;
};

// The pairs of an object node: key text borrowed from the document, value
// valid until the next call. A damaged record ends the iteration.
class CompactDocValue::ObjectIter {
 public:
  std::optional<ObjectEntry<CompactDocValue>> next();

 private:
  friend class CompactDocValue;
  ObjectIter(const CompactDoc* doc, std::span<const uint8_t> block) : doc_(doc), rest_(block) {}

  const CompactDoc* doc_;
  std::span<const uint8_t> rest_;
  CompactDocValue current_;
};

using CompactDocArrayIter = CompactDocValue::ArrayIter;
using CompactDocObjectIter = CompactDocValue::ObjectIter;

class CompactDoc {
 public:
  // Empty, nothing reserved.
  CompactDoc() = default;
  // Empty, with room for 1024 node bytes and 4 entries.
  static CompactDoc with_capacity();

  // Append a value's nodes and give where its node lies. They fail only when
  // the node bytes would reach 4 GiB (InvalidArgument); nothing a caller can
  // rely on is appended then.
  [[nodiscard]] KestrixResult<NodeAddr> add_value_leaf(const ReferenceValueLeaf& leaf);
  template <Value V>
  [[nodiscard]] KestrixResult<NodeAddr> add_value(const V& value);
  // Appends the VInt length and the bytes; gives the offset of the length.
  [[nodiscard]] KestrixResult<uint32_t> write_bytes_into(std::span<const uint8_t> bytes);

  // Add one (field, value) pair after the pairs already there. A field number
  // above 65535 cannot be held and is refused (InvalidArgument), as is a
  // document whose node bytes would reach 4 GiB; the document is unchanged
  // but for unreferenced node bytes.
  [[nodiscard]] KestrixResult<void> push_field_leaf(Field field, const ReferenceValueLeaf& leaf);
  template <Value V>
  [[nodiscard]] KestrixResult<void> push_field_value(Field field, const V& value);
  template <Value V>
  [[nodiscard]] KestrixResult<void> add_value(Field field, const V& value) {
    return push_field_value(field, value);
  }

  // The pairs in the order they were added.
  class EntryIterator {
   public:
    using value_type = std::pair<Field, CompactDocValue>;
    using difference_type = std::ptrdiff_t;
    EntryIterator() = default;
    value_type operator*() const;
    EntryIterator& operator++() {
      ++pos_;
      return *this;
    }
    EntryIterator operator++(int) {
      EntryIterator old = *this;
      ++pos_;
      return old;
    }
    bool operator==(const EntryIterator& other) const { return pos_ == other.pos_; }

   private:
    friend class CompactDoc;
    EntryIterator(const CompactDoc* doc, const DocFieldEntry* pos) : doc_(doc), pos_(pos) {}
    const CompactDoc* doc_ = nullptr;
    const DocFieldEntry* pos_ = nullptr;
  };
  struct EntryRange {
    EntryIterator first;
    EntryIterator last;
    EntryIterator begin() const { return first; }
    EntryIterator end() const { return last; }
  };
  EntryRange entries() const {
    return {EntryIterator(this, field_entries_.data()),
            EntryIterator(this, field_entries_.data() + field_entries_.size())};
  }
  size_t num_entries() const { return field_entries_.size(); }
  bool is_empty() const { return field_entries_.empty(); }

  std::span<const uint8_t> node_data() const { return node_data_; }
  std::span<const DocFieldEntry> field_entries() const { return field_entries_; }

 private:
  friend class CompactDocValue;

  KestrixResult<void> reserve_room(size_t extra) const;
  void append_record(std::vector<uint8_t>& records, NodeAddr addr) const;
  KestrixResult<void> push_entry(Field field, NodeAddr addr);
  static KestrixResult<void> check_field(Field field);

  std::vector<uint8_t> node_data_;
  std::vector<DocFieldEntry> field_entries_;
};

template <Value V>
KestrixResult<NodeAddr> CompactDoc::add_value(const V& value) {
  // Children are written before their parent. The records of every open
  // array or object accumulate at the end of one shared scratch buffer: a
  // child's records lie after its parent's, and once the child's block is
  // written they are cut off again, so no open value allocates.
  struct Builder {
    // A finished node is a record of the array or object on top, or the
    // result.
    void add(NodeAddr addr) {
      if (open.empty()) {
        root = addr;
      } else {
        doc.append_record(records, addr);
      }
    }
    KestrixResult<void> leaf(const ReferenceValueLeaf& leaf) {
      KX_TRY(NodeAddr addr, doc.add_value_leaf(leaf));
      add(addr);
      return {};
    }
    KestrixResult<void> begin_array(const typename V::ArrayIter&) {
      open.push_back({NODE_TYPE_ARRAY, records.size()});
      return {};
    }
    KestrixResult<void> begin_object(const typename V::ObjectIter&) {
      open.push_back({NODE_TYPE_OBJECT, records.size()});
      return {};
    }
    KestrixResult<bool> key(std::string_view key) {
      KX_TRY(uint32_t at, doc.write_bytes_into(kestrix_common::as_bytes(key)));
      doc.append_record(records, NodeAddr{static_cast<uint8_t>(LeafType::Str), at});
      return true;
    }
    KestrixResult<void> end_pair() { return {}; }
    // Writes the record block of the value on top.
    KestrixResult<void> end() {
      const auto [type, start] = open.back();
      open.pop_back();
      KX_TRY(uint32_t at, doc.write_bytes_into(std::span<const uint8_t>(records).subspan(start)));
      records.resize(start);
      add(NodeAddr{type, at});
      return {};
    }

    CompactDoc& doc;
    std::vector<std::pair<uint8_t, size_t>> open;  // node type, start of its records
    std::vector<uint8_t> records;
    NodeAddr root;
  };
  Builder builder{*this, {}, {}, {}};
  KX_TRY(walk_value(value, builder));
  return builder.root;
}

template <Value V>
KestrixResult<void> CompactDoc::push_field_value(Field field, const V& value) {
  KX_TRY(check_field(field));
  KX_TRY(NodeAddr addr, add_value(value));
  return push_entry(field, addr);
}

}  // namespace kestrix::schema::document
