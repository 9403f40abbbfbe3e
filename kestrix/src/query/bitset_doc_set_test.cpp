// The bit-set doc set against a std::set of its members, the constant
// scorer over it, and the empty scorer.
#include "kestrix/query/bitset_doc_set.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <set>
#include <vector>

#include "kestrix/query/const_scorer.h"
#include "kestrix/query/empty_scorer.h"
#include "kestrix/query/weight.h"
#include "kx/testkit/seed.h"

namespace kestrix::query {
namespace bitset_doc_set_test {
namespace {

using kestrix_common::BitSet;

BitSet make_bitset(uint32_t max_value, const std::set<DocId>& members) {
  BitSet bitset = BitSet::with_max_value(max_value);
  for (DocId d : members) bitset.insert(d);
  return bitset;
}

TEST(BitSetDocSetTest, WalksAndSeeksTheMembers) {
  BitSetDocSet docs(make_bitset(256, {3, 64, 200}));
  EXPECT_EQ(docs.size_hint(), 3u);
  EXPECT_EQ(docs.doc(), 3u);
  EXPECT_EQ(docs.seek(3), 3u);  // at the current document: stays
  EXPECT_EQ(docs.advance(), 64u);
  // 65 lies in word 1, where the cursor already stands on 64, so this seek takes the path that
  // steps with advance(). It finds no bit left there and moves to word 3, where 200 is bit 8.
  EXPECT_EQ(docs.seek(65), 200u);
  EXPECT_EQ(docs.seek(10), 200u);
  EXPECT_EQ(docs.advance(), END_OF_DOCS);
  EXPECT_EQ(docs.advance(), END_OF_DOCS);

  BitSetDocSet past(make_bitset(256, {3, 64, 200}));
  // 256 equals the set's max_value, one past the largest id it can hold, so the seek exhausts the
  // set without looking up a word. Later calls, even with a target that has members after it, must
  // stay at the end.
  EXPECT_EQ(past.seek(256), END_OF_DOCS);
  EXPECT_EQ(past.advance(), END_OF_DOCS);
  EXPECT_EQ(past.seek(100), END_OF_DOCS);

  for (uint32_t max_value : {0u, 1u, 64u, 1000u}) {
    SCOPED_TRACE(max_value);
    BitSetDocSet empty(BitSet::with_max_value(max_value));
    EXPECT_EQ(empty.doc(), END_OF_DOCS);
    EXPECT_EQ(empty.advance(), END_OF_DOCS);
    EXPECT_EQ(empty.size_hint(), 0u);
  }
}

TEST(BitSetDocSetTest, AgreesWithASortedSetUnderRandomAdvancesAndSeeks) {
  std::mt19937_64 rng = kx::testkit::seeded_rng(0xB175E7);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const uint32_t max_value = 1 + static_cast<uint32_t>(rng() % 2000);
    // The densities cover both ways of stepping: 0.001 leaves long runs of empty words to jump
    // over, while at 1.0 every id is a member, since the drawn number is below 1.
    const double density = std::vector<double>{0.001, 0.02, 0.5, 1.0}[rng() % 4];
    std::set<DocId> members;
    for (DocId d = 0; d < max_value; ++d) {
      if (std::uniform_real_distribution<double>(0, 1)(rng) < density) members.insert(d);
    }
    BitSetDocSet docs(make_bitset(max_value, members));
    DocId expected = members.empty() ? END_OF_DOCS : *members.begin();
    ASSERT_EQ(docs.doc(), expected);
    while (expected != END_OF_DOCS) {
      if (rng() % 2 == 0) {
        auto it = members.upper_bound(expected);
        expected = it == members.end() ? END_OF_DOCS : *it;
        ASSERT_EQ(docs.advance(), expected);
      } else {
        // An offset of 0 to 199 covers staying put, a seek inside the current 64-bit word, one
        // across up to four word boundaries, and near the end a target at or beyond max_value.
        const DocId target = expected + static_cast<DocId>(rng() % 200);
        if (target > expected) {
          auto it = members.lower_bound(target);
          expected = it == members.end() ? END_OF_DOCS : *it;
        }
        ASSERT_EQ(docs.seek(target), expected) << "target " << target;
      }
      ASSERT_EQ(docs.doc(), expected);
    }
  }
}

TEST(ConstScorerTest, ScoresEveryDocumentOfItsDocSetAlike) {
  ConstScorer<BitSetDocSet> scorer(BitSetDocSet(make_bitset(300, {0, 5, 63, 64, 299})), 0.25f);
  EXPECT_EQ(scorer.size_hint(), 5u);
  EXPECT_EQ(scorer.seek(6), 63u);
  EXPECT_EQ(scorer.score(), 0.25f);
  std::array<DocId, DOC_BLOCK_LEN> block;
  // The buffer starts with the document the scorer stands on, so after the seek to 63 it receives
  // 63, 64 and 299; 0 and 5 were passed over. Filling also moves the scorer on, here to the end.
  ASSERT_EQ(scorer.fill_buffer(block), 3u);
  EXPECT_EQ(block[0], 63u);
  EXPECT_EQ(block[2], 299u);
  EXPECT_EQ(scorer.doc(), END_OF_DOCS);
}

TEST(EmptyScorerTest, ReportsNoDocument) {
  EmptyScorer scorer;
  EXPECT_EQ(scorer.doc(), END_OF_DOCS);
  EXPECT_EQ(scorer.advance(), END_OF_DOCS);
  EXPECT_EQ(scorer.seek(0), END_OF_DOCS);
  EXPECT_EQ(scorer.seek(END_OF_DOCS), END_OF_DOCS);
  EXPECT_EQ(scorer.size_hint(), 0u);
  std::array<DocId, DOC_BLOCK_LEN> block;
  EXPECT_EQ(scorer.fill_buffer(block), 0u);
  EXPECT_EQ(scorer.count_including_deleted(), 0u);
  std::vector<size_t> blocks;
  for_each_docset_buffered(scorer,
                           [&](std::span<const DocId> ids) { blocks.push_back(ids.size()); });
  // The callback runs once even for an empty scorer, with a span of length 0.
  EXPECT_EQ(blocks, std::vector<size_t>{0});
}

}  // namespace
}  // namespace bitset_doc_set_test
}  // namespace kestrix::query
