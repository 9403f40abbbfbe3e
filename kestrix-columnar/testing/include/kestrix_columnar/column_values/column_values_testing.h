// Helpers shared by the column value codec tests: write a block into memory,
// share it, the plain scan that range searches are compared with, and the
// check of a table of damaged blocks.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <vector>

#include "kestrix_columnar/column_values/u64_based.h"
#include "kx/assert.h"
#include "kx/io_error.h"
#include "kx/testkit/matchers.h"

namespace kestrix_columnar::column_values::testutil {

using Bytes = std::vector<uint8_t>;

inline Bytes write_u64(std::span<const uint64_t> values, std::span<const CodecType> codecs) {
  Bytes out;
  kestrix_common::VecWriter writer(out);
  const SpanIterable<uint64_t> iterable(values);
  KX_ASSERT(serialize_u64_based_column_values(iterable, codecs, writer).is_ok());
  return out;
}

inline kestrix_common::SharedBytes shared(const Bytes& bytes) {
  return kestrix_common::SharedBytes::copy_of(bytes);
}

// The rows of [begin, min(end, values.size())) whose value lies in [low, high].
template <class T>
std::vector<RowId> scan(const std::vector<T>& values, T low, T high, RowRange rows) {
  std::vector<RowId> hits;
  const RowId end = std::min<uint64_t>(rows.end, values.size());
  for (RowId r = rows.begin; r < end; ++r) {
    if (low <= values[r] && values[r] <= high) hits.push_back(r);
  }
  return hits;
}

// A damaged block and the error that opening it must give.
struct Refusal {
  const char* name;
  Bytes bytes;
  const char* text;
  kx::IoErrorKind kind;
};

// Opens every block of the table (open: SharedBytes -> a result) and checks
// its error text and kind.
template <class Open>
void expect_refusals(std::span<const Refusal> cases, const Open& open) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = open(shared(c.bytes));
    EXPECT_THAT(opened, kx::testkit::IsErrWithText(c.text));
    if (opened.is_err()) {
      EXPECT_EQ(opened.error().kind(), c.kind);
    }
  }
}

}  // namespace kestrix_columnar::column_values::testutil
