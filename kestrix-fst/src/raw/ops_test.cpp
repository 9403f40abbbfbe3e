/*
 * Merges several key streams through StreamUnion and compares the whole result with a literal
 * list. Each test builds small transducers from maps, puts their streams in a vector and hands
 * that to the union, and collect_union drains it into owned keys and outputs. The index in an
 * IndexedOutput is the stream's position in that vector, so the order of the push calls decides
 * the expected numbers.
 */
#include "kestrix_fst/raw/ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "kestrix_fst/automaton.h"
#include "kestrix_fst/raw/fst.h"
#include "kestrix_fst/raw/fst_testing.h"

namespace kestrix_fst::raw {

// Stands outside the unnamed namespace because GoogleTest finds PrintTo by argument-dependent
// lookup, in the namespace of IndexedOutput.
void PrintTo(const IndexedOutput& o, std::ostream* os) {
  *os << "(" << o.index << ", " << o.value << ")";
}

namespace {

using testutil::build_fst;
using Entries = std::map<std::string, uint64_t>;
using UnionItems = std::vector<std::pair<std::string, std::vector<IndexedOutput>>>;

// Takes the union by value and runs it to its end, so callers must move theirs in.
template <class S>
UnionItems collect_union(StreamUnion<S> u) {
  UnionItems out;
  while (auto item = u.next()) {
    out.emplace_back(std::string(item->first.begin(), item->first.end()),
                     std::vector<IndexedOutput>(item->second.begin(), item->second.end()));
  }
  return out;
}

TEST(StreamUnionTest, MergesKeysWithTheValuesOfEachStream) {
  // Pop order: for b, stream 1 (value 0) comes before stream 0 (value 1).
  const Fst first = build_fst(Entries{{"a", 0}, {"b", 1}});
  const Fst second = build_fst(Entries{{"b", 0}, {"c", 1}});
  std::vector<StreamOutput> streams;
  streams.emplace_back(first.stream());
  streams.emplace_back(second.stream());
  EXPECT_EQ(collect_union(StreamUnion<StreamOutput>(std::move(streams))),
            (UnionItems{{"a", {{0, 0}}}, {"b", {{1, 0}, {0, 1}}}, {"c", {{1, 1}}}}));
}

// Both streams read the same transducer, so every key is a tie. The empty key checks that a key of
// length zero is merged like the others.
TEST(StreamUnionTest, SameKeysTwiceComeOutOnce) {
  const Fst fst = build_fst(Entries{{"", 4}, {"x", 1}, {"y", 2}});
  std::vector<StreamWithState<AlwaysMatch>> streams;
  streams.push_back(fst.stream());
  streams.push_back(fst.stream());
  UnionItems items = collect_union(StreamUnion<StreamWithState<AlwaysMatch>>(std::move(streams)));
  // Equal values come out in heap order; consumers sort by stream.
  for (auto& [key, outputs] : items) {
    std::sort(outputs.begin(), outputs.end(),
              [](const IndexedOutput& a, const IndexedOutput& b) { return a.index < b.index; });
  }
  EXPECT_EQ(items,
            (UnionItems{{"", {{0, 4}, {1, 4}}}, {"x", {{0, 1}, {1, 1}}}, {"y", {{0, 2}, {1, 2}}}}));
}

TEST(StreamUnionTest, EmptyAndExhaustedStreamsTakeNoPart) {
  const Fst empty = build_fst(Entries{});
  const Fst one = build_fst(Entries{{"k", 3}});
  std::vector<StreamWithState<AlwaysMatch>> streams;
  streams.push_back(empty.stream());
  // The range starts after the only key, so this stream ends at once although its transducer is
  // not empty. The third stream still reports index 2: streams without items do not renumber the
  // others.
  streams.push_back(one.range().gt("k").into_stream());
  streams.push_back(one.stream());
  StreamUnion<StreamWithState<AlwaysMatch>> u(std::move(streams));
  EXPECT_EQ(collect_union(std::move(u)), (UnionItems{{"k", {{2, 3}}}}));
  // A union of no streams ends on the first call of next().
  EXPECT_EQ(collect_union(StreamUnion<StreamWithState<AlwaysMatch>>({})), UnionItems{});
}

}  // namespace
}  // namespace kestrix_fst::raw
