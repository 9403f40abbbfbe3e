// Writer of the transducer format described in docs/formats/fst.md.
#include "kestrix_fst/raw/build.h"

#include <algorithm>

#include "kx/assert.h"

namespace kestrix_fst::raw {

UnfinishedNodes::UnfinishedNodes() {
  stack_.reserve(64);
  push(false);
}

UnfinishedNode& UnfinishedNodes::push(bool final) {
  // Slots past len_ are left over from popped entries and get used again, so every field is reset
  // below. Growing stack_ can move the entries, so no reference to one may be held across a push.
  if (len_ == stack_.size()) stack_.emplace_back();
  UnfinishedNode& entry = stack_[len_++];
  entry.node.reset(final);
  entry.has_pending = false;
  entry.pending_input = 0;
  entry.pending_output = 0;
  return entry;
}

// Entry i holds the pending transition for byte i of the last key, so the walk counts the bytes
// that key shares with it. On return out is what the shared transitions do not already give, and
// insert passes it to add_suffix.
size_t UnfinishedNodes::find_common_prefix_and_set_output(std::span<const uint8_t> key,
                                                          Output& out) {
  size_t i = 0;
  while (i < key.size() && i < len_) {
    UnfinishedNode& entry = stack_[i];
    if (!entry.has_pending || entry.pending_input != key[i]) break;
    const Output common = std::min(entry.pending_output, out);
    // What the transition gives up moves to everything that leaves or ends at the node below, so
    // older keys keep their sums. With ab pending at 5 and ac arriving with 3, a keeps 3, the
    // pending b gets 2 and out drops to 0.
    const Output rest = entry.pending_output - common;
    entry.pending_output = common;
    out -= common;
    if (rest != 0) {
      // Entry i has a pending transition, so entry i + 1 exists.
      UnfinishedNode& below = stack_[i + 1];
      if (below.node.is_final) below.node.final_output += rest;
      for (Transition& t : below.node.transitions) t.output += rest;
      if (below.has_pending) below.pending_output += rest;
    }
    ++i;
  }
  return i;
}

// Needs a top entry without a pending transition, as compile_from leaves it. The whole output goes
// on the first new transition: suffix bc with 4 gives b 4 and c 0, then a final entry on top.
void UnfinishedNodes::add_suffix(std::span<const uint8_t> bytes, Output out) {
  if (bytes.empty()) return;
  UnfinishedNode& first = top();
  KX_ASSERT(!first.has_pending);
  first.has_pending = true;
  first.pending_input = bytes[0];
  first.pending_output = out;
  for (size_t i = 1; i < bytes.size(); ++i) {
    UnfinishedNode& entry = push(false);
    entry.has_pending = true;
    entry.pending_input = bytes[i];
    entry.pending_output = 0;
  }
  push(true);
}

void UnfinishedNodes::top_freeze(uint64_t addr) {
  UnfinishedNode& entry = top();
  if (!entry.has_pending) return;
  KX_ASSERT(entry.node.transitions.size() < 256);
  entry.node.transitions.push_back({entry.pending_input, entry.pending_output, addr});
  entry.has_pending = false;
}

BuilderCore::BuilderCore() {
  buf_.reserve(BUILDER_FLUSH_BYTES + 4096);
  last_key_.reserve(64);
  put_packed(VERSION, 8);
  put_packed(0, 8);  // type word
}

kx::Result<void, raw::Error> BuilderCore::insert(std::span<const uint8_t> key, Output out) {
  if (has_last_key_) {
    const auto cmp = std::lexicographical_compare_three_way(key.begin(), key.end(),
                                                            last_key_.begin(), last_key_.end());
    if (cmp == 0) {
      return kx::Err(raw::Error::duplicate_key(key));
    }
    if (cmp < 0) {
      return kx::Err(raw::Error::out_of_order_key(last_key_, key));
    }
  }
  // Stored only after both checks, so a refused key changes nothing and the next key is still
  // compared with the last accepted one.
  last_key_.assign(key.begin(), key.end());
  has_last_key_ = true;

  if (key.empty()) {
    // Only the first key can be empty.
    key_count_ = 1;
    UnfinishedNode& root = unfinished_.at(0);
    root.node.is_final = true;
    root.node.final_output = out;
    return {};
  }
  const size_t prefix = unfinished_.find_common_prefix_and_set_output(key, out);
  KX_ASSERT(prefix < key.size());  // equal keys were refused above
  ++key_count_;
  compile_from(prefix);
  unfinished_.add_suffix(key.subspan(prefix), out);
  return {};
}

// Writes the nodes that no later key can change, children before parents, and hands each address
// to the transition pending in the parent. Inserting abd after abc gives depth 2: the node after c
// is popped, and c is frozen into the node after ab.
void BuilderCore::compile_from(size_t depth) {
  uint64_t addr = UNSET_ADDR;
  while (unfinished_.len() > depth + 1) {
    if (addr != UNSET_ADDR) unfinished_.top_freeze(addr);
    UnfinishedNode& entry = unfinished_.pop();
    KX_ASSERT(!entry.has_pending);
    addr = compile(entry.node);
    KX_ASSERT(addr != UNSET_ADDR);
  }
  // With nothing popped the top entry has no pending transition, so no
  // transition ever gets UNSET_ADDR as target.
  unfinished_.top_freeze(addr);
}

void BuilderCore::finish() {
  compile_from(0);
  KX_ASSERT(unfinished_.len() == 1);
  UnfinishedNode& root = unfinished_.pop();
  KX_ASSERT(!root.has_pending);
  const uint64_t root_addr = compile(root.node);
  put_packed(key_count_, 8);
  put_packed(root_addr, 8);
}

uint64_t BuilderCore::compile(const BuilderNode& node) {
  if (node.is_final && node.transitions.empty() && node.final_output == 0) {
    return FINAL_EMPTY_ADDR;
  }
  // The registry holds a limited number of nodes, so an equal node shares an address only while it
  // is still remembered and is otherwise written again. Rejected comes without a cell to fill.
  const Registry::Entry entry = registry_.entry(node);
  if (entry.kind == Registry::EntryKind::Found) return entry.addr;
  encode(node);
  last_addr_ = byte_count() - 1;
  if (entry.kind == Registry::EntryKind::NotFound) entry.cell->addr = last_addr_;
  return last_addr_;
}

void BuilderCore::put_packed(uint64_t v, uint8_t n) {
  for (uint8_t i = 0; i < n; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void BuilderCore::encode(const BuilderNode& node) {
  // Deltas count back from the node's first byte. A written target ends below start, so its delta
  // is at least 1, which leaves 0 free for the final empty node.
  const uint64_t start = byte_count();
  const auto delta = [start](uint64_t target) {
    return target == FINAL_EMPTY_ADDR ? 0 : start - target;
  };
  const size_t n = node.transitions.size();

  if (n == 1 && !node.is_final) {
    const Transition& t = node.transitions[0];
    const uint8_t common = COMMON_INDEX[t.input];
    if (t.output == 0 && t.target == last_addr_) {
      // LinkNext: the target is the node written just before.
      if (common == 0) buf_.push_back(t.input);
      buf_.push_back(static_cast<uint8_t>(0b1100'0000 | common));
      return;
    }
    // Single.
    const uint64_t d = delta(t.target);
    const uint8_t osize = t.output == 0 ? 0 : pack_size(t.output);
    const uint8_t tsize = pack_size(d);
    if (osize > 0) put_packed(t.output, osize);
    put_packed(d, tsize);
    buf_.push_back(static_cast<uint8_t>((tsize << 4) | osize));
    if (common == 0) buf_.push_back(t.input);
    buf_.push_back(static_cast<uint8_t>(0b1000'0000 | common));
    return;
  }

  // Many.
  bool any_output = node.final_output != 0;
  uint8_t osize = pack_size(node.final_output);
  uint8_t tsize = 0;
  for (const Transition& t : node.transitions) {
    any_output |= t.output != 0;
    osize = std::max(osize, pack_size(t.output));
    tsize = std::max(tsize, pack_size(delta(t.target)));
  }
  // pack_size gives 1 for 0, so without this a node with no outputs would store a zero byte per
  // transition.
  if (!any_output) osize = 0;

  if (node.is_final && osize > 0) put_packed(node.final_output, osize);
  if (osize > 0) {
    for (size_t i = n; i-- > 0;) put_packed(node.transitions[i].output, osize);
  }
  for (size_t i = n; i-- > 0;) put_packed(delta(node.transitions[i].target), tsize);
  for (size_t i = n; i-- > 0;) buf_.push_back(node.transitions[i].input);
  if (n > TRANS_INDEX_THRESHOLD) {
    const size_t at = buf_.size();
    // 255 fills the slots of inputs without a transition. Up to 255 transitions the highest
    // position is 254; with 256 every slot is overwritten, and 255 is then a real position.
    buf_.resize(at + 256, 255);
    for (size_t i = 0; i < n; ++i) {
      buf_[at + node.transitions[i].input] = static_cast<uint8_t>(i);
    }
  }
  buf_.push_back(static_cast<uint8_t>((tsize << 4) | osize));
  const uint8_t in_state = n >= 1 && n <= 63 ? static_cast<uint8_t>(n) : 0;
  // Zero in the low six bits of the state byte announces this count byte. 256 does not fit in it
  // and is stored as 1, which is free because a count of 1 goes in the state byte.
  if (in_state == 0) buf_.push_back(n == 256 ? 1 : static_cast<uint8_t>(n));
  buf_.push_back(static_cast<uint8_t>((node.is_final ? 0b0100'0000 : 0) | in_state));
}

}  // namespace kestrix_fst::raw
