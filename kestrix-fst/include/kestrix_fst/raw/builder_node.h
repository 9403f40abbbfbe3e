// The in-memory node of the builder: what a compiled node holds before it is
// written, and the key by which the registry recognises a node written before.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrix_fst/raw/node.h"

namespace kestrix_fst::raw {

struct Transition {
  uint8_t input = 0;
  Output output = 0;
  uint64_t target = 0;
  bool operator==(const Transition&) const = default;
};

struct BuilderNode {
  bool is_final = false;
  Output final_output = 0;
  std::vector<Transition> transitions;  // increasing input order, at most 256

  // Clears the node and keeps the room of its transition list.
  void reset(bool final) {
    is_final = final;
    final_output = 0;
    transitions.clear();
  }
  bool operator==(const BuilderNode&) const = default;
};

}  // namespace kestrix_fst::raw
