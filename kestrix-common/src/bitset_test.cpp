/*
 * Checks the mutable BitSet and the ReadOnlyBitSet that reads its stored form. Sets are built by
 * insert, remove or from words, serialized, opened again and compared with a std::set, with
 * literal members or with bytes assembled by hand. Much of the work lies at the edges: domains
 * that do or do not end on a word boundary, stored words with bits past max_value, and word counts
 * that do not match the domain. Counts, membership, iteration and intersection have to agree in
 * these cases, while a malformed length is refused when the set is opened.
 */
#include "kestrix_common/bitset.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"

namespace kestrix_common {
namespace {

using Bytes = std::vector<uint8_t>;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;

Bytes stored(const BitSet& set) {
  Bytes out;
  VecWriter writer(out);
  EXPECT_THAT(set.serialize(writer), IsOk());
  return out;
}

// Builds the bytes by shifts, without BitSet, so it can check serialize independently and also
// make forms that BitSet would not write, such as too many words or bits past max_value.
Bytes stored_form(uint32_t max_value, const std::vector<uint64_t>& words) {
  Bytes out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(max_value >> (8 * i)));
  for (uint64_t w : words) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return out;
}

std::vector<uint32_t> members(const ReadOnlyBitSet& set) {
  std::vector<uint32_t> out;
  auto it = set.iter();
  while (auto v = it.next()) out.push_back(*v);
  return out;
}

ReadOnlyBitSet open_ok(const Bytes& bytes) {
  auto set = ReadOnlyBitSet::open(SharedBytes::copy_of(bytes));
  EXPECT_THAT(set, IsOk());
  return std::move(set).value();
}

TEST(BitSetTest, EmptyAndFullSetsHaveTheirWords) {
  const BitSet none = BitSet::with_max_value(0);
  EXPECT_EQ(none.num_words(), 0u);
  EXPECT_EQ(none.len(), 0u);
  EXPECT_EQ(stored(none), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(BitSet::with_max_value_and_full(0).num_words(), 0u);

  // 65 values need a second word with a single bit; 64, tested next, fill one word exactly, so the
  // masking of a partial last word must not touch it.
  const BitSet full65 = BitSet::with_max_value_and_full(65);
  ASSERT_EQ(full65.num_words(), 2u);
  EXPECT_EQ(full65.word(0), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(full65.word(1), 0x0000000000000001ull);
  EXPECT_EQ(full65.len(), 65u);
  EXPECT_TRUE(full65.contains(64));
  EXPECT_FALSE(full65.contains(65));

  const BitSet full64 = BitSet::with_max_value_and_full(64);
  ASSERT_EQ(full64.num_words(), 1u);
  EXPECT_EQ(full64.word(0), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(full64.len(), 64u);

  const BitSet empty100 = BitSet::with_max_value(100);
  EXPECT_EQ(empty100.num_words(), 2u);
  EXPECT_EQ(empty100.len(), 0u);
  EXPECT_FALSE(empty100.first_non_empty_word(0).has_value());
}

TEST(BitSetTest, InsertAndRemoveCountEachValueOnce) {
  BitSet set = BitSet::with_max_value(200);
  set.insert(7);
  set.insert(7);
  set.insert(130);
  EXPECT_EQ(set.len(), 2u);
  set.remove(8);  // absent
  EXPECT_EQ(set.len(), 2u);
  set.remove(7);
  set.remove(7);
  EXPECT_EQ(set.len(), 1u);
  EXPECT_FALSE(set.contains(7));
  EXPECT_TRUE(set.contains(130));
  EXPECT_FALSE(set.contains(1000));  // outside the domain
  // 130 = 2 * 64 + 2, so it is bit 2 of word 2. The search includes its starting word, and from
  // word 3, the last of four, it finds nothing.
  EXPECT_EQ(set.first_non_empty_word(0), std::optional<size_t>(2));
  EXPECT_EQ(set.first_non_empty_word(2), std::optional<size_t>(2));
  EXPECT_FALSE(set.first_non_empty_word(3).has_value());
  EXPECT_EQ(set.word(2), uint64_t{1} << 2);
}

TEST(BitSetTest, FromWordsCountsTheBitsBelowMaxValue) {
  // Bit 70 lies at max_value and is dropped; 0, 63 and 64 stay.
  const BitSet set = BitSet::from_words({0x8000000000000001ull, 0x41ull}, 70);
  // 0x41 has bits 0 and 6, which in word 1 are the values 64 and 70.
  EXPECT_EQ(set.len(), 3u);
  EXPECT_EQ(set.max_value(), 70u);
  EXPECT_EQ(set.word(1), 0x1ull);
  EXPECT_TRUE(set.contains(63));
  EXPECT_FALSE(set.contains(70));
  EXPECT_EQ(BitSet::from_words({~0ull}, 64).len(), 64u);
  EXPECT_EQ(BitSet::from_words({}, 0).len(), 0u);
}

TEST(BitSetTest, StoredFormIsMaxValueThenLittleEndianWords) {
  BitSet set = BitSet::with_max_value(70);
  set.insert(0);
  set.insert(9);
  set.insert(69);
  // 0x201 holds bits 0 and 9; 69 is bit 5 of word 1, stored as 0x20 in that word's first byte.
  EXPECT_EQ(stored(set), stored_form(70, {0x0000000000000201ull, uint64_t{1} << 5}));
  EXPECT_EQ(stored(set),
            (Bytes{70, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0}));
}

// Records what reaches it, and fails once `fail_after` bytes were taken.
class RecordingSink final : public Write {
 public:
  explicit RecordingSink(size_t fail_after) : fail_after_(fail_after) {}
  kx::IoResult<size_t> write(std::span<const uint8_t> buf) override {
    // Takes a buffer whole or not at all, so a refused write leaves `bytes` as it was.
    if (bytes.size() + buf.size() > fail_after_) {
      return kx::Err(kx::IoError(kx::IoErrorKind::StorageFull, "no space left"));
    }
    bytes.insert(bytes.end(), buf.begin(), buf.end());
    return buf.size();
  }
  kx::IoResult<void> flush() override {
    ++flushes;
    return {};
  }
  Bytes bytes;
  int flushes = 0;

 private:
  size_t fail_after_;
};

TEST(BitSetTest, SerializeFlushesAndPassesWriteErrorsOn) {
  // Large enough to go out in several chunks.
  const BitSet set = BitSet::with_max_value_and_full(100'000);
  RecordingSink sink(SIZE_MAX);
  ASSERT_THAT(set.serialize(sink), IsOk());
  EXPECT_EQ(sink.flushes, 1);
  // 100000 / 64 rounds up to 1563 words, which serialize sends as three chunks of 512 words and
  // one of 27, after the 4-byte header.
  EXPECT_EQ(sink.bytes.size(), 4u + 8 * 1563);
  EXPECT_EQ(ReadOnlyBitSet::open(SharedBytes(sink.bytes))->len(), 100'000u);

  // The header fits under 1000 bytes, but the first chunk of 4096 does not; serialize stops there
  // and flush is not reached.
  RecordingSink full(1000);
  EXPECT_THAT(set.serialize(full), IsErrWithText("no space left"));
  EXPECT_EQ(full.flushes, 0);
}

TEST(ReadOnlyBitSetTest, AgreesWithTheMutableSetItWasStoredFrom) {
  auto rng = kx::testkit::seeded_rng();
  // Several sizes lie on or next to a word boundary, where the last word is full, nearly full or
  // holds one bit.
  for (uint32_t max_value : {1u, 63u, 64u, 65u, 1000u, 4097u}) {
    SCOPED_TRACE(max_value);
    BitSet set = BitSet::with_max_value(max_value);
    std::set<uint32_t> reference;
    // Random values may repeat; std::set keeps one of each, so the length checks also show that a
    // repeated insert is counted once.
    for (uint32_t i = 0; i < max_value / 3 + 1; ++i) {
      const auto v = static_cast<uint32_t>(rng() % max_value);
      set.insert(v);
      reference.insert(v);
    }
    const ReadOnlyBitSet read = open_ok(stored(set));
    EXPECT_EQ(read.max_value(), max_value);
    EXPECT_EQ(read.len(), reference.size());
    EXPECT_EQ(set.len(), reference.size());
    EXPECT_EQ(members(read), std::vector<uint32_t>(reference.begin(), reference.end()));
    EXPECT_EQ(members(ReadOnlyBitSet::from(set)), members(read));
    // The range runs 70 past the domain, more than a word, so it also asks for values whose word
    // does not exist.
    for (uint32_t d = 0; d < max_value + 70; ++d) {
      ASSERT_EQ(read.contains(d), reference.count(d) == 1) << d;
      ASSERT_EQ(set.contains(d), reference.count(d) == 1) << d;
    }
  }
}

TEST(ReadOnlyBitSetTest, OpeningCopiesNothing) {
  const SharedBytes bytes = SharedBytes::copy_of(stored_form(64, {~uint64_t{0}}));
  auto set = ReadOnlyBitSet::open(bytes);
  ASSERT_THAT(set, IsOk());
  // The words start right after the header inside the original buffer; the same address shows that
  // the set reads that memory itself.
  EXPECT_EQ(set->words_bytes().data(), bytes.data() + 4);
  EXPECT_EQ(set->len(), 64u);
}

TEST(ReadOnlyBitSetTest, IgnoresBitsAtOrAboveMaxValue) {
  // max_value 70, second word all ones: 64 to 69 come from it, nothing above.
  const ReadOnlyBitSet set = open_ok(stored_form(70, {0, ~uint64_t{0}}));
  EXPECT_EQ(members(set), (std::vector<uint32_t>{64, 65, 66, 67, 68, 69}));
  EXPECT_EQ(set.len(), 6u);
  EXPECT_TRUE(set.contains(69));
  EXPECT_FALSE(set.contains(70));
  EXPECT_FALSE(set.contains(127));
  EXPECT_EQ(set.word(1), ~uint64_t{0});  // the stored word itself is untouched

  // More words than max_value needs (the count is not tied to it): the extra words
  // hold nothing, and fewer words than needed leave the rest of the domain empty.
  const ReadOnlyBitSet extra = open_ok(stored_form(10, {0x3, ~uint64_t{0}, ~uint64_t{0}}));
  EXPECT_EQ(members(extra), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(extra.len(), 2u);
  // One word covers 0 to 63 out of a domain of 1000; its top bit is the value 63, and contains
  // answers false for values without a stored word.
  const ReadOnlyBitSet short_words = open_ok(stored_form(1000, {0x8000000000000000ull}));
  EXPECT_EQ(members(short_words), (std::vector<uint32_t>{63}));
  EXPECT_FALSE(short_words.contains(64));
  EXPECT_FALSE(short_words.contains(999));
  // The largest domain with no words at all: the counting done on opening follows the stored
  // words, not max_value alone.
  EXPECT_EQ(open_ok(stored_form(UINT32_MAX, {})).len(), 0u);
}

TEST(ReadOnlyBitSetTest, RefusesDamagedStoredForms) {
  struct Case {
    Bytes bytes;
    const char* text;
  };
  // The first two rows are too short for the header. The others pass that check and fail on what
  // follows the four header bytes, 7 and 17 bytes.
  const Case cases[] = {
      {{}, "bitset of 0 bytes is shorter than its 4-byte max_value"},
      {{1, 0, 0}, "bitset of 3 bytes is shorter than its 4-byte max_value"},
      {{64, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7},
       "bitset words take 7 bytes, which is not a whole number of 8-byte words"},
      {Bytes(4 + 17, 0), "bitset words take 17 bytes, which is not a whole number of 8-byte words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ReadOnlyBitSet::open(SharedBytes::copy_of(c.bytes));
    EXPECT_THAT(r, IsErrWithText(c.text));
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind(), kx::IoErrorKind::InvalidData);
  }
  EXPECT_EQ(open_ok({5, 0, 0, 0}).len(), 0u);  // words missing altogether: an empty set
}

TEST(ReadOnlyBitSetTest, SkipMovesPastMembersInOrder) {
  auto rng = kx::testkit::seeded_rng();
  BitSet set = BitSet::with_max_value(3000);
  for (int i = 0; i < 900; ++i) set.insert(static_cast<uint32_t>(rng() % 3000));
  const ReadOnlyBitSet read = ReadOnlyBitSet::from(set);
  const std::vector<uint32_t> all = members(read);
  for (uint64_t first : {0ull, 1ull, 63ull, 64ull, 200ull}) {
    for (uint64_t n : {0ull, 1ull, 5ull, 64ull, 65ull, 300ull, 5000ull}) {
      SCOPED_TRACE(::testing::Message() << "after " << first << " skip " << n);
      auto it = read.iter();
      for (uint64_t i = 0; i < first; ++i) ASSERT_TRUE(it.next().has_value());
      it.skip(n);
      // `first` calls of next and a skip of n leave the iterator at index first + n of the ordered
      // members; past the end next gives nothing.
      const uint64_t at = first + n;
      if (at < all.size()) {
        EXPECT_EQ(it.next(), std::optional<uint32_t>(all[at]));
      } else {
        EXPECT_EQ(it.next(), std::nullopt);
      }
    }
  }
}

TEST(ReadOnlyBitSetTest, IntersectionIsTheWordwiseAnd) {
  BitSet a = BitSet::with_max_value(150);
  BitSet b = BitSet::with_max_value(150);
  for (uint32_t v : {1u, 64u, 100u, 149u}) a.insert(v);
  for (uint32_t v : {0u, 64u, 99u, 149u}) b.insert(v);
  const ReadOnlyBitSet both = ReadOnlyBitSet::from(a).intersect(ReadOnlyBitSet::from(b));
  EXPECT_EQ(both.max_value(), 150u);
  EXPECT_EQ(both.len(), 2u);
  EXPECT_EQ(members(both), (std::vector<uint32_t>{64, 149}));
  // Word 0 holds 1 in one set and 0 in the other, so it becomes zero, yet it stays in the result.
  EXPECT_EQ(both.num_words(), 3u);
}

// Stored sets are opened without checking their word count against the
// domain, so two sets of one segment can differ in length when one is damaged.
TEST(ReadOnlyBitSetTest, IntersectionOfSetsOfDifferentLengths) {
  BitSet a = BitSet::with_max_value(150);
  for (uint32_t v : {1u, 64u, 130u}) a.insert(v);
  Bytes stored;
  VecWriter writer(stored);
  ASSERT_THAT(a.serialize(writer), IsOk());
  Bytes longer = stored;
  // Both changes move by 8 bytes so that open still accepts the length; a partial word would be
  // refused before any intersection.
  longer.insert(longer.end(), 8, 0xFF);             // a fourth word, past the domain
  Bytes shorter(stored.begin(), stored.end() - 8);  // the third word lost
  auto full = ReadOnlyBitSet::open(SharedBytes(stored));
  auto extra = ReadOnlyBitSet::open(SharedBytes(longer));
  auto cut = ReadOnlyBitSet::open(SharedBytes(shorter));
  ASSERT_THAT(full, IsOk());
  ASSERT_THAT(extra, IsOk());
  ASSERT_THAT(cut, IsOk());
  EXPECT_EQ(members(full->intersect(*extra)), (std::vector<uint32_t>{1, 64, 130}));
  // 130 lies in word 2, which the cut set lacks; the result takes the shorter word count whichever
  // operand is the short one.
  EXPECT_EQ(members(extra->intersect(*cut)), (std::vector<uint32_t>{1, 64}));
  EXPECT_EQ(members(cut->intersect(*full)), (std::vector<uint32_t>{1, 64}));
  EXPECT_EQ(cut->intersect(*full).num_words(), 2u);
}

// The mutable set keeps the members a stored set holds too: a stored set cut
// short, or with stray bits past its domain, adds no member and the count
// stays exact.
TEST(BitSetTest, IntersectUpdateKeepsCommonMembersAndRecounts) {
  BitSet alive = BitSet::with_max_value_and_full(150);
  BitSet other = BitSet::with_max_value_and_full(150);
  for (uint32_t v : {3u, 64u, 149u}) other.remove(v);
  alive.remove(0);
  alive.intersect_update(ReadOnlyBitSet::from(other));
  // 150 less the 0 removed here and the 3, 64 and 149 missing from the other set.
  EXPECT_EQ(alive.len(), 146u);
  for (uint32_t v : {0u, 3u, 64u, 149u}) EXPECT_FALSE(alive.contains(v)) << v;
  EXPECT_TRUE(alive.contains(148));

  // Two words only, and bits set past max_value 100 in the second.
  BitSet cut = BitSet::with_max_value_and_full(150);
  // For max_value 100 word 1 counts just its lowest 36 bits, so 64 + 36 = 100 members stay; word 2
  // has no partner and becomes 0.
  cut.intersect_update(open_ok(stored_form(100, {~uint64_t{0}, ~uint64_t{0}})));
  EXPECT_EQ(cut.len(), 100u);
  EXPECT_TRUE(cut.contains(99));
  EXPECT_FALSE(cut.contains(100));
  EXPECT_EQ(cut.word(2), 0u);
}

}  // namespace
}  // namespace kestrix_common
