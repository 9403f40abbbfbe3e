// Decodes a transducer into flat records (decoded.h). The builder writes
// nodes back to back, each after the nodes it points to, the root last, so
// two passes over them need no search and no recursion:
//  1. from the root down, through the byte below each node's first one:
//     decode every node, mark its address, give each branching node its
//     header and edge records;
//  2. from the lowest node up: fill each branching node's edges (following a
//     transition on through the nodes of one transition below it, up to
//     MAX_BYTES inputs) and count the keys and walk leaves below each node,
//     whose targets, at lower addresses, are counted already.
// A node of one transition where an edge runs out of bytes (or the root)
// gets a record of its own, filled from a queue at the end. A node's number
// is the rank of its address among the marked ones.
#include "kestrix_fst/raw/decoded.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>

#include "kestrix_fst/raw/fst.h"

namespace kestrix_fst::raw {

class DecodedBuilder {
 public:
  explicit DecodedBuilder(const Fst& fst)
      : data_(fst.bytes().data()),
        len_(fst.size()),
        root_addr_(fst.meta().root_addr),
        key_count_(fst.key_count()),
        version_(fst.meta().version) {}

  std::unique_ptr<const DecodedFst> build();

 private:
  static constexpr uint32_t NONE = std::numeric_limits<uint32_t>::max();

  // What a walk from a node meets at most: keys, and leaves (keys that end
  // at the final node without transitions, final nodes without transitions,
  // places where an automaton prunes), saturating.
  struct Below {
    uint64_t keys = 0;
    uint64_t leaves = 0;
    void add(const Below& other) {
      if (__builtin_add_overflow(keys, other.keys, &keys)) keys = UINT64_MAX;
      if (__builtin_add_overflow(leaves, other.leaves, &leaves)) leaves = UINT64_MAX;
    }
  };

  bool decode(uint64_t addr, Node& node) const {
    return decode_node(data_, len_, version_, addr, node);
  }
  bool mark_nodes();
  bool place_records();
  bool fill_and_count();
  bool fill_chains();
  // The number of the node at addr, none when no node was marked there.
  std::optional<uint32_t> node_number(uint64_t addr) const;
  // What lies below a transition's target.
  std::optional<Below> below_target(uint64_t target) const;
  // The edge of a transition, through the nodes of one transition below it.
  bool follow(uint8_t input, Output output, uint64_t target, DecodedEdge& edge);
  // The record of the node of one transition at addr, number n: given one,
  // and queued to be filled, on first use.
  std::optional<uint32_t> chain_record(uint32_t n, uint64_t addr);

  const uint8_t* data_;
  uint64_t len_;
  uint64_t root_addr_;
  uint64_t key_count_;
  uint64_t version_;
  std::vector<uint64_t> addrs_;  // every node's address, the root's first (decreasing)
  std::vector<uint64_t> marks_;  // a bit per byte: a node's address
  std::vector<uint32_t> ranks_;  // marked bits before each word of marks_
  std::vector<uint32_t>
      record_;                   // by node number: a branching node's first edge, or a chain record
  std::vector<Below> below_;     // by node number
  std::vector<uint64_t> queue_;  // nodes of one transition whose record is to fill
  std::vector<DecodedEdge> records_;
};

std::optional<uint32_t> DecodedBuilder::node_number(uint64_t addr) const {
  if (addr >= len_) return std::nullopt;
  const uint64_t word = marks_[addr / 64];
  const uint64_t bit = uint64_t{1} << (addr % 64);
  if ((word & bit) == 0) return std::nullopt;
  return ranks_[addr / 64] + static_cast<uint32_t>(std::popcount(word & (bit - 1)));
}

bool DecodedBuilder::mark_nodes() {
  marks_.assign(len_ / 64 + 1, 0);
  uint64_t next_record = 0;
  uint64_t addr = root_addr_;
  for (;;) {
    Node node;
    if (!decode(addr, node)) return false;
    marks_[addr / 64] |= uint64_t{1} << (addr % 64);
    addrs_.push_back(addr);
    // A branching node's records (its header, then its edges), counted
    // here and placed by place_records.
    record_.push_back(node.kind == NodeKind::Many ? node.ntrans + 1 : 0);
    next_record += record_.back();
    // Records and node numbers are 32-bit; so is every edge's target.
    if (next_record >= NONE || addrs_.size() >= NONE) return false;
    if (node.start == HEADER_LEN) break;
    addr = node.start - 1;
  }
  std::reverse(record_.begin(), record_.end());  // by node number: increasing address
  records_.resize(next_record);
  ranks_.resize(marks_.size());
  uint32_t rank = 0;
  for (size_t w = 0; w < marks_.size(); ++w) {
    ranks_[w] = rank;
    rank += static_cast<uint32_t>(std::popcount(marks_[w]));
  }
  return true;
}

bool DecodedBuilder::place_records() {
  // The branching nodes' records in the order of a walk's first visits, so
  // that a walk reads them about in sequence: depth first from the root,
  // the lowest input first, each node once.
  std::vector<uint32_t> counts = std::move(record_);
  record_.assign(counts.size(), NONE);
  std::vector<bool> seen(counts.size(), false);
  std::vector<uint64_t> stack{root_addr_};
  uint32_t at = 0;
  while (!stack.empty()) {
    const uint64_t addr = stack.back();
    stack.pop_back();
    if (addr == FINAL_EMPTY_ADDR) continue;
    const std::optional<uint32_t> n = node_number(addr);
    if (!n.has_value()) return false;
    if (seen[*n]) continue;
    seen[*n] = true;
    Node node;
    decode(addr, node);
    if (counts[*n] > 0) {
      record_[*n] = at + 1;
      at += counts[*n];
    }
    for (uint32_t j = node.ntrans; j-- > 0;) stack.push_back(node.target(j));
  }
  return true;
}

std::optional<DecodedBuilder::Below> DecodedBuilder::below_target(uint64_t target) const {
  if (target == FINAL_EMPTY_ADDR) return Below{1, 1};
  const std::optional<uint32_t> n = node_number(target);
  if (!n.has_value()) return std::nullopt;
  return below_[*n];
}

std::optional<uint32_t> DecodedBuilder::chain_record(uint32_t n, uint64_t addr) {
  if (record_[n] == NONE) {
    if (records_.size() >= NONE) return std::nullopt;
    record_[n] = static_cast<uint32_t>(records_.size());
    records_.emplace_back();
    queue_.push_back(addr);
  }
  return record_[n];
}

bool DecodedBuilder::follow(uint8_t input, Output output, uint64_t target, DecodedEdge& edge) {
  constexpr Output OUTPUT_LIMIT = std::numeric_limits<uint32_t>::max();
  edge.bytes = {};
  edge.bytes[0] = input;
  uint8_t len = 1;
  if (output > OUTPUT_LIMIT) return false;
  Output sum = output;
  EdgeEnd end = EdgeEnd::Key;
  edge.target = 0;
  while (target != FINAL_EMPTY_ADDR) {
    const std::optional<uint32_t> n = node_number(target);
    if (!n.has_value()) return false;
    const uint8_t state = data_[target];
    if (!is_one_transition(state)) {
      end = EdgeEnd::Branch;
      edge.target = record_[*n];
      break;
    }
    if (len == DecodedEdge::MAX_BYTES) {
      const std::optional<uint32_t> record = chain_record(*n, target);
      if (!record.has_value()) return false;
      end = EdgeEnd::Chain;
      edge.target = *record;
      break;
    }
    OneTransition t;
    if (!decode_one_transition(data_, target, state, t)) return false;
    if (t.output > OUTPUT_LIMIT - sum) return false;
    sum += t.output;
    edge.bytes[len++] = t.input;
    target = t.target;
  }
  edge.output = static_cast<uint32_t>(sum);
  edge.len_end = static_cast<uint8_t>(len | static_cast<uint8_t>(end) << 4);
  return true;
}

bool DecodedBuilder::fill_and_count() {
  below_.assign(addrs_.size(), Below{});
  for (size_t i = addrs_.size(); i-- > 0;) {
    const uint64_t addr = addrs_[i];
    const auto n = static_cast<uint32_t>(addrs_.size() - 1 - i);
    Node node;
    decode(addr, node);
    Below below;
    if (node.is_final) below.keys = 1;
    if (node.ntrans == 0) {
      // Only the root of a transducer without keys may end no key here.
      if (!node.is_final && addr != root_addr_) return false;
      below.leaves = node.is_final ? 1 : 0;
    }
    for (uint32_t j = 0; j < node.ntrans; ++j) {
      const std::optional<Below> target = below_target(node.target(j));
      if (!target.has_value()) return false;
      below.add(*target);
    }
    below_[n] = below;
    // Nodes of one transition get a record when an edge needs one; a node
    // that no walk reaches (in crafted bytes only) gets none.
    if (node.kind != NodeKind::Many || record_[n] == NONE) continue;
    if (node.final_output > std::numeric_limits<uint32_t>::max()) return false;
    const uint32_t first = record_[n];
    records_[first - 1] = DecodedEdge{.bytes = {},
                                      .len_end = static_cast<uint8_t>(node.is_final ? 1 : 0),
                                      .target = node.ntrans,
                                      .output = static_cast<uint32_t>(node.final_output)};
    for (uint32_t j = 0; j < node.ntrans; ++j) {
      DecodedEdge edge;
      if (!follow(node.input(j), node.output(j), node.target(j), edge)) return false;
      records_[first + j] = edge;
    }
  }
  return true;
}

bool DecodedBuilder::fill_chains() {
  while (!queue_.empty()) {
    const uint64_t addr = queue_.back();
    queue_.pop_back();
    OneTransition t;
    if (!decode_one_transition(data_, addr, data_[addr], t)) return false;
    DecodedEdge edge;
    if (!follow(t.input, t.output, t.target, edge)) return false;
    records_[record_[*node_number(addr)]] = edge;
  }
  return true;
}

std::unique_ptr<const DecodedFst> DecodedBuilder::build() {
  auto decoded = std::make_unique<DecodedFst>();
  if (root_addr_ == FINAL_EMPTY_ADDR) return decoded;  // Root::Empty
  if (!mark_nodes() || !place_records() || !fill_and_count()) return nullptr;
  const uint32_t root = *node_number(root_addr_);
  // A walk over intact bytes never meets more keys or leaves than these
  // bounds, which the byte walk checks as it goes.
  const Below& below = below_[root];
  if (below.keys > key_count_ || below.leaves > std::max<uint64_t>(key_count_, 1)) return nullptr;
  if (is_one_transition(data_[root_addr_])) {
    const std::optional<uint32_t> record = chain_record(root, root_addr_);
    if (!record.has_value()) return nullptr;
    decoded->root_kind_ = DecodedFst::Root::Chain;
    decoded->root_ = *record;
  } else {
    decoded->root_kind_ = DecodedFst::Root::Branch;
    decoded->root_ = record_[root];
  }
  if (!fill_chains()) return nullptr;
  records_.shrink_to_fit();
  decoded->records_ = std::move(records_);
  return decoded;
}

std::unique_ptr<const DecodedFst> DecodedFst::build(const Fst& fst) {
  return DecodedBuilder(fst).build();
}

}  // namespace kestrix_fst::raw
