/*
 * Writes small term tables in memory, opens a stream over each and checks which keys TermMerger
 * yields and which streams stand on each key. Data runs from table_of through dictionary into the
 * streams, and drain steps the merger to its end and records what it saw.
 */
#include "kestrix_columnar/columnar/merge/term_merger.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kestrix_sstable/writer.h"
#include "kx/testkit/matchers.h"

namespace kestrix_columnar::columnar::merge {
namespace {

using kx::testkit::IsOk;
using Dict = kestrix_sstable::Dictionary<kestrix_sstable::VoidSSTable>;

std::vector<uint8_t> table_of(const std::vector<std::string>& keys) {
  std::vector<uint8_t> bytes;
  kestrix_common::VecWriter out(bytes);
  // The writer appends to bytes through out, so finish() has to run before bytes is returned. An
  // empty key list still gives a table that can be opened.
  kestrix_sstable::Writer<kestrix_sstable::VoidSSTable, kestrix_common::VecWriter*> w(&out);
  for (const std::string& k : keys) EXPECT_THAT(w.insert(std::string_view(k)), IsOk());
  EXPECT_TRUE(std::move(w).finish().is_ok());
  return bytes;
}

Dict dictionary(const std::vector<uint8_t>& bytes) {
  auto d = Dict::open(kestrix_common::FileSlice(kestrix_common::SharedBytes(bytes)));
  EXPECT_THAT(d, IsOk());
  return std::move(d).value();
}

// (key, [(segment_ord, term ordinal)]) per merged key.
using Merged = std::vector<std::pair<std::string, std::vector<std::pair<uint32_t, uint64_t>>>>;

// The key is copied into a string before the next advance(), which moves the streams on.
Merged drain(TermMerger& merger) {
  Merged out;
  while (merger.advance()) {
    out.emplace_back(std::string(merger.key().begin(), merger.key().end()),
                     std::vector<std::pair<uint32_t, uint64_t>>{});
    for (size_t i = 0; i < merger.num_current(); ++i) {
      out.back().second.emplace_back(merger.current(i).segment_ord,
                                     merger.current(i).terms.term_ord());
    }
  }
  return out;
}

TEST(TermMergerTest, YieldsEachKeyOnceWithItsInputsInOrder) {
  // The empty input must add nothing, while the empty string is a real key and sorts first. "pear"
  // has ordinal 1 in input 0 but 2 in inputs 2 and 3, as ordinals count within one dictionary.
  const std::vector<std::vector<std::string>> inputs = {
      {"b", "pear"}, {}, {"", "apple", "pear", "zz"}, {"apple", "b", "pear"}};
  std::vector<std::vector<uint8_t>> tables;
  std::vector<Dict> dicts;
  for (const auto& keys : inputs) tables.push_back(table_of(keys));
  for (const auto& t : tables) dicts.push_back(dictionary(t));
  std::vector<TermsWithSegmentOrd> streams;
  // Given out of segment order: ties still come out by segment_ord.
  for (const uint32_t s : {3u, 1u, 0u, 2u}) {
    auto stream = dicts[s].stream();
    ASSERT_THAT(stream, IsOk());
    streams.push_back({std::move(stream).value(), s});
  }
  TermMerger merger(std::move(streams));
  const Merged expected = {
      {"", {{2, 0}}},          {"apple", {{2, 1}, {3, 0}}},
      {"b", {{0, 0}, {3, 1}}}, {"pear", {{0, 1}, {2, 2}, {3, 2}}},
      {"zz", {{2, 3}}},
  };
  EXPECT_EQ(drain(merger), expected);
  EXPECT_THAT(merger.status(), IsOk());
  // Another call after the end finds no current streams and an empty heap, so it stays false.
  EXPECT_FALSE(merger.advance());
}

TEST(TermMergerTest, NoStreamsMergeToNothing) {
  TermMerger merger({});
  EXPECT_FALSE(merger.advance());
  EXPECT_THAT(merger.status(), IsOk());
}

}  // namespace
}  // namespace kestrix_columnar::columnar::merge
