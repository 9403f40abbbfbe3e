// The transducer decoded into flat records, for streams that walk most of it
// (a full scan, an automaton that prunes little). An edge record holds the
// input bytes from a transition of a branching node on through the nodes of
// one transition below it, the sum of their outputs and where the path goes
// on, so that a walk reads one record where it would decode several nodes.
// Built in memory once per transducer (Fst::decoded), never stored; immutable
// and shared between threads. 16 bytes a record: about four times the
// transducer's bytes.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace kestrix_fst::raw {

class Fst;

// How the path of an edge goes on after its bytes.
enum class EdgeEnd : uint8_t {
  Key,     // at the final node without transitions: a key ends, nothing follows
  Chain,   // at a node of one transition, through the record `target`
  Branch,  // at a branching node whose edges start at record `target`
};

struct DecodedEdge {
  static constexpr uint8_t MAX_BYTES = 7;

  // The inputs in key order; the 8 bytes from bytes[0] may be copied whole.
  std::array<uint8_t, MAX_BYTES> bytes;
  uint8_t len_end;  // bits 0-2: the number of bytes (1 to MAX_BYTES); bits 4-5: the EdgeEnd
  uint32_t target;
  uint32_t output;  // the sum of the outputs of the transitions the edge takes

  uint8_t len() const { return len_end & 0x07; }
  // The first 8 bytes of the record: the inputs, then len_end.
  uint64_t first_word() const {
    uint64_t word;
    std::memcpy(&word, this, sizeof word);
    return word;
  }
  EdgeEnd end() const { return static_cast<EdgeEnd>(len_end >> 4); }
};
static_assert(sizeof(DecodedEdge) == 16);

// A branching node is the record before its edges (which follow in increasing
// input order): `target` holds its number of edges, `len_end` 1 when it is
// final and `output` its final output.
struct DecodedBranch {
  uint32_t edges = 0;
  bool is_final = false;
  uint32_t final_output = 0;
};

class DecodedFst {
 public:
  // Where a walk starts.
  enum class Root : uint8_t {
    Empty,   // the root is the final node without transitions (address 0)
    Chain,   // the root has one transition: record `root()` is its edge
    Branch,  // the root branches: its edges start at record `root()`
  };

  // The decoded form of an intact transducer; none when the bytes give any
  // doubt, so that only the byte walk meets them and reports them as it
  // always has: a node that does not decode, a target that is no node, a
  // non-final node without transitions anywhere but at the root, an output
  // sum or a final output of 32 bits or more, and more keys or walk leaves
  // than the key count allows. Time and memory linear in the byte length.
  static std::unique_ptr<const DecodedFst> build(const Fst& fst);

  std::span<const DecodedEdge> records() const { return records_; }
  Root root_kind() const { return root_kind_; }
  uint32_t root() const { return root_; }
  // The branching node whose edges start at record first_edge.
  DecodedBranch branch(uint32_t first_edge) const { return branch(records_.data(), first_edge); }
  static DecodedBranch branch(const DecodedEdge* records, uint32_t first_edge) {
    const DecodedEdge& header = records[first_edge - 1];
    return {header.target, header.len_end != 0, header.output};
  }
  uint64_t memory_bytes() const { return records_.capacity() * sizeof(DecodedEdge); }

 private:
  friend class DecodedBuilder;
  std::vector<DecodedEdge> records_;
  Root root_kind_ = Root::Empty;
  uint32_t root_ = 0;
};

}  // namespace kestrix_fst::raw
