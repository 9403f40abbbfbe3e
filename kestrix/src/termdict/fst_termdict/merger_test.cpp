/*
 * Checks the merge of term streams from several dictionaries against expected lists built by hand
 * or in a std::map. Dictionaries are built in memory, opened and streamed, and collect() drains
 * the merger into key and segment lists that can be compared whole. Since advance() returns false
 * both at the end and on damage, the tests also look at status() to tell the two apart. The last
 * test merges damaged copies of a dictionary with an intact one.
 */
#include "kestrix/termdict/fst_termdict/merger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kestrix/termdict/termdict_testing.h"
#include "kx/testkit/damage.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"

namespace kestrix::termdict {
namespace {

using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using testutil::Bytes;
using testutil::bytes_of;
using testutil::Entries;

using Merged = std::vector<std::pair<Bytes, std::vector<SegmentTermOrdinal>>>;

// Copies the key and the segment list at each step, because advance() overwrites both in place.
Merged collect(TermMerger& merger) {
  Merged out;
  while (merger.advance()) {
    out.emplace_back(Bytes(merger.key().begin(), merger.key().end()),
                     std::vector<SegmentTermOrdinal>(merger.matching_segments().begin(),
                                                     merger.matching_segments().end()));
  }
  return out;
}

// Stream i comes from dictionary i, and the expected results use that position as segment_ord.
std::vector<TermStreamer<>> streams_of(const std::vector<TermDictionary>& dicts) {
  std::vector<TermStreamer<>> streams;
  for (const TermDictionary& dict : dicts) streams.push_back(dict.stream().value());
  return streams;
}

TEST(TermMergerTest, MergesTwoSegmentsInTermOrder) {
  const std::vector<TermDictionary> dicts = {
      testutil::open_dict(testutil::build_dict(testutil::entries_of({"a", "b"}))),
      testutil::open_dict(testutil::build_dict(testutil::entries_of({"b", "c"})))};
  TermMerger merger(streams_of(dicts));
  // "b" is the second term of segment 0 and the first of segment 1, hence {0, 1} and {1, 0}.
  EXPECT_EQ(collect(merger), (Merged{{bytes_of("a"), {{0, 0}}},
                                     {bytes_of("b"), {{0, 1}, {1, 0}}},
                                     {bytes_of("c"), {{1, 1}}}}));
  EXPECT_THAT(merger.status(), IsOk());
  EXPECT_FALSE(merger.advance());
}

TEST(TermMergerTest, MatchesAReferenceUnion) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  std::vector<Entries> segments(6);  // segment 3 stays empty
  for (size_t s = 0; s < segments.size(); ++s) {
    if (s == 3) continue;
    const size_t n = 1 + rng() % 2000;
    for (size_t i = 0; i < n; ++i) {
      // Lengths run from 0 to 5 over six letters, so the empty key can occur and many keys fall
      // into several segments.
      std::string key;
      const size_t len = rng() % 6;
      for (size_t j = 0; j < len; ++j) key.push_back(static_cast<char>('a' + rng() % 6));
      segments[s][bytes_of(key)];
    }
    testutil::fill_term_infos(segments[s], rng);
  }
  std::vector<TermDictionary> dicts;
  std::map<Bytes, std::vector<SegmentTermOrdinal>> reference;
  // Segments are visited in ascending order, so each reference list is already sorted by
  // segment_ord, as advance() sorts its own.
  for (size_t s = 0; s < segments.size(); ++s) {
    dicts.push_back(testutil::open_dict(testutil::build_dict(segments[s])));
    TermOrdinal ord = 0;
    for (const auto& entry : segments[s]) reference[entry.first].push_back({s, ord++});
  }

  TermMerger merger(streams_of(dicts));
  const Merged merged = collect(merger);
  EXPECT_THAT(merger.status(), IsOk());
  // An ASSERT, since the loop below looks up merged keys with at(), which throws on a key the
  // segment lacks.
  ASSERT_EQ(merged, Merged(reference.begin(), reference.end()));
  for (const auto& [key, where] : merged) {
    for (const SegmentTermOrdinal& at : where) {
      EXPECT_THAT(merger.term_info(at.segment_ord, at.term_ord),
                  IsOkAndEq(segments[at.segment_ord].at(key)));
    }
  }

  // Bounded automaton streams merge the same way.
  std::vector<TermStreamer<kestrix_fst::Subsequence>> filtered;
  for (const TermDictionary& dict : dicts) {
    filtered.push_back(dict.search(kestrix_fst::Subsequence("ab")).ge("b").into_stream().value());
  }
  TermMerger filtered_merger(std::move(filtered));
  Merged expected;
  // Ordinals stay those of the full dictionaries. "cab" is kept, "ab" falls below the bound, and
  // "ba" has no b after its a.
  for (const auto& [key, where] : reference) {
    const std::string k(key.begin(), key.end());
    const size_t a = k.find('a');
    if (k >= "b" && a != std::string::npos && k.find('b', a) != std::string::npos) {
      expected.emplace_back(key, where);
    }
  }
  EXPECT_EQ(collect(filtered_merger), expected);
}

TEST(TermMergerTest, DamagedSegmentStopsTheMerge) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  Entries entries;
  // Counts distinct keys: a repeated draw does not grow the map.
  while (entries.size() < 200) {
    std::string key;
    for (size_t j = 0, len = 1 + rng() % 5; j < len; ++j) {
      key.push_back(static_cast<char>('a' + rng() % 6));
    }
    entries[bytes_of(key)];
  }
  testutil::fill_term_infos(entries, rng);
  const Bytes good = testutil::build_dict(entries);
  const TermDictionary intact = testutil::open_dict(good);
  size_t stopped = 0;
  for (const Bytes& bad : kx::testkit::all_single_byte_flips(good)) {
    auto damaged =
        TermDictionary::open(kestrix_common::FileSlice(kestrix_common::SharedBytes(bad)));
    if (damaged.is_err()) continue;
    auto stream = damaged->stream();
    if (stream.is_err()) continue;
    std::vector<TermStreamer<>> streams;
    // The intact stream still has terms when the damaged one stops early, which is when a union
    // could carry on unnoticed.
    streams.push_back(intact.stream().value());
    streams.push_back(std::move(stream).value());
    TermMerger merger(std::move(streams));
    size_t n = 0;
    while (merger.advance()) ++n;
    EXPECT_LE(n, 2 * entries.size() + 1);
    if (merger.status().is_err()) {
      ++stopped;
      EXPECT_FALSE(merger.advance());
    }
  }
  // Without this the test would pass even if no flip ever surfaced during a merge.
  EXPECT_GT(stopped, 0u);
}

}  // namespace
}  // namespace kestrix::termdict
