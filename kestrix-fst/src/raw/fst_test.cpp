#include "kestrix_fst/raw/fst.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "kestrix_fst/automaton.h"
#include "kestrix_fst/raw/fst_testing.h"
#include "kx/testkit/damage.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"

namespace kestrix_fst::raw {
namespace {

using kx::testkit::IsErrWithDebug;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using testutil::as_span;
using testutil::build;
using testutil::build_fst;
using testutil::Bytes;
using testutil::collect;
using testutil::shared_children_fst;
using Items = std::vector<std::pair<std::string, uint64_t>>;

const char* const MALFORMED =
    "Error opening FST: An unknown error occurred. This usually means you're trying\n"
    "to read data that isn't actually an encoded FST.";

void put_u64(Bytes& bytes, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

kx::Result<Fst, kestrix_fst::Error> open_bytes(const Bytes& bytes) {
  return Fst::open(kestrix_common::SharedBytes(bytes));
}

TEST(FstOpenTest, ChecksLengthVersionAndRoot) {
  const Bytes empty_key = build(std::map<std::string, uint64_t>{{"", 0}});
  ASSERT_EQ(empty_key.size(), 32u);
  auto opened = open_bytes(empty_key);
  ASSERT_THAT(opened, IsOk());
  EXPECT_EQ(opened->get(""), 0u);
  EXPECT_EQ(collect(opened->stream()), (Items{{"", 0}}));

  Bytes longer = empty_key;
  longer.insert(longer.begin() + 16, 0);  // 33 bytes, root still 0
  EXPECT_THAT(open_bytes(longer), IsErrWithText(MALFORMED));
  EXPECT_THAT(open_bytes(Bytes(empty_key.begin(), empty_key.end() - 1)), IsErrWithText(MALFORMED));
  EXPECT_THAT(open_bytes({}), IsErrWithDebug(std::string("Fst(") + MALFORMED + ")"));

  for (const uint64_t version : {0, 3}) {
    Bytes wrong = empty_key;
    put_u64(wrong, 0, version);
    EXPECT_THAT(open_bytes(wrong),
                IsErrWithText("Error opening FST: expected API version 2, got API version " +
                              std::to_string(version) +
                              ".\nThe data is either not a transducer or was written by another "
                              "version\nof the transducer library. Either read it with the "
                              "library version that\nwrote it, or build the transducer again "
                              "from its keys."));
  }

  // A root address outside the node area would be read outside the bytes.
  const Bytes keys = build(std::map<std::string, uint64_t>{{"a", 1}, {"b", 2}});
  for (const uint64_t root : {uint64_t{1}, uint64_t{15}, uint64_t{keys.size() - 16},
                              uint64_t{keys.size()}, ~uint64_t{0}}) {
    SCOPED_TRACE(root);
    Bytes bad = keys;
    put_u64(bad, bad.size() - 8, root);
    EXPECT_THAT(open_bytes(bad), IsErrWithText(MALFORMED));
  }
}

TEST(FstOpenTest, OpensAFileSliceInPlace) {
  const Bytes bytes = build(std::map<std::string, uint64_t>{{"key", 42}});
  const kestrix_common::SharedBytes shared(bytes);
  auto fst = Fst::open(kestrix_common::FileSlice(shared));
  ASSERT_THAT(fst, IsOk());
  EXPECT_EQ(fst->bytes().data(), shared.data());  // no copy
  EXPECT_EQ(fst->get("key"), 42u);
  EXPECT_EQ(fst->key_count(), 1u);
  EXPECT_EQ(fst->meta().ty, 0u);
}

TEST(FstOpenTest, ReadsVersionOneWithoutInputIndex) {
  // 40 one-byte keys: a root with 40 transitions, carrying the index in
  // version 2. Version 1 wrote the same node without it.
  std::map<std::string, uint64_t> entries;
  for (int i = 0; i < 40; ++i) entries[std::string(1, static_cast<char>('0' + i))] = i * 3;
  const Bytes v2 = build(entries);
  const uint64_t root = v2.size() - 17;
  // The root is the last node; its index sits just below its size byte and
  // state byte (40 fits in the state byte, so no count byte).
  Bytes v1(v2.begin(), v2.begin() + static_cast<std::ptrdiff_t>(root - 1 - 256));
  v1.insert(v1.end(), v2.begin() + static_cast<std::ptrdiff_t>(root - 1), v2.end());
  put_u64(v1, 0, 1);
  put_u64(v1, v1.size() - 8, root - 256);
  auto fst = open_bytes(v1);
  ASSERT_THAT(fst, IsOk());
  EXPECT_EQ(fst->meta().version, 1u);
  for (const auto& [key, value] : entries) EXPECT_EQ(fst->get(key), value) << key;
  EXPECT_EQ(fst->get("z"), std::nullopt);
  EXPECT_EQ(collect(fst->stream()), Items(entries.begin(), entries.end()));
}

TEST(FstGetTest, FindsKeysAndOnlyKeys) {
  const Fst fst = build_fst({{"a", 1}, {"abc", 2}, {"abd", 3}, {"b", 0}, {"ba", UINT64_MAX}});
  EXPECT_EQ(fst.get("a"), 1u);
  EXPECT_EQ(fst.get("abc"), 2u);
  EXPECT_EQ(fst.get("abd"), 3u);
  EXPECT_EQ(fst.get("b"), 0u);
  EXPECT_EQ(fst.get("ba"), UINT64_MAX);
  for (const char* absent : {"", "ab", "abcd", "c", "bb", "\xFF"}) {
    EXPECT_EQ(fst.get(absent), std::nullopt) << absent;
    EXPECT_THAT(fst.get_checked(as_span(absent)), IsOkAndEq(std::nullopt));
  }
  EXPECT_EQ(fst.empty_final_output(), std::nullopt);

  const Fst empty_key = build_fst({{"", 5}, {"x", 1}});
  EXPECT_EQ(empty_key.get(""), 5u);
  EXPECT_EQ(empty_key.empty_final_output(), 5u);
  EXPECT_EQ(build_fst({}).get(""), std::nullopt);
}

struct BoundCase {
  const char* name;
  Bound min;
  Bound max;
  Items expected;
};

Bound inc(std::string_view s) { return Bound::included({s.begin(), s.end()}); }
Bound exc(std::string_view s) { return Bound::excluded({s.begin(), s.end()}); }
Bound any() { return Bound::unbounded(); }

TEST(FstStreamTest, HonoursEveryBoundKind) {
  const Fst fst = build_fst({{"", 9}, {"a", 1}, {"ab", 2}, {"abc", 3}, {"b", 4}, {"ba", 5}});
  const BoundCase cases[] = {
      {"everything", any(), any(), {{"", 9}, {"a", 1}, {"ab", 2}, {"abc", 3}, {"b", 4}, {"ba", 5}}},
      {"min included key", inc("ab"), any(), {{"ab", 2}, {"abc", 3}, {"b", 4}, {"ba", 5}}},
      {"min excluded key", exc("ab"), any(), {{"abc", 3}, {"b", 4}, {"ba", 5}}},
      {"min not a key, a prefix", inc("abb"), any(), {{"abc", 3}, {"b", 4}, {"ba", 5}}},
      {"min not a key nor prefix", inc("aa"), any(), {{"ab", 2}, {"abc", 3}, {"b", 4}, {"ba", 5}}},
      {"min past every key", inc("bb"), any(), {}},
      {"min included empty", inc(""), exc("ab"), {{"", 9}, {"a", 1}}},
      {"min excluded empty", exc(""), exc("ab"), {{"a", 1}}},
      {"max excluded empty", any(), exc(""), {}},
      {"max included empty", any(), inc(""), {{"", 9}}},
      {"max included key", any(), inc("ab"), {{"", 9}, {"a", 1}, {"ab", 2}}},
      {"max excluded key", any(), exc("ab"), {{"", 9}, {"a", 1}}},
      {"max not a key", inc("a"), inc("az"), {{"a", 1}, {"ab", 2}, {"abc", 3}}},
      {"both on one key", inc("b"), inc("b"), {{"b", 4}}},
      {"empty range", exc("b"), exc("ba"), {}},
      {"min above max", inc("b"), inc("a"), {}},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collect(fst.range().min(c.min).max(c.max).into_stream()), c.expected);
  }
}

TEST(FstStreamTest, SetBoundsReplaceEachOther) {
  const Fst fst = build_fst({{"a", 0}, {"b", 1}, {"ba", 2}, {"c", 3}});
  EXPECT_EQ(collect(fst.range().gt("c").ge("b").le("a").lt("c").into_stream()),
            (Items{{"b", 1}, {"ba", 2}}));
}

TEST(FstStreamTest, AutomataPruneAndFilter) {
  const Fst fst = build_fst({{"abc", 1}, {"abd", 2}, {"axc", 3}, {"b", 4}, {"bc", 5}});
  EXPECT_EQ(collect(fst.search(Str("abd")).into_stream()), (Items{{"abd", 2}}));
  EXPECT_EQ(collect(fst.search(Str("ab")).into_stream()), Items{});
  EXPECT_EQ(collect(fst.search(Subsequence("c")).into_stream()),
            (Items{{"abc", 1}, {"axc", 3}, {"bc", 5}}));
  EXPECT_EQ(collect(fst.search(Subsequence("c")).gt("abc").lt("bc").into_stream()),
            (Items{{"axc", 3}}));
  // An automaton that matches the empty key only when its start state does.
  const Fst with_empty = build_fst({{"", 7}, {"c", 1}});
  EXPECT_EQ(collect(with_empty.search(Subsequence("c")).into_stream()), (Items{{"c", 1}}));
  EXPECT_EQ(collect(with_empty.search(Subsequence("")).into_stream()), (Items{{"", 7}, {"c", 1}}));
}

TEST(FstStreamTest, LongKeysGrowTheBuffer) {
  const std::string long_key(200, 'k');
  const Fst fst = build_fst({{"k", 1}, {long_key, 2}, {long_key + "z", 3}});
  EXPECT_EQ(collect(fst.stream()), (Items{{"k", 1}, {long_key, 2}, {long_key + "z", 3}}));
  EXPECT_EQ(collect(fst.range().ge(long_key).into_stream()),
            (Items{{long_key, 2}, {long_key + "z", 3}}));
}

TEST(FstStreamTest, StaysExhausted) {
  const Fst fst = build_fst({{"a", 0}, {"b", 1}, {"c", 2}});
  auto stream = fst.range().lt("b").into_stream();
  ASSERT_TRUE(stream.advance());
  EXPECT_FALSE(stream.advance());
  EXPECT_FALSE(stream.advance());
  EXPECT_THAT(stream.status(), IsOk());
}

// Everything a reader may do with the bytes; each must end without a crash.
void exercise(const Bytes& bytes, const std::vector<std::string>& probes) {
  auto fst = open_bytes(bytes);
  if (fst.is_err()) return;
  for (const std::string& key : probes) {
    (void)fst->get(key);
    (void)fst->get_checked(as_span(key));
  }
  size_t items = 0;
  auto stream = fst->stream();
  while (stream.advance() && ++items < 1000) {
  }
  auto searched = fst->search(Subsequence("ab")).ge("a").into_stream();
  while (searched.advance() && ++items < 2000) {
  }
  (void)fst->empty_final_output();
  if (fst->decoded() != nullptr) {
    auto decoded = fst->stream();
    while (decoded.advance() && ++items < 3000) {
    }
    EXPECT_THAT(decoded.status(), IsOk());
  }
}

TEST(FstDamageTest, EveryFlippedOrCutByteIsSafe) {
  std::map<std::string, uint64_t> entries{{"", 3}, {"a", 1}, {"ab", 300}, {"abc", 70000}};
  for (int i = 0; i < 40; ++i) entries["m" + std::string(1, static_cast<char>('0' + i))] = i;
  const Bytes bytes = build(entries);
  std::vector<std::string> probes;
  for (const auto& [key, value] : entries) probes.push_back(key);
  probes.push_back("zz");
  for (const uint8_t mask : {0xFF, 0x01, 0x80, 0x40}) {
    for (const Bytes& damaged : kx::testkit::all_single_byte_flips(bytes, mask)) {
      exercise(damaged, probes);
    }
  }
  for (size_t n = 0; n < bytes.size(); ++n) exercise(kx::testkit::truncate(bytes, n), probes);
}

// A transducer of one handwritten node after the header, then the trailer.
Bytes with_root(const Bytes& node, uint64_t key_count = 1) {
  Bytes out(16, 0);
  out[0] = 2;
  out.insert(out.end(), node.begin(), node.end());
  Bytes trailer(16, 0);
  put_u64(trailer, 0, key_count);
  put_u64(trailer, 8, 16 + node.size() - 1);
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

TEST(FstDamageTest, DamagedNodesAreMalformed) {
  struct Case {
    const char* name;
    Bytes node;
  };
  const Case cases[] = {
      // Single for 'a' whose delta (5) reaches below the header.
      {"delta below the header", {0x05, 0x10, 0x85}},
      // Single whose size byte claims 9-byte outputs.
      {"output width 9", {0x00, 0x19, 0x85}},
      // Many with 40 transitions (index expected) but too few bytes below.
      {"extent below the header", {0x00, 0x10, 0x28}},
      // LinkNext at the first node byte: its target would be in the header.
      {"link into the header", {0xC5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fst = open_bytes(with_root(c.node));
    ASSERT_THAT(fst, IsOk());  // open reads only the header and trailer
    EXPECT_THAT(fst->get_checked(as_span("a")), IsErrWithText(MALFORMED));
    EXPECT_EQ(fst->get("a"), std::nullopt);
    auto stream = fst->stream();
    EXPECT_FALSE(stream.advance());
    EXPECT_THAT(stream.status(), IsErrWithText(MALFORMED));
  }
}

TEST(FstDamageTest, ANonFinalLeafEndsTheStream) {
  // At 16: a non-final Many node without transitions (size byte, count
  // byte, state byte), address 18; no key can end there. At 19: the root, a
  // Single for 'a' with delta 1 (19 - 18) to it.
  Bytes crafted(16, 0);
  crafted[0] = 2;
  crafted.insert(crafted.end(), {0x00, 0x00, 0x00, 0x01, 0x10, 0x85});
  Bytes trailer(16, 0);
  put_u64(trailer, 0, 1);
  put_u64(trailer, 8, 21);
  crafted.insert(crafted.end(), trailer.begin(), trailer.end());
  auto fst = open_bytes(crafted);
  ASSERT_THAT(fst, IsOk());
  EXPECT_EQ(fst->get("a"), std::nullopt);
  auto stream = fst->stream();
  EXPECT_FALSE(stream.advance());
  EXPECT_THAT(stream.status(), IsErrWithText(MALFORMED));
  // A boxed stream passes the error on.
  StreamOutput boxed(fst->stream());
  EXPECT_FALSE(boxed.advance());
  EXPECT_THAT(boxed.status(), IsErrWithText(MALFORMED));
}

TEST(FstDamageTest, AnUnderstatedKeyCountBoundsTheWalk) {
  // All 2^12 keys of 12 letters a or b: 12 shared nodes. Claiming one key
  // lets a stream take at most (1 x length) transitions.
  std::map<std::string, uint64_t> entries;
  for (uint32_t bits = 0; bits < (1u << 12); ++bits) {
    std::string key;
    for (int i = 11; i >= 0; --i) key += (bits >> i) & 1 ? 'b' : 'a';
    entries[key] = 0;
  }
  Bytes bytes = build(entries);
  EXPECT_LT(bytes.size(), 120u);
  auto honest = open_bytes(bytes);
  ASSERT_THAT(honest, IsOk());
  EXPECT_EQ(collect(honest->search(Subsequence("z")).into_stream()), Items{});

  put_u64(bytes, bytes.size() - 16, 1);
  auto understated = open_bytes(bytes);
  ASSERT_THAT(understated, IsOk());
  auto stream = understated->search(Subsequence("z")).into_stream();
  EXPECT_FALSE(stream.advance());
  EXPECT_THAT(stream.status(), IsErrWithText(MALFORMED));
}

TEST(FstDamageTest, SharedChildrenHoldNoMoreKeysThanCounted) {
  // Three levels hold 8 keys; stated truly they stream as a transducer.
  Items all;
  for (uint64_t rank = 0; rank < 8; ++rank) {
    std::string key;
    for (int bit = 2; bit >= 0; --bit) key += (rank >> bit) & 1 ? 'b' : 'a';
    all.emplace_back(key, rank);
  }
  auto honest = open_bytes(shared_children_fst(3, 8));
  ASSERT_THAT(honest, IsOk());
  EXPECT_EQ(collect(honest->stream()), all);
  EXPECT_EQ(honest->get("bab"), 5u);

  // Claimed as 5 keys: a stream stops with Malformed after the fifth, and
  // a search that yields nothing stops after five of its eight leaves.
  auto understated = open_bytes(shared_children_fst(3, 5));
  ASSERT_THAT(understated, IsOk());
  auto stream = understated->stream();
  for (uint64_t rank = 0; rank < 5; ++rank) {
    ASSERT_TRUE(stream.advance());
    EXPECT_EQ(stream.value(), rank);
  }
  EXPECT_FALSE(stream.advance());
  EXPECT_THAT(stream.status(), IsErrWithText(MALFORMED));
  auto none = understated->search(Str("c")).into_stream();
  EXPECT_FALSE(none.advance());
  EXPECT_THAT(none.status(), IsOk());  // Str prunes at the first byte: one leaf per transition
  auto nothing = understated->search(Subsequence("c")).into_stream();
  EXPECT_FALSE(nothing.advance());
  EXPECT_THAT(nothing.status(), IsErrWithText(MALFORMED));
}

// A key's lookup node by node through decode_node, as a plain reference.
Lookup plain_lookup(const Fst& fst, std::span<const uint8_t> key) {
  Node node;
  if (!fst.decode(fst.meta().root_addr, node)) return {Lookup::Kind::Damaged, 0};
  Output sum = 0;
  for (const uint8_t b : key) {
    const uint32_t i = node.find_input(b);
    if (i >= node.ntrans) return {Lookup::Kind::Absent, 0};
    sum += node.output(i);
    if (!fst.decode(node.target(i), node)) return {Lookup::Kind::Damaged, 0};
  }
  if (!node.is_final) return {Lookup::Kind::Absent, 0};
  return {Lookup::Kind::Found, sum + node.final_output};
}

// Lookups side by side in several transducers, intact and damaged, whose
// walks end at different depths, find what plain lookups alone find.
TEST(FstLookupTest, LookupsSideBySideEqualLookupsAlone) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  const auto random_entries = [&rng](size_t n) {
    std::map<std::string, uint64_t> entries;
    while (entries.size() < n) {
      std::string key;
      for (size_t j = 0, len = rng() % 6; j < len; ++j) {
        key.push_back(static_cast<char>(rng() % 8 == 0 ? rng() % 256 : 'a' + rng() % 6));
      }
      entries[key] = rng() % 4 == 0 ? rng() : rng() % 1000;
    }
    return entries;
  };
  std::vector<std::map<std::string, uint64_t>> sets = {
      random_entries(400), random_entries(40), {}, random_entries(1)};
  std::map<std::string, uint64_t> wide;  // nodes with the input index
  for (int b = 0; b < 256; b += 3) wide[std::string(1, static_cast<char>(b)) + "x"] = b;
  sets.push_back(wide);
  std::vector<Bytes> files;
  for (const auto& entries : sets) files.push_back(build(entries));
  files.push_back(shared_children_fst(4, 16));
  std::vector<std::string> keys = {"", "a", "ab", "abcdef", "ffffff", "zz", "abab", "\xff"};
  for (const auto& entries : sets) {
    for (const auto& [key, value] : entries) {
      keys.push_back(key);
      keys.push_back(key + "a");
    }
  }
  const auto expect_same = [&keys](const std::vector<const Fst*>& fsts) {
    std::vector<Fst::KeyLookup> batch;
    for (const std::string& key : keys) {
      for (const Fst* fst : fsts) batch.push_back({fst, as_span(key)});
    }
    const std::vector<Lookup> found = Fst::lookup_each(batch);
    ASSERT_EQ(found.size(), batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      const Lookup alone = plain_lookup(*batch[i].fst, batch[i].key);
      ASSERT_EQ(found[i].kind, alone.kind) << i;
      ASSERT_EQ(found[i].output, alone.output) << i;
      const Lookup own = batch[i].fst->lookup(batch[i].key);
      ASSERT_EQ(own.kind, alone.kind) << i;
      ASSERT_EQ(own.output, alone.output) << i;
    }
  };
  std::vector<Fst> intact;
  for (const Bytes& file : files) intact.push_back(testutil::open(file));
  std::vector<const Fst*> all;
  for (const Fst& fst : intact) all.push_back(&fst);
  expect_same(all);
  expect_same({});
  size_t damaged = 0;
  for (const uint8_t mask : {0xFF, 0x01, 0x40}) {
    for (const Bytes& bad : kx::testkit::all_single_byte_flips(files[1], mask)) {
      auto fst = open_bytes(bad);
      if (fst.is_err()) continue;
      for (const std::string& key : keys) {
        damaged += plain_lookup(*fst, as_span(key)).kind == Lookup::Kind::Damaged ? 1 : 0;
      }
      expect_same({&intact[0], &fst.value(), &intact[4]});
    }
  }
  EXPECT_GT(damaged, 0u);
}

// The decoded form is built only where the byte walk could meet nothing
// wrong; everywhere else streams keep walking the bytes, and report what
// they always have.
TEST(FstDecodedTest, IsRefusedUnlessEveryNodeDecodesAndFitsItsRecords) {
  Bytes non_final_leaf(16, 0);  // as in ANonFinalLeafEndsTheStream
  non_final_leaf[0] = 2;
  non_final_leaf.insert(non_final_leaf.end(), {0x00, 0x00, 0x00, 0x01, 0x10, 0x85});
  non_final_leaf.resize(non_final_leaf.size() + 16, 0);
  put_u64(non_final_leaf, non_final_leaf.size() - 16, 1);
  put_u64(non_final_leaf, non_final_leaf.size() - 8, 21);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"understated key count", shared_children_fst(3, 5)},
      {"bytes below the nodes that are no node", shared_children_fst(3, 8, 40)},
      {"non-final node without transitions", non_final_leaf},
      {"delta below the header", with_root({0x05, 0x10, 0x85})},
      {"extent below the header", with_root({0x00, 0x10, 0x28})},
      {"output of 32 bits", build(std::map<std::string, uint64_t>{{"a", 0}, {"b", 1ull << 32}})},
      {"final output of 32 bits",
       build(std::map<std::string, uint64_t>{{"", 1ull << 32}, {"a", 1}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fst = open_bytes(c.bytes);
    ASSERT_THAT(fst, IsOk());
    EXPECT_EQ(fst->decoded(), nullptr);
  }
  // What the byte walk streams without an error decodes.
  for (const Bytes& bytes :
       {shared_children_fst(3, 8), build(std::map<std::string, uint64_t>{}),
        build(std::map<std::string, uint64_t>{{"", 4}}),
        build(std::map<std::string, uint64_t>{{"a", 0}, {"b", 0xFFFF'FFFF}})}) {
    auto fst = open_bytes(bytes);
    ASSERT_THAT(fst, IsOk());
    const Items walked = collect(fst->stream());
    ASSERT_NE(fst->decoded(), nullptr);
    EXPECT_EQ(collect(fst->stream()), walked);
  }
}

TEST(FstDecodedTest, StreamsReadItOnceTheirWalksRepayItsBuild) {
  // 300 keys, none the prefix of another: a walk of every key meets 300
  // leaves, and three such walks repay the build.
  std::map<std::string, uint64_t> entries;
  for (int i = 0; i < 300; ++i) entries[fmt::format("k{:03}", i)] = i;
  const Fst fst = build_fst(entries);
  // A copy shares the decoded form that walks of the original build.
  const Fst copy = fst;  // NOLINT(performance-unnecessary-copy-initialization)
  for (int walk = 0; walk < 2; ++walk) {
    EXPECT_EQ(collect(fst.stream()).size(), 300u);
    EXPECT_EQ(fst.decoded_when_repaid(), nullptr);
  }
  // Bounded walks never read it, but count.
  EXPECT_EQ(collect(fst.range().ge("k1").into_stream()).size(), 200u);
  EXPECT_EQ(fst.decoded_when_repaid(), nullptr);
  EXPECT_EQ(collect(fst.range().lt("k1").into_stream()).size(), 100u);
  const DecodedFst* decoded = copy.decoded_when_repaid();
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(fst.decoded(), decoded);
  // A transducer opened apart over the same bytes has its own.
  const Fst apart = testutil::open(build(entries));
  EXPECT_EQ(apart.decoded_when_repaid(), nullptr);
  EXPECT_NE(apart.decoded(), decoded);
  EXPECT_EQ(collect(fst.stream()), Items(entries.begin(), entries.end()));
}

}  // namespace
}  // namespace kestrix_fst::raw
