// Layout: docs/formats/compact_doc.md.
#include "kestrix/schema/document/compact_doc.h"

#include <fmt/core.h>

#include <limits>

#include "kestrix_common/binary.h"
#include "kestrix_common/byte_order.h"
#include "kx/utf8.h"

namespace kestrix::schema::document {
namespace {

// Node addresses are stored as uint32_t, so the node bytes must stay within what such an offset
// can reach.
constexpr size_t MAX_NODE_BYTES = std::numeric_limits<uint32_t>::max();

using kestrix_common::as_bytes;
using kestrix_common::as_text;
using kestrix_common::load_le;
using kestrix_common::store_le;

// The JSON form of a pre-tokenized string. Texts that are not UTF-8 (which
// no producer should hand in) are repaired rather than refused, so that
// building a document never fails on them.
std::string pre_tok_json(const PreTokenizedString& value) {
  // The repaired copy below is built only after to_json has refused the value.
  auto json = value.to_json();
  if (json.is_ok()) return std::move(json).value();
  PreTokenizedString repaired;
  repaired.text = kx::utf8_lossy(value.text);
  repaired.tokens = value.tokens;
  for (auto& token : repaired.tokens) token.text = kx::utf8_lossy(token.text);
  auto again = repaired.to_json();
  KX_ASSERT_MSG(again.is_ok(),
                "assertion failed: a pre-tokenized string with valid UTF-8 writes as JSON");
  return std::move(again).value();
}

}  // namespace

// An entry is packed by hand without padding: bytes 0-1 hold the field number, byte 2 the type
// code and bytes 3-6 the address, both numbers little-endian. Field 3 at NodeAddr{12, 8} becomes
// 03 00 0C 08 00 00 00. value() reads the same offsets, so the two must change together.
DocFieldEntry::DocFieldEntry(uint16_t field, NodeAddr value) {
  store_le(field, bytes_);
  bytes_[2] = value.type;
  store_le(value.address, bytes_ + 3);
}

NodeAddr DocFieldEntry::value() const { return NodeAddr{bytes_[2], load_le<uint32_t>(bytes_ + 3)}; }

CompactDoc CompactDoc::with_capacity() {
  CompactDoc doc;
  doc.node_data_.reserve(1024);
  doc.field_entries_.reserve(4);
  return doc;
}

// This allocates nothing; it only answers whether `extra` more bytes still fit under
// MAX_NODE_BYTES. Call it before an append: the subtraction counts on node_data_ never being
// longer than the limit and would wrap around otherwise.
KestrixResult<void> CompactDoc::reserve_room(size_t extra) const {
  if (extra > MAX_NODE_BYTES - node_data_.size()) {
    return kx::Err(KestrixError::InvalidArgument{
        "the values of the document would take 4 GiB or more of node bytes"});
  }
  return {};
}

// One child record of a container is a type byte followed by the address as a variable-length
// integer. The boolean true gives 09 81, and a u64 at address 0 gives 02 80. ArrayIter and
// ObjectIter read this form back.
void CompactDoc::append_record(std::vector<uint8_t>& records, NodeAddr addr) const {
  records.push_back(addr.type);
  kestrix_common::serialize_vint_into_vec(addr.address, records);
}

KestrixResult<uint32_t> CompactDoc::write_bytes_into(std::span<const uint8_t> bytes) {
  // The length prefix takes at most 5 bytes.
  KX_TRY(reserve_room(bytes.size() + 5));
  // The address is taken before the prefix is written, so it names the prefix and not the content.
  // "ab" in an empty document is stored as 82 61 62 with address 0; empty input still writes its
  // one-byte prefix 80.
  const auto start = static_cast<uint32_t>(node_data_.size());
  kestrix_common::serialize_vint_into_vec(bytes.size(), node_data_);
  node_data_.insert(node_data_.end(), bytes.begin(), bytes.end());
  return start;
}

// The numeric LeafType doubles as the stored type code. CompactDocValue::as_value switches on
// those numbers, so renumbering the enum would break reading.
KestrixResult<NodeAddr> CompactDoc::add_value_leaf(const ReferenceValueLeaf& leaf) {
  const auto append_u64 = [&](uint8_t type, uint64_t bits) -> KestrixResult<NodeAddr> {
    KX_TRY(reserve_room(8));
    const auto at = static_cast<uint32_t>(node_data_.size());
    uint8_t buf[8];
    store_le(bits, buf);
    node_data_.insert(node_data_.end(), buf, buf + 8);
    return NodeAddr{type, at};
  };
  const auto type = static_cast<uint8_t>(leaf.type());
  switch (leaf.type()) {
    case LeafType::Null: return NodeAddr{type, 0};
    // A boolean takes no node bytes: the address itself carries 1 or 0.
    case LeafType::Bool: return NodeAddr{type, leaf.boolean() ? 1u : 0u};
    case LeafType::Str: {
      KX_TRY(uint32_t at, write_bytes_into(as_bytes(leaf.str())));
      return NodeAddr{type, at};
    }
    case LeafType::Facet: {
      KX_TRY(uint32_t at, write_bytes_into(as_bytes(leaf.facet())));
      return NodeAddr{type, at};
    }
    case LeafType::Bytes: {
      KX_TRY(uint32_t at, write_bytes_into(leaf.bytes()));
      return NodeAddr{type, at};
    }
    case LeafType::U64: return append_u64(type, leaf.u64());
    case LeafType::I64: return append_u64(type, static_cast<uint64_t>(leaf.i64()));
    case LeafType::F64: {
      uint64_t bits;
      const double f = leaf.f64();
      // Copying the bits keeps -0.0 and NaN payloads exact.
      std::memcpy(&bits, &f, sizeof bits);
      return append_u64(type, bits);
    }
    case LeafType::Date:
      return append_u64(type, static_cast<uint64_t>(leaf.date().into_timestamp_nanos()));
    case LeafType::IpAddr: {
      KX_TRY(reserve_room(16));
      const auto at = static_cast<uint32_t>(node_data_.size());
      const Ipv6Addr& addr = leaf.ip_addr();
      // The address is stored last byte first, so ::1 begins with 01 followed by fifteen zeros;
      // as_value reverses it again.
      node_data_.insert(node_data_.end(), addr.rbegin(), addr.rend());
      return NodeAddr{type, at};
    }
    case LeafType::PreTokStr: {
      const std::string json = pre_tok_json(leaf.pre_tok_str());
      KX_TRY(uint32_t at, write_bytes_into(as_bytes(json)));
      return NodeAddr{type, at};
    }
  }
  return NodeAddr{};
}

// Entries keep field numbers in 16 bits. Without this check the cast in push_entry would cut 65536
// to 0 and file the value under another field.
KestrixResult<void> CompactDoc::check_field(Field field) {
  if (field.field_id() > std::numeric_limits<uint16_t>::max()) {
    return kx::Err(KestrixError::InvalidArgument{fmt::format(
        "field {} cannot be held by a document: field numbers go up to 65535", field.field_id())});
  }
  return {};
}

KestrixResult<void> CompactDoc::push_entry(Field field, NodeAddr addr) {
  field_entries_.emplace_back(static_cast<uint16_t>(field.field_id()), addr);
  return {};
}

KestrixResult<void> CompactDoc::push_field_leaf(Field field, const ReferenceValueLeaf& leaf) {
  // The field is checked before the leaf is written, so a refused field leaves no orphaned bytes
  // in node_data_.
  KX_TRY(check_field(field));
  KX_TRY(NodeAddr addr, add_value_leaf(leaf));
  return push_entry(field, addr);
}

// The value holds a pointer to the document and an address, so the document must outlive it.
CompactDoc::EntryIterator::value_type CompactDoc::EntryIterator::operator*() const {
  return {Field(pos_->field()), CompactDocValue(doc_, pos_->value())};
}

// Text, facet and byte leaves point into node_data_, so adding to the document may reallocate the
// vector and leave them dangling. Containers come back as iterators that decode one child per
// next() call.
ReferenceValue<CompactDocValue> CompactDocValue::as_value() const {
  const std::span<const uint8_t> nodes = doc_->node_data_;
  // Every node of a document was written by the document itself, so its
  // bytes are in place; the checks below only guard the invariant.
  const auto bytes_at = [&](uint32_t at, size_t n) {
    KX_ASSERT_MSG(at <= nodes.size() && n <= nodes.size() - at, "node lies past the node bytes");
    return nodes.subspan(at, n);
  };
  const auto prefixed_at = [&](uint32_t at) {
    KX_ASSERT_MSG(at <= nodes.size(), "node lies past the node bytes");
    std::span<const uint8_t> rest = nodes.subspan(at);
    // read_u32_vint moves `rest` past the prefix, so the first *len bytes that remain are the
    // content alone.
    const kx::IoResult<uint32_t> len = kestrix_common::read_u32_vint(rest);
    KX_ASSERT_MSG(len.is_ok() && *len <= rest.size(), "node lies past the node bytes");
    return rest.first(*len);
  };
  switch (addr_.type) {
    case 0: return ReferenceValueLeaf::null();
    case 9: return ReferenceValueLeaf::boolean(addr_.address != 0);
    case 1: return ReferenceValueLeaf::str(as_text(prefixed_at(addr_.address)));
    case 6: return ReferenceValueLeaf::facet(as_text(prefixed_at(addr_.address)));
    case 7: return ReferenceValueLeaf::bytes(prefixed_at(addr_.address));
    case 2: return ReferenceValueLeaf::u64(load_le<uint64_t>(bytes_at(addr_.address, 8).data()));
    case 3:
      return ReferenceValueLeaf::i64(
          static_cast<int64_t>(load_le<uint64_t>(bytes_at(addr_.address, 8).data())));
    case 4: {
      const uint64_t bits = load_le<uint64_t>(bytes_at(addr_.address, 8).data());
      double f;
      std::memcpy(&f, &bits, sizeof f);
      return ReferenceValueLeaf::f64(f);
    }
    case 5:
      return ReferenceValueLeaf::date(DateTime::from_timestamp_nanos(
          static_cast<int64_t>(load_le<uint64_t>(bytes_at(addr_.address, 8).data()))));
    case 8: {
      const auto b = bytes_at(addr_.address, 16);
      Ipv6Addr addr;
      std::copy(b.rbegin(), b.rend(), addr.begin());
      return ReferenceValueLeaf::ip_addr(addr);
    }
    case 10: {
      // The node holds JSON, so this leaf owns a freshly parsed value instead of pointing into the
      // node bytes.
      auto parsed = PreTokenizedString::from_json(as_text(prefixed_at(addr_.address)));
      KX_ASSERT_MSG(parsed.is_ok(),
                    "assertion failed: a pre-tokenized node holds the JSON it was written with");
      return ReferenceValueLeaf::pre_tok_str(
          std::make_unique<PreTokenizedString>(std::move(parsed).value()));
    }
    // The iterator gets the container's own records, and doc_ as well, because the addresses in
    // them count from the start of the whole node buffer.
    case NODE_TYPE_OBJECT: return ObjectIter(doc_, prefixed_at(addr_.address));
    case NODE_TYPE_ARRAY: return ArrayIter(doc_, prefixed_at(addr_.address));
    default: KX_PANIC("a document holds no node of this type");
  }
}

// The result points at current_, which the following call overwrites, so an element needed for
// longer must be copied. A type byte above NODE_TYPE_ARRAY, the highest code, ends the walk just
// as an empty rest_ does.
const CompactDocValue* CompactDocValue::ArrayIter::next() {
  if (rest_.empty() || rest_[0] > NODE_TYPE_ARRAY) return nullptr;
  const uint8_t type = rest_[0];
  std::span<const uint8_t> after = rest_.subspan(1);
  const kx::IoResult<uint32_t> address = kestrix_common::read_u32_vint(after);
  if (address.is_err()) {
    rest_ = {};
    return nullptr;
  }
  rest_ = after;
  current_ = CompactDocValue(doc_, NodeAddr{type, *address});
  return &current_;
}

// Each entry is two records, key then value. For {"k": "v"} they are 01 80 01 82: the key text
// lies at address 0 and the value at address 2. rest_ moves on only once both records and the key
// text have been read; a failure on the way empties it, so later calls return nothing either.
std::optional<ObjectEntry<CompactDocValue>> CompactDocValue::ObjectIter::next() {
  const auto end = [&]() -> std::optional<ObjectEntry<CompactDocValue>> {
    rest_ = {};
    return std::nullopt;
  };
  // The key record: its type byte is not looked at beyond the bound.
  if (rest_.empty() || rest_[0] > NODE_TYPE_ARRAY) return end();
  std::span<const uint8_t> after = rest_.subspan(1);
  const kx::IoResult<uint32_t> key_addr = kestrix_common::read_u32_vint(after);
  if (key_addr.is_err()) return end();
  if (after.empty() || after[0] > NODE_TYPE_ARRAY) return end();
  const uint8_t type = after[0];
  after = after.subspan(1);
  const kx::IoResult<uint32_t> value_addr = kestrix_common::read_u32_vint(after);
  if (value_addr.is_err()) return end();
  const std::span<const uint8_t> nodes = doc_->node_data_;
  // Unlike as_value, a bad key address ends the walk instead of asserting.
  if (*key_addr > nodes.size()) return end();
  std::span<const uint8_t> key_bytes = nodes.subspan(*key_addr);
  const kx::IoResult<uint32_t> key_len = kestrix_common::read_u32_vint(key_bytes);
  if (key_len.is_err() || *key_len > key_bytes.size()) return end();
  rest_ = after;
  current_ = CompactDocValue(doc_, NodeAddr{type, *value_addr});
  return ObjectEntry<CompactDocValue>{as_text(key_bytes.first(*key_len)), &current_};
}

}  // namespace kestrix::schema::document
