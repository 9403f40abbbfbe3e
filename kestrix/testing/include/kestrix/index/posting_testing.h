// One posting as a segment reader shows it, comparable and printable, for
// tests that read back a written segment. Tests only: it prints through gtest.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "kestrix/doc_id.h"

namespace kestrix::index::testutil {

struct Posting {
  DocId doc;
  uint32_t term_freq;
  std::vector<uint32_t> positions;
  bool operator==(const Posting&) const = default;
};

inline void PrintTo(const Posting& p, std::ostream* os) {
  *os << "{doc " << p.doc << ", tf " << p.term_freq << ", positions "
      << ::testing::PrintToString(p.positions) << "}";
}

}  // namespace kestrix::index::testutil
