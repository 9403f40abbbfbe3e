// Occur: how a clause of a boolean query takes part in its matches. A plain
// value; header only.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrix_query_grammar {

enum class Occur : uint8_t {
  Should = 0,   // may match; adds to the score
  Must = 1,     // must match
  MustNot = 2,  // must not match; never scores
};

// The enumerator's name, as debug forms show it.
constexpr std::string_view occur_name(Occur occur) {
  switch (occur) {
    case Occur::Should: return "Should";
    case Occur::Must: return "Must";
    case Occur::MustNot: return "MustNot";
  }
  return "Occur(?)";
}

}  // namespace kestrix_query_grammar
