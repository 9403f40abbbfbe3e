// The node encoding of the transducer (docs/formats/fst.md): constants shared
// by builder and reader, and the reader's in-place decoding of a node (one
// decoder for each of the two forms a walk meets, and decode_node over both),
// which checks every offset against the node area so that damaged bytes give
// an invalid node, never a read outside them. Pure functions; thread-safe.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "kestrix_common/bytes.h"

namespace kestrix_fst::raw {

// A transducer output: outputs add up along a path.
using Output = uint64_t;

// The address of the final node without transitions and output 0; never written.
inline constexpr uint64_t FINAL_EMPTY_ADDR = 0;
// No address yet; also the target of a transition that damaged data sends
// outside the node area, which no node decodes at.
inline constexpr uint64_t UNSET_ADDR = 1;
// The version word the builder writes; versions 1 and 2 are read.
inline constexpr uint64_t VERSION = 2;
// Header (version word, type word) and trailer (key count, root address).
inline constexpr uint64_t HEADER_LEN = 16;
inline constexpr uint64_t TRAILER_LEN = 16;
// Nodes with more transitions than this carry the 256-byte input index.
inline constexpr uint32_t TRANS_INDEX_THRESHOLD = 32;

// The 63 input bytes that a one-transition node stores inside its state
// byte, by rank (rank 0 first).
inline constexpr std::array<uint8_t, 63> COMMON_INPUTS = {
    0x74, 0x65, 0x2F, 0x6F, 0x61, 0x73, 0x72, 0x69, 0x70, 0x63, 0x6E, 0x77, 0x2E, 0x68, 0x6C, 0x6D,
    0x2D, 0x64, 0x75, 0x30, 0x31, 0x32, 0x67, 0x3D, 0x3A, 0x62, 0x66, 0x33, 0x79, 0x35, 0x26, 0x5F,
    0x34, 0x76, 0x39, 0x36, 0x37, 0x38, 0x6B, 0x25, 0x3F, 0x78, 0x43, 0x44, 0x41, 0x53, 0x46, 0x49,
    0x42, 0x45, 0x6A, 0x50, 0x54, 0x7A, 0x52, 0x4E, 0x4D, 0x2B, 0x4C, 0x4F, 0x71, 0x48, 0x47};

// For each byte: its rank + 1 when it is one of COMMON_INPUTS, else 0. This is
// the six-bit index a state byte holds.
inline constexpr std::array<uint8_t, 256> COMMON_INDEX = [] {
  std::array<uint8_t, 256> index{};
  for (size_t rank = 0; rank < COMMON_INPUTS.size(); ++rank) {
    index[COMMON_INPUTS[rank]] = static_cast<uint8_t>(rank + 1);
  }
  return index;
}();

// The smallest number of bytes (1 to 8) that holds the value; 1 for 0.
inline uint8_t pack_size(uint64_t value) {
  return value == 0 ? 1 : static_cast<uint8_t>((std::bit_width(value) + 7) / 8);
}

// n little-endian bytes at offset p of the data (n <= 8). Every offset inside
// a node is below the trailer, so an 8-byte load stays within the bytes.
inline uint64_t read_packed_at(const uint8_t* data, uint64_t p, uint8_t n) {
  static constexpr std::array<uint64_t, 9> MASKS = [] {
    std::array<uint64_t, 9> masks{};
    for (size_t i = 1; i < 8; ++i) masks[i] = (uint64_t{1} << (8 * i)) - 1;
    masks[8] = ~uint64_t{0};
    return masks;
  }();
  return kestrix_common::load_le<uint64_t>(data + p) & MASKS[n];
}

// The target of a transition whose node's first byte is at `start` and whose
// stored delta is `delta`: 0 stays FINAL_EMPTY_ADDR; a delta that reaches
// below the node area gives UNSET_ADDR, at which nothing decodes.
inline uint64_t target_of_delta(uint64_t start, uint64_t delta) {
  const uint64_t target = delta > start - HEADER_LEN ? UNSET_ADDR : start - delta;
  return delta == 0 ? FINAL_EMPTY_ADDR : target;
}

// Whether the state byte is that of a node with one transition (LinkNext or
// Single), which is never final.
inline bool is_one_transition(uint8_t state) { return (state & 0x80) != 0; }

// The one transition of a LinkNext or Single node.
struct OneTransition {
  uint8_t input = 0;
  Output output = 0;
  uint64_t target = 0;
  uint64_t start = 0;  // the node's first byte
};

// Decodes the transition of the node at addr, whose state byte `state`
// satisfies is_one_transition and where HEADER_LEN <= addr < len -
// TRAILER_LEN. The two forms take their own branch: a walk meets them in no
// predictable order, but a mispredicted branch costs it less than reading
// both forms through selects, which makes the load of the next node wait for
// every one of them. False when the bytes are damaged (as decode_node).
[[gnu::always_inline]] inline bool decode_one_transition(const uint8_t* data, uint64_t addr,
                                                         uint8_t state, OneTransition& t) {
  // COMMON_INPUTS by the six-bit index of the state byte; 0 means the input
  // is stored in the byte below it.
  static constexpr std::array<uint8_t, 64> INPUT_OF_INDEX = [] {
    std::array<uint8_t, 64> table{};
    for (size_t rank = 0; rank < COMMON_INPUTS.size(); ++rank)
      table[rank + 1] = COMMON_INPUTS[rank];
    return table;
  }();
  const uint64_t room = addr - HEADER_LEN;
  const uint8_t low = state & 0x3F;
  const uint64_t stored = low == 0 ? 1 : 0;
  const uint8_t below_state = data[addr - 1];
  t.input = low == 0 ? below_state : INPUT_OF_INDEX[low];
  if ((state & 0x40) != 0) {  // LinkNext: to the node just below
    t.start = addr - stored;
    t.output = 0;
    t.target = t.start > HEADER_LEN ? t.start - 1 : UNSET_ADDR;
    return room >= stored;
  }
  const uint8_t sizes = data[addr - 1 - stored];
  const uint8_t osize = sizes & 0x0F;
  const uint8_t tsize = sizes >> 4;
  const uint64_t below = stored + 1 + osize + tsize;
  if (osize > 8 || tsize > 8 || room < below) [[unlikely]] {
    return false;
  }
  t.start = addr - below;
  t.output = read_packed_at(data, t.start, osize);
  t.target = target_of_delta(t.start, read_packed_at(data, t.start + osize, tsize));
  return true;
}

// Where the blocks of a node of the Many form lie, and how to read its
// transitions, numbered 0..ntrans-1 in increasing input order (the blocks
// list them in decreasing order). Valid while the bytes it was decoded from
// live, which every reader passes in.
struct ManyNode {
  uint64_t start = 0;  // the node's first byte, which deltas count from
  uint64_t outputs_at = 0;
  uint64_t deltas_at = 0;
  uint64_t inputs_at = 0;  // the input index, when there is one, follows the inputs
  Output final_output = 0;
  uint32_t ntrans = 0;
  uint8_t osize = 0;
  uint8_t tsize = 0;
  bool is_final = false;
  bool has_index = false;

  uint8_t input(const uint8_t* data, uint32_t i) const {
    return data[inputs_at + (ntrans - 1 - i)];
  }
  Output output(const uint8_t* data, uint32_t i) const {
    return read_packed_at(data, outputs_at + uint64_t{ntrans - 1 - i} * osize, osize);
  }
  uint64_t target(const uint8_t* data, uint32_t i) const {
    return target_of_delta(
        start, read_packed_at(data, deltas_at + uint64_t{ntrans - 1 - i} * tsize, tsize));
  }
  // The number of the transition for the input byte, or ntrans when absent.
  uint32_t find_input(const uint8_t* data, uint8_t b) const {
    if (has_index) {
      const uint32_t i = data[inputs_at + ntrans + b];
      return i < ntrans && input(data, i) == b ? i : ntrans;
    }
    const uint8_t* inputs = data + inputs_at;
    for (uint32_t j = 0; j < ntrans; ++j) {
      if (inputs[j] == b) return ntrans - 1 - j;
    }
    return ntrans;
  }
};

// Decodes the node of the Many form at addr, whose state byte `state` does
// not satisfy is_one_transition and where HEADER_LEN <= addr < len -
// TRAILER_LEN. False when the bytes are damaged (as decode_node).
[[gnu::always_inline]] inline bool decode_many(const uint8_t* data, uint64_t version, uint64_t addr,
                                               uint8_t state, ManyNode& node) {
  const uint64_t room = addr - HEADER_LEN;  // bytes of the node area below the state byte
  uint32_t n = state & 0x3F;
  uint64_t below = 1;  // the size byte
  if (n == 0) {
    if (room < 1) return false;
    n = data[addr - 1];
    if (n == 1) n = 256;
    below = 2;
  }
  if (room < below) return false;
  const uint8_t sizes = data[addr - below];
  const uint8_t osize = sizes & 0x0F;
  const uint8_t tsize = sizes >> 4;
  if (osize > 8 || tsize > 8) return false;
  const bool is_final = (state & 0x40) != 0;
  const bool has_index = n > TRANS_INDEX_THRESHOLD && version >= 2;
  const uint64_t index_len = has_index ? 256 : 0;
  const uint8_t final_len = is_final ? osize : 0;
  const uint64_t total = below + index_len + uint64_t{n} * (1u + tsize + osize) + final_len;
  if (room < total) return false;
  node.start = addr - total;
  node.inputs_at = addr - below - index_len - n;
  node.deltas_at = node.inputs_at - uint64_t{n} * tsize;
  node.outputs_at = node.deltas_at - uint64_t{n} * osize;
  node.final_output = read_packed_at(data, node.start, final_len);
  node.ntrans = n;
  node.osize = osize;
  node.tsize = tsize;
  node.is_final = is_final;
  node.has_index = has_index;
  return true;
}

// Node forms, from bits 7-6 of the state byte.
enum class NodeKind : uint8_t { FinalEmpty, LinkNext, Single, Many };

// Any node, decoded in place (by decode_node): its one transition or its
// Many blocks, with accessors over both. Transitions are numbered
// 0..ntrans-1 in increasing input order. Valid only while the bytes it was
// decoded from live.
struct Node {
  const uint8_t* data = nullptr;  // the whole transducer
  uint64_t addr = FINAL_EMPTY_ADDR;
  uint64_t start = 0;  // offset of the node's first byte
  NodeKind kind = NodeKind::FinalEmpty;
  bool is_final = true;
  uint32_t ntrans = 0;
  Output final_output = 0;
  OneTransition one;  // LinkNext and Single
  ManyNode many;      // Many

  uint8_t input(uint32_t i) const {
    return kind == NodeKind::Many ? many.input(data, i) : one.input;
  }
  Output output(uint32_t i) const {
    return kind == NodeKind::Many ? many.output(data, i) : one.output;
  }
  uint64_t target(uint32_t i) const {
    return kind == NodeKind::Many ? many.target(data, i) : one.target;
  }
  // The number of the transition for the input byte, or ntrans when absent.
  uint32_t find_input(uint8_t b) const {
    if (kind == NodeKind::Many) return many.find_input(data, b);
    return ntrans == 1 && one.input == b ? 0 : ntrans;
  }
  // The number of the first transition whose input is above b (ntrans when
  // none is).
  uint32_t first_input_above(uint8_t b) const {
    for (uint32_t i = 0; i < ntrans; ++i) {
      if (input(i) > b) return i;
    }
    return ntrans;
  }
};

// Decodes the node at addr of a transducer of `len` bytes (len >= 32) in the
// given format version, through decode_one_transition or decode_many. False
// when the address or the node's extent falls outside the node area
// [HEADER_LEN, len - TRAILER_LEN) or a size field is out of range: the
// bytes are damaged.
bool decode_node(const uint8_t* data, uint64_t len, uint64_t version, uint64_t addr, Node& node);

}  // namespace kestrix_fst::raw
