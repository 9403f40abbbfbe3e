/*
 * Checks the transducer builder from three sides: exact output bytes for small key sets, nodes
 * decoded again from the written bytes, and writers that fail or count what they receive. Key sets
 * mostly sit in a std::map, whose string order compares bytes as unsigned and so is the order that
 * insert demands. Tests that look at nodes start from root_addr, which reads the last eight bytes,
 * and go on with decode_node. The registry test uses no builder and drives the cells of one row
 * directly.
 */
#include "kestrix_fst/raw/build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "kestrix_fst/raw/fst_testing.h"
#include "kestrix_fst/raw/node.h"
#include "kx/testkit/matchers.h"

namespace kestrix_fst::raw {
namespace {

using kx::testkit::IsErrWithDebug;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using testutil::as_span;
using testutil::build;
using testutil::Bytes;

// The version and a zero type word, eight bytes each with the lowest first, so the first node
// starts at address 16. A changed VERSION makes the byte comparisons fail.
Bytes header() { return {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

Bytes le64(uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

uint64_t root_addr(const Bytes& fst) {
  uint64_t v = 0;
  // Each byte is widened before the shift, because an int could not be shifted by as much as 56
  // bits.
  for (int i = 0; i < 8; ++i) v |= uint64_t{fst[fst.size() - 8 + i]} << (8 * i);
  return v;
}

TEST(BuilderTest, WritesTheDocumentedBytes) {
  struct Case {
    const char* name;
    std::map<std::string, uint64_t> entries;
    Bytes bytes;
  };
  // Addresses name a node's last byte. Without keys the root is still written as sizes, count and
  // state at 16 to 18, hence 18. A final root with output 0 takes no bytes and has address 0. In
  // the case with output 3, 0x11 means one delta byte and one output byte.
  const Case cases[] = {
      {"no keys", {}, concat({header(), {0x00, 0x00, 0x00}, le64(0), le64(18)})},
      {"empty key, output 0", {{"", 0}}, concat({header(), le64(1), le64(0)})},
      {"empty key, output 5",
       {{"", 5}},
       concat({header(), {0x05, 0x01, 0x00, 0x40}, le64(1), le64(19)})},
      {"key a, a common input",
       {{"a", 0}},
       concat({header(), {0x00, 0x10, 0x85}, le64(1), le64(18)})},
      // 0x01 is not a common input: the byte is stored below the state byte.
      {"key 0x01 with output 3",
       {{"\x01", 3}},
       concat({header(), {0x03, 0x00, 0x11, 0x01, 0x80}, le64(1), le64(20)})},
      // b is written first (final empty target, Single), then a's node
      // points at it as the node just written: LinkNext, one byte.
      {"key ab", {{"ab", 0}}, concat({header(), {0x00, 0x10, 0x9A, 0xC5}, le64(1), le64(19)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build(c.entries), c.bytes);
  }
}

// A writer that fails once it has taken `limit` bytes.
class FailingWriter final : public kestrix_common::Write {
 public:
  explicit FailingWriter(size_t limit) : limit_(limit) {}
  kx::IoResult<size_t> write(std::span<const uint8_t> buf) override {
    // A buffer that would pass the limit is refused whole and not counted; one that reaches it
    // exactly is taken.
    if (written_ + buf.size() > limit_) {
      return kx::Err(kx::IoError(kx::IoErrorKind::StorageFull, "disk full"));
    }
    written_ += buf.size();
    return buf.size();
  }
  kx::IoResult<void> flush() override { return {}; }

 private:
  size_t limit_;
  size_t written_ = 0;
};

TEST(BuilderTest, RefusedKeysLeaveTheBuilderUsable) {
  struct Case {
    std::vector<std::string> before;
    std::string refused;
    const char* text;
  };
  // The last case gives its length because a plain literal would end at the zero byte. Its keys
  // are not valid UTF-8, and the message lists them as numbers.
  const Case cases[] = {
      {{"abc"}, "abc", "Error inserting duplicate key: abc."},
      {{""}, "", "Error inserting duplicate key: ."},
      {{"abc"},
       "ab",
       "Error inserting out-of-order key: ab. (Previous key was abc.) Keys must be\n"
       "inserted in lexicographic order."},
      {{"a"},
       "",
       "Error inserting out-of-order key: . (Previous key was a.) Keys must be\n"
       "inserted in lexicographic order."},
      {{"\xFF\x01"},
       std::string("\xFF\x00", 2),
       "Error inserting out-of-order key: [255, 0]. (Previous key was [255, 1].) Keys must be\n"
       "inserted in lexicographic order."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    Bytes out;
    auto builder = Builder<kestrix_common::VecWriter>::create(kestrix_common::VecWriter(out));
    ASSERT_THAT(builder, IsOk());
    std::map<std::string, uint64_t> expected;
    for (const std::string& key : c.before) {
      ASSERT_THAT(builder->insert(as_span(key), 7), IsOk());
      expected[key] = 7;
    }
    // The refused output 1 is below the 7 of the accepted keys. Had the key reached the output
    // sharing, a pending 7 would have been split, and the final comparison with a build that never
    // saw the key would show it.
    EXPECT_THAT(builder->insert(as_span(c.refused), 1), IsErrWithText(c.text));
    EXPECT_EQ(builder->key_count(), c.before.size());
    // The next key in order is still taken.
    const std::string next = c.before.back() + "\xFF";
    ASSERT_THAT(builder->insert(as_span(next), 9), IsOk());
    expected[next] = 9;
    ASSERT_THAT(std::move(builder).value().finish(), IsOk());
    EXPECT_EQ(out, build(expected));
  }
}

TEST(BuilderTest, ErrorDebugFormNamesTheVariant) {
  Bytes out;
  auto builder = Builder<kestrix_common::VecWriter>::create(kestrix_common::VecWriter(out));
  ASSERT_THAT(builder, IsOk());
  ASSERT_THAT(builder->insert("b", 0), IsOk());
  EXPECT_THAT(builder->insert("a", 0),
              IsErrWithDebug("Fst(Error inserting out-of-order key: a. (Previous key was b.) "
                             "Keys must be\ninserted in lexicographic order.)"));

  // The limit of 3 is less than the 16 header bytes, so create itself already returns the writer's
  // error.
  auto failing = Builder<FailingWriter>::create(FailingWriter(3));
  EXPECT_THAT(failing, IsErrWithDebug("Io(Custom { kind: StorageFull, error: \"disk full\" })"));
}

// Keys of random letters: little for the transducer to share.
std::map<std::string, uint64_t> random_entries(size_t n) {
  // The fixed seed gives the same keys on every run, and plain remainders avoid the standard
  // distributions, whose results differ between libraries. Keys have 8 to 15 letters; a repeated
  // key only replaces its value, so the loop runs until n distinct ones exist.
  std::mt19937_64 rng(42);
  std::map<std::string, uint64_t> entries;
  while (entries.size() < n) {
    std::string key(8 + rng() % 8, 'a');
    for (char& c : key) c = static_cast<char>('a' + rng() % 26);
    entries[key] = rng() % 100000;
  }
  return entries;
}

TEST(BuilderTest, WriteFailuresAreIoErrors) {
  const std::map<std::string, uint64_t> entries = random_entries(20000);
  const size_t total = build(entries).size();
  // With less than a full buffer of output, no insert would hand bytes to the writer, and the
  // limit of 100 would be hit only in finish.
  ASSERT_GT(total, BUILDER_FLUSH_BYTES);
  // The first limit is hit when a full buffer is handed over during the
  // inserts, the second by the last bytes in finish.
  for (const size_t limit : {size_t{100}, total - 1}) {
    SCOPED_TRACE(limit);
    auto builder = Builder<FailingWriter>::create(FailingWriter(limit));
    ASSERT_THAT(builder, IsOk());
    bool failed = false;
    for (const auto& [key, value] : entries) {
      auto r = builder->insert(key, value);
      if (r.is_err()) {
        EXPECT_EQ(r.error().to_string(), "disk full");
        failed = true;
        break;
      }
    }
    EXPECT_EQ(failed, limit == 100);
    if (!failed) {
      EXPECT_THAT(std::move(builder).value().finish(), IsErrWithText("disk full"));
    }
  }
}

// Single-byte keys 0..n-1 spread over the byte range: a root with n
// transitions, all to the final empty node.
Bytes fan_out(uint32_t n, bool with_outputs) {
  std::map<std::string, uint64_t> entries;
  for (uint32_t i = 0; i < n; ++i) {
    // Distinct and increasing for n up to 256: n = 3 gives 0, 85 and 170. A larger n would repeat
    // bytes and yield fewer keys.
    const auto b = static_cast<char>(i * 256 / n);
    // Outputs run from 1000 to at most 1255, so each needs exactly two bytes, the osize that the
    // layout test expects.
    entries[std::string(1, b)] = with_outputs ? 1000 + i : 0;
  }
  return build(entries);
}

TEST(BuilderTest, ManyNodeLayoutByTransitionCount) {
  struct Case {
    uint32_t n;
    bool has_index;
    bool has_count_byte;
  };
  // The counts sit on both sides of each limit: the index starts at 33 transitions and the count
  // byte at 64. 256 is the one count that its byte cannot hold and is stored as 1.
  const Case cases[] = {{2, false, false}, {32, false, false}, {33, true, false},
                        {63, true, false}, {64, true, true},   {256, true, true}};
  for (const Case& c : cases) {
    for (const bool with_outputs : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.n << " transitions, outputs " << with_outputs);
      const Bytes fst = fan_out(c.n, with_outputs);
      const uint64_t addr = root_addr(fst);
      const uint8_t state = fst[addr];
      EXPECT_EQ(state >> 6, 0b00);  // Many, not final
      EXPECT_EQ(state & 0x3F, c.has_count_byte ? 0 : c.n);
      uint64_t at = addr - 1;
      if (c.has_count_byte) {
        EXPECT_EQ(fst[at], c.n == 256 ? 1 : c.n);
        --at;
      }
      const uint8_t osize = with_outputs ? 2 : 0;
      EXPECT_EQ(fst[at], 0x10 | osize);  // one delta byte (all 0)
      // State and sizes bytes, a count byte if present, the index, then an input, a delta and an
      // output per transition. For 33 transitions with outputs that is 2 + 256 + 33 * 4 = 390,
      // which puts the root at 16 + 390 - 1 = 405.
      const uint64_t len =
          (c.has_count_byte ? 3 : 2) + (c.has_index ? 256 : 0) + uint64_t{c.n} * (2 + osize);
      // The root is the only node written.
      EXPECT_EQ(addr - len + 1, HEADER_LEN);
      EXPECT_EQ(fst.size(), HEADER_LEN + len + TRAILER_LEN);

      Node node;
      ASSERT_TRUE(decode_node(fst.data(), fst.size(), VERSION, addr, node));
      EXPECT_EQ(node.ntrans, c.n);
      EXPECT_EQ(node.many.has_index, c.has_index);
      for (uint32_t i = 0; i < c.n; ++i) {
        EXPECT_EQ(node.target(i), FINAL_EMPTY_ADDR);
        EXPECT_EQ(node.output(i), with_outputs ? 1000 + i : 0);
        EXPECT_EQ(node.find_input(node.input(i)), i);
        if (i > 0) {
          EXPECT_LT(node.input(i - 1), node.input(i));
        }
      }
    }
  }
}

TEST(BuilderTest, SharedSuffixesAreWrittenOnce) {
  // xay and xby end in the same node y; xay and xbz do not.
  const Bytes shared = build(std::map<std::string, uint64_t>{{"xay", 0}, {"xby", 0}});
  // Here the nodes after xa and xb lead on by different letters, so they are unequal and one more
  // node is written.
  const Bytes distinct = build(std::map<std::string, uint64_t>{{"xay", 0}, {"xbz", 0}});
  EXPECT_LT(shared.size(), distinct.size());

  // Many keys with one suffix: the suffix is written once.
  std::map<std::string, uint64_t> entries;
  // The suffix has 14 letters and each of its nodes takes at least one byte, so 26 separate copies
  // would need 364 bytes or more, well over the bound.
  for (char c = 'a'; c <= 'z'; ++c) entries[std::string(1, c) + "_common_suffix"] = 0;
  EXPECT_LT(build(entries).size(), 200u);
}

// When ac arrives with 7, the pending a holds 5 and keeps min(5, 7) = 5. The remaining 2 goes on
// c, and b stays at 0. Adding up along each path gives 5 and 7 again.
TEST(BuilderTest, OutputsMoveTowardsTheRoot) {
  const Bytes fst = build(std::map<std::string, uint64_t>{{"ab", 5}, {"ac", 7}});
  Node root;
  ASSERT_TRUE(decode_node(fst.data(), fst.size(), VERSION, root_addr(fst), root));
  ASSERT_EQ(root.ntrans, 1u);
  EXPECT_EQ(root.input(0), 'a');
  EXPECT_EQ(root.output(0), 5u);
  Node below;
  ASSERT_TRUE(decode_node(fst.data(), fst.size(), VERSION, root.target(0), below));
  ASSERT_EQ(below.ntrans, 2u);
  EXPECT_EQ(below.input(0), 'b');
  EXPECT_EQ(below.output(0), 0u);
  EXPECT_EQ(below.input(1), 'c');
  EXPECT_EQ(below.output(1), 2u);
}

// Counts what reaches it.
class CountingSink final : public kestrix_common::Write {
 public:
  // The count lives outside because the sink is moved into the builder; it must outlive the sink.
  explicit CountingSink(uint64_t* count) : count_(count) {}
  kx::IoResult<size_t> write(std::span<const uint8_t> buf) override {
    *count_ += buf.size();
    return buf.size();
  }
  kx::IoResult<void> flush() override { return {}; }

 private:
  uint64_t* count_;
};

TEST(BuilderTest, StreamsItsOutputWhileKeysArrive) {
  uint64_t received = 0;
  auto builder = Builder<CountingSink>::create(CountingSink(&received));
  ASSERT_THAT(builder, IsOk());
  for (const auto& [key, value] : random_entries(100000)) {
    ASSERT_THAT(builder->insert(key, value), IsOk());
    // Only one buffer's worth of bytes (and one node) waits in memory.
    ASSERT_LT(builder->bytes_written() - received, BUILDER_FLUSH_BYTES + 4096);
  }
  // Checked before finish, so more than 1 MiB has arrived during the inserts alone.
  EXPECT_GT(received, 1u << 20);
  ASSERT_THAT(std::move(builder).value().finish(), IsOk());
}

TEST(BuilderTest, WritesThroughAPointerOrACountingWriter) {
  // Addresses count from the transducer's own first byte, wherever the
  // writer already stands.
  Bytes out{0xAA, 0xBB};
  kestrix_common::VecWriter vec(out);
  using Counting = kestrix_common::CountingWriter<kestrix_common::Write*>;
  auto builder = Builder<Counting>::create(Counting(&vec));
  ASSERT_THAT(builder, IsOk());
  ASSERT_THAT(builder->insert("a", 0), IsOk());
  auto counted = std::move(builder).value().finish();
  ASSERT_THAT(counted, IsOk());
  const Bytes alone = build(std::map<std::string, uint64_t>{{"a", 0}});
  EXPECT_EQ(counted->written_bytes(), alone.size());
  // Equal bytes include the root address in the trailer, which would be 2 higher if it counted the
  // bytes already in out.
  EXPECT_EQ(Bytes(out.begin() + 2, out.end()), alone);
}

TEST(RegistryTest, KeepsTheMostRecentlyUsedCellsOfARow) {
  Registry registry(1, 2);  // one row: every node meets in it
  auto node = [](Output final_output) {
    BuilderNode n;
    n.is_final = true;
    n.final_output = final_output;
    return n;
  };
  auto add = [&](Output v, uint64_t addr) {
    const Registry::Entry e = registry.entry(node(v));
    ASSERT_EQ(e.kind, Registry::EntryKind::NotFound);
    e.cell->addr = addr;
  };
  auto found = [&](Output v) -> std::optional<uint64_t> {
    // A lookup is not read-only: a miss takes over the last cell of the row for the node asked
    // about. That is why asking for 2 below pushes out 1.
    const Registry::Entry e = registry.entry(node(v));
    if (e.kind == Registry::EntryKind::Found) return e.addr;
    return std::nullopt;
  };
  add(1, 100);
  add(2, 200);
  EXPECT_EQ(found(1), 100u);          // row: 1, 2
  add(3, 300);                        // evicts 2; row: 3, 1
  EXPECT_EQ(found(1), 100u);          // row: 1, 3
  EXPECT_EQ(found(3), 300u);          // row: 3, 1
  EXPECT_EQ(found(2), std::nullopt);  // a miss takes the last cell (1); row: 2, 3
  EXPECT_EQ(found(1), std::nullopt);

  // Without cells nothing can be remembered; compile then writes the node and stores no address.
  Registry none(0, 0);
  EXPECT_EQ(none.entry(node(1)).kind, Registry::EntryKind::Rejected);
}

}  // namespace
}  // namespace kestrix_fst::raw
