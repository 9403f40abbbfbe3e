// Any node of the transducer (docs/formats/fst.md), through the decoder of
// its form.
#include "kestrix_fst/raw/node.h"

namespace kestrix_fst::raw {

// On false the node is only partly written: data and addr already hold the new values while kind
// may still be that of an earlier decode, so callers must not read it.
bool decode_node(const uint8_t* data, uint64_t len, uint64_t version, uint64_t addr, Node& node) {
  node.data = data;
  node.addr = addr;
  if (addr == FINAL_EMPTY_ADDR) {
    node.kind = NodeKind::FinalEmpty;
    node.is_final = true;
    node.ntrans = 0;
    node.final_output = 0;
    node.start = 0;
    return true;
  }
  // Tested after the sentinel address, which is answered without reading data; any other address
  // must lie between header and trailer before its state byte is read.
  if (addr < HEADER_LEN || addr >= len - TRAILER_LEN) return false;
  const uint8_t state = data[addr];
  if (is_one_transition(state)) {
    if (!decode_one_transition(data, addr, state, node.one)) return false;
    // Bit 0x40 of the state byte separates the two one-transition forms. Neither can be final,
    // hence the fixed false and 0 below.
    node.kind = (state & 0x40) != 0 ? NodeKind::LinkNext : NodeKind::Single;
    node.is_final = false;
    node.ntrans = 1;
    node.final_output = 0;
    node.start = node.one.start;
    return true;
  }
  if (!decode_many(data, version, addr, state, node.many)) return false;
  node.kind = NodeKind::Many;
  node.is_final = node.many.is_final;
  node.ntrans = node.many.ntrans;
  node.final_output = node.many.final_output;
  node.start = node.many.start;
  return true;
}

}  // namespace kestrix_fst::raw
