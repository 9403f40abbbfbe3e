// labels: threaded
#include "kestrix/termdict/termdict.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrix/termdict/termdict_testing.h"
#include "kestrix_fst/regex/regex.h"
#include "kx/testkit/damage.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"

namespace kestrix::termdict {
namespace {

using kestrix_common::FileSlice;
using kestrix_common::SharedBytes;
using kx::testkit::IsErr;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using testutil::Bytes;
using testutil::bytes_of;
using testutil::Entries;
using testutil::Item;

// What a successful lookup of an absent key returns.
const std::optional<TermOrdinal> NONE;

// Spells a file's integers out in expected bytes, lowest byte first: le(39, 8) is 39 and seven
// zeros.
Bytes le(uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The length of a dictionary file's transducer, from its trailer.
size_t transducer_len(const Bytes& dict) {
  // The last 16 bytes of a file are the store length (8), the format version (4) and the type word
  // (4), so the length starts at size - 16. The transducer is what remains: 67 - 16 - 16 = 35
  // bytes for the empty dictionary. The file must be well formed, as nothing is checked.
  uint64_t store_len = 0;
  for (int i = 0; i < 8; ++i) store_len |= uint64_t{dict[dict.size() - 16 + i]} << (8 * i);
  return dict.size() - 16 - store_len;
}

kx::IoResult<TermDictionary> open(const Bytes& bytes) {
  return TermDictionary::open(FileSlice(SharedBytes(bytes)));
}

// The transducer without keys, the empty store and the trailer.
const Bytes EMPTY_FST = cat({le(2, 8), le(0, 8), {0, 0, 0}, le(0, 8), le(18, 8)});
// 35 bytes of transducer, a store of two zero header words, the store length 16, format version 1
// and type word 1: 35 + 16 + 8 + 4 + 4 = 67. It must stay below EMPTY_FST, because globals of one
// file are initialized in the order they are defined.
const Bytes EMPTY_DICT = cat({EMPTY_FST, Bytes(16, 0), le(16, 8), le(1, 4), le(1, 4)});

TEST(TermDictionaryTest, EmptyDictionaryIs67Bytes) {
  ASSERT_EQ(EMPTY_FST.size(), 35u);
  const Bytes built = testutil::build_dict({});
  EXPECT_EQ(built, EMPTY_DICT);
  EXPECT_EQ(built.size(), 67u);
  TermDictionary dict = testutil::open_dict(built);
  EXPECT_EQ(dict.num_terms(), 0u);
  EXPECT_THAT(dict.term_ord(""), IsOkAndEq(NONE));
  EXPECT_THAT(dict.term_ord("a"), IsOkAndEq(NONE));
  EXPECT_TRUE(testutil::collect(dict.stream().value()).empty());
}

// Pins the whole format on the smallest dictionary with a term. The transducer takes 16 + 3 + 16 =
// 35 bytes, the store 16 + 39 + 1 = 56, which is the length in the trailer, and the last 16 bytes
// bring the total to 107. The key count and the root address close the transducer; 18 is the
// position of the last of its three node bytes.
TEST(TermDictionaryTest, OneTermDictionaryBytes) {
  Entries entries;
  entries[bytes_of("a")] = TermInfo{7, {0, 10}, {0, 0}};
  const Bytes expected = cat({
      le(2, 8),
      le(0, 8),
      {0x00, 0x10, 0x85},
      le(1, 8),
      le(18, 8),  // transducer
      le(39, 8),
      le(1, 8),  // store header
      le(0, 8),
      le(7, 4),
      le(0, 8),
      le(10, 4),
      le(0, 8),
      le(0, 4),   // block 0 reference
      {0, 4, 0},  // widths
      {0x0A},     // packed end delta
      le(56, 8),
      le(1, 4),
      le(1, 4),  // trailer
  });
  EXPECT_EQ(testutil::build_dict(entries), expected);
  EXPECT_EQ(expected.size(), 107u);
}

// The in-memory empty dictionary must equal the empty file less its last 4 bytes, and behave as a
// normal dictionary: lookups find nothing without failing, and streams end at once.
TEST(TermDictionaryTest, EmptyTermDictFileIs63BytesWithoutTypeWord) {
  const SharedBytes& bytes = EMPTY_TERM_DICT_FILE.bytes();
  EXPECT_EQ(Bytes(bytes.as_span().begin(), bytes.as_span().end()),
            Bytes(EMPTY_DICT.begin(), EMPTY_DICT.end() - 4));
  TermDictionary dict = TermDictionary::empty();
  EXPECT_EQ(dict.num_terms(), 0u);
  for (const char* key : {"", "a", "\xff"}) {
    EXPECT_THAT(dict.term_ord(key), IsOkAndEq(NONE));
    EXPECT_THAT(dict.get(key), IsOkAndEq(std::optional<TermInfo>()));
  }
  EXPECT_TRUE(testutil::collect(dict.stream().value()).empty());
  EXPECT_TRUE(
      testutil::collect(dict.search(kestrix_fst::Subsequence("")).into_stream().value()).empty());
  // The 63 bytes are not a dictionary with a type word.
  EXPECT_THAT(TermDictionary::open(FileSlice(bytes)), IsErr());

  // Built once: every caller, on any thread, gets the same buffer.
  std::vector<const uint8_t*> seen(4);
  {
    // The threads are joined when this vector goes out of scope, so seen is complete before it is
    // read below. Each thread writes only its own element, which needs no lock.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&seen, i] { seen[i] = EMPTY_TERM_DICT_FILE.bytes().data(); });
    }
  }
  for (const uint8_t* p : seen) EXPECT_EQ(p, bytes.data());
}

// Each case breaks one thing in a file and expects a certain error text and kind. The order of the
// checks matters: the type word is looked at first, then the trailer, then the transducer and the
// store, and last whether their counts agree.
TEST(TermDictionaryTest, OpenRefusals) {
  const Bytes good = testutil::build_dict(testutil::entries_of({"a", "b", "c"}));
  // Replaces the last cut bytes of a good file: 4 reach the type word, 8 the format version as
  // well, 16 the store length too.
  auto with_tail = [&](size_t cut, const Bytes& tail) {
    Bytes b(good.begin(), good.end() - cut);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  const size_t fst_len = transducer_len(good);
  Bytes bad_fst_version = good;
  // The transducer's own version, 2, is the first number of the file; this is separate from the
  // dictionary's format version in the trailer.
  bad_fst_version[0] = 3;
  Bytes bad_fst_root = good;  // root address 0 in a transducer of more than 32 bytes
  for (size_t i = fst_len - 8; i < fst_len; ++i) bad_fst_root[i] = 0;
  Bytes more_keys = good;
  // The key count is the first of the transducer's two closing numbers, 16 bytes before its end.
  // The transducer still opens with it, so only the comparison with the store's 3 terms can
  // notice.
  more_keys[fst_len - 16] = 4;  // key count 4, 3 term infos

  struct Case {
    std::string name;
    Bytes bytes;
    kx::IoErrorKind kind;
    std::string text;
  };
  const std::string malformed =
      "Error opening FST: An unknown error occurred. This usually means you're trying\n"
      "to read data that isn't actually an encoded FST.";
  // The short files stop at different checks: 3 bytes cannot hold a type word, while 15 bytes can
  // but leave only 11 for a trailer of 12. The transducer of 8 + 12 = 20 bytes comes with a valid
  // trailer and store, so that opening gets as far as the transducer.
  const Case cases[] = {
      {"type word 2", with_tail(4, le(2, 4)), kx::IoErrorKind::Other,
       "Unsupported dictionary type, compiled kestrix with Fst, but got SSTable"},
      {"type word 0", with_tail(4, le(0, 4)), kx::IoErrorKind::Other,
       "Unsupported dictionary type, found 0"},
      {"type word 3", with_tail(4, le(3, 4)), kx::IoErrorKind::Other,
       "Unsupported dictionary type, found 3"},
      {"format version 2", with_tail(8, cat({le(2, 4), le(1, 4)})), kx::IoErrorKind::Other,
       "Unsupported fst version, expected 1, found 2"},
      {"shorter than the type word", Bytes{1, 0, 0}, kx::IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"shorter than the trailer", cat({Bytes(11, 0), le(1, 4)}), kx::IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"store longer than the dictionary", with_tail(16, cat({le(1000, 8), le(1, 4), le(1, 4)})),
       kx::IoErrorKind::InvalidData,
       "term info store length 1000 exceeds the " + std::to_string(good.size() - 16) +
           " bytes of the dictionary"},
      {"transducer version 3", bad_fst_version, kx::IoErrorKind::InvalidData,
       "Fst data is corrupted: Fst(Error opening FST: expected API version 2, got API version "
       "3.\nThe data is either not a transducer or was written by another version\nof the "
       "transducer library. Either read it with the library version that\nwrote it, or build "
       "the transducer again from its keys.)"},
      {"transducer root 0", bad_fst_root, kx::IoErrorKind::InvalidData,
       "Fst data is corrupted: Fst(" + malformed + ")"},
      {"transducer too short",
       cat({le(2, 8), Bytes(12, 0), Bytes(16, 0), le(16, 8), le(1, 4), le(1, 4)}),
       kx::IoErrorKind::InvalidData, "Fst data is corrupted: Fst(" + malformed + ")"},
      {"key count differs from the store", more_keys, kx::IoErrorKind::InvalidData,
       "the transducer holds 4 terms but the term info store 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dict = open(c.bytes);
    ASSERT_THAT(dict, IsErrWithText(c.text));
    EXPECT_EQ(dict.error().kind(), c.kind);
  }
  // The unchanged file opens, so the refusals above come from the changes made to it.
  EXPECT_THAT(open(good), IsOk());
}

// An ordinal is the rank of a key in the dictionary, so it counts up along with the sorted
// entries. Looking a key up and reading the term info by its ordinal must agree.
TEST(TermDictionaryTest, LooksTermsUpByKeyAndOrdinal) {
  const Entries entries = testutil::entries_of({"a", "b", "c"});
  TermDictionary dict = testutil::open_dict(testutil::build_dict(entries));
  EXPECT_EQ(dict.num_terms(), 3u);
  TermOrdinal ord = 0;
  for (const auto& [key, info] : entries) {
    EXPECT_THAT(dict.term_ord(key), IsOkAndEq(std::optional<TermOrdinal>(ord)));
    EXPECT_THAT(dict.get(key), IsOkAndEq(std::optional<TermInfo>(info)));
    EXPECT_THAT(dict.term_info_from_ord(ord), IsOkAndEq(info));
    ++ord;
  }
  // Misses of different kinds: the empty key, a key that runs on past an existing one, keys
  // sorting before and after all others, and the highest byte value.
  for (const char* absent : {"", "aa", "B", "d", "\xff"}) {
    EXPECT_THAT(dict.term_ord(absent), IsOkAndEq(NONE));
    EXPECT_THAT(dict.get(absent), IsOkAndEq(std::optional<TermInfo>()));
  }
  EXPECT_THAT(dict.term_info_from_ord(3),
              IsErrWithText("term ordinal 3 is out of range: the term info store holds 3 terms"));
}

// A duplicate or out-of-order key is refused without ending the build: the builder goes on with
// the next good key as if the refused one had not been given.
TEST(TermDictionaryTest, RefusedKeysTakeNoOrdinal) {
  Bytes out;
  auto builder =
      TermDictionaryBuilder<kestrix_common::VecWriter>::create(kestrix_common::VecWriter(out));
  ASSERT_THAT(builder, IsOk());
  const TermInfo b_info{1, {0, 5}, {0, 0}};
  // Starts at 5, where the postings of "b" end, because the refused keys in between bring no term
  // info.
  const TermInfo c_info{2, {5, 9}, {0, 0}};
  ASSERT_THAT(builder->insert_key("b"), IsOk());
  ASSERT_THAT(builder->insert_value(b_info), IsOk());

  auto duplicate = builder->insert_key("b");
  EXPECT_THAT(duplicate, IsErrWithText("Error inserting duplicate key: b."));
  EXPECT_EQ(duplicate.error().kind(), kx::IoErrorKind::Other);
  auto below = builder->insert_key("a");
  EXPECT_THAT(below, IsErrWithText("Error inserting out-of-order key: a. (Previous key was b.) "
                                   "Keys must be\ninserted in lexicographic order."));
  EXPECT_EQ(below.error().kind(), kx::IoErrorKind::Other);
  // Still only "b", so "c" gets ordinal 1 below.
  EXPECT_EQ(builder->num_terms(), 1u);

  ASSERT_THAT(builder->insert_key("c"), IsOk());
  ASSERT_THAT(builder->insert_value(c_info), IsOk());
  ASSERT_THAT(std::move(builder).value().finish(), IsOk());
  TermDictionary dict = testutil::open_dict(out);
  EXPECT_THAT(dict.term_ord("c"), IsOkAndEq(std::optional<TermOrdinal>(1)));
  EXPECT_THAT(dict.get("c"), IsOkAndEq(std::optional<TermInfo>(c_info)));
  EXPECT_THAT(dict.term_ord("a"), IsOkAndEq(NONE));
}

// Keys and term infos must come in pairs, key first. A value without a key is refused at once,
// whereas a key left without its value shows up when the counts are compared at the end.
TEST(TermDictionaryTest, EveryKeyNeedsOneTermInfo) {
  Bytes out;
  using Builder = TermDictionaryBuilder<kestrix_common::VecWriter>;
  auto builder = Builder::create(kestrix_common::VecWriter(out));
  ASSERT_THAT(builder, IsOk());
  EXPECT_THAT(builder->insert_value(TermInfo{}),
              IsErrWithText("term info inserted before its key"));
  ASSERT_THAT(builder->insert_key("a"), IsOk());
  // The store's own refusals pass through.
  EXPECT_THAT(builder->insert_value(TermInfo{1, {3, 2}, {0, 0}}),
              IsErrWithText("term info ranges end before they start: TermInfo { doc_freq: 1, "
                            "postings_range: 3..2, positions_range: 0..0 }"));
  // The key "a" went in, but its only term info was refused, hence 1 key and 0 term infos.
  EXPECT_THAT(std::move(builder).value().finish(),
              IsErrWithText("every term needs its term info: 1 keys, 0 term infos"));
}

// A sink that takes `budget` bytes and then fails.
class FailingWriter final : public kestrix_common::Write {
 public:
  explicit FailingWriter(size_t budget) : budget_(budget) {}
  kx::IoResult<size_t> write(std::span<const uint8_t> buf) override {
    // A write that does not fit takes nothing and leaves the budget as it was; there are no
    // partial writes. With a budget of 16, a write of 16 bytes succeeds and the next byte fails.
    if (buf.size() > budget_)
      return kx::Err(kx::IoError(kx::IoErrorKind::StorageFull, "disk full"));
    budget_ -= buf.size();
    return buf.size();
  }
  kx::IoResult<void> flush() override { return {}; }

 private:
  size_t budget_;
};

// Failures of the sink must reach the caller with their text, whichever step hits them. The sink
// reports StorageFull, while the error of create carries the kind Other.
TEST(TermDictionaryTest, WriteFailuresAreOtherErrors) {
  // With no budget even the transducer's header fails, so the error comes from create and there is
  // no builder.
  FailingWriter none(0);
  auto at_create = TermDictionaryBuilder<kestrix_common::Write*>::create(&none);
  ASSERT_THAT(at_create, IsErrWithText("disk full"));
  EXPECT_EQ(at_create.error().kind(), kx::IoErrorKind::Other);

  // The header goes through and the nodes fail when the transducer is
  // finished; or the whole transducer goes through and the store fails.
  const Bytes built = testutil::build_dict(testutil::entries_of({"alpha", "beta", "gamma"}));
  const size_t fst_len = transducer_len(built);
  // 16 bytes are the transducer's two header words. fst_len is taken from a finished file with the
  // same three keys, so the budget ends exactly where the store begins.
  for (const size_t budget : {size_t{16}, fst_len}) {
    SCOPED_TRACE(budget);
    FailingWriter sink(budget);
    auto builder = TermDictionaryBuilder<kestrix_common::Write*>::create(&sink);
    ASSERT_THAT(builder, IsOk());
    // Inserting must succeed under both budgets; the error may appear only in finish.
    for (const char* key : {"alpha", "beta", "gamma"}) {
      ASSERT_THAT(builder->insert_key(key), IsOk());
      // Empty ranges at 0 are contiguous, so the same term info can be given for all three keys.
      ASSERT_THAT(builder->insert_value(TermInfo{1, {0, 0}, {0, 0}}), IsOk());
    }
    EXPECT_THAT(std::move(builder).value().finish(), IsErrWithText("disk full"));
  }
}

// The lower bound is inclusive and the upper one exclusive, so "b" and "ba" are delivered with
// their ordinals 1 and 2 in the whole dictionary, not counted from the start of the range.
TEST(TermDictionaryTest, RangeBetweenTwoBounds) {
  const Entries entries = testutil::entries_of({"a", "b", "ba", "c"});
  TermDictionary dict = testutil::open_dict(testutil::build_dict(entries));
  auto stream = dict.range().ge("b").lt("c").into_stream();
  ASSERT_THAT(stream, IsOk());
  EXPECT_EQ(testutil::collect(stream.value()),
            (std::vector<Item>{{bytes_of("b"), 1, entries.at(bytes_of("b"))},
                               {bytes_of("ba"), 2, entries.at(bytes_of("ba"))}}));
}

// Compares streams with a plain filter over the entries for all pairs of bounds. The keys are
// prefixes of one another, and the bounds are partly keys and partly not, such as "aa" or "abz",
// so a stream must also start and stop between keys.
TEST(TermDictionaryTest, StreamsEveryBoundKind) {
  const Entries entries =
      testutil::entries_of({"", "a", "ab", "abc", "abd", "b", "ba", "bb", "c", "ca", "cab", "d"});
  TermDictionary dict = testutil::open_dict(testutil::build_dict(entries));
  const std::vector<std::string> bounds = {"",  "a",  "aa",  "ab", "abc", "abz",
                                           "b", "bz", "cab", "d",  "e",   "\xff"};
  enum Kind { None, Incl, Excl };
  for (const Kind lo_kind : {None, Incl, Excl}) {
    for (const Kind hi_kind : {None, Incl, Excl}) {
      for (const std::string& lo : bounds) {
        for (const std::string& hi : bounds) {
          // Without a bound its text is not used, so only the empty one is kept and the case runs
          // once. Each side then has 1 + 12 + 12 choices, 625 combinations in all. Those with the
          // lower bound above the upper one expect an empty stream.
          if ((lo_kind == None && !lo.empty()) || (hi_kind == None && !hi.empty())) continue;
          SCOPED_TRACE("lo " + std::to_string(lo_kind) + " " + lo + ", hi " +
                       std::to_string(hi_kind) + " " + hi);
          auto builder = dict.range();
          if (lo_kind == Incl) builder.ge(lo);
          if (lo_kind == Excl) builder.gt(lo);
          if (hi_kind == Incl) builder.le(hi);
          if (hi_kind == Excl) builder.lt(hi);
          // Compared as unsigned bytes, in the order of the dictionary: 0xFF sorts after all the
          // letters, and a prefix before its extensions.
          const Bytes l = bytes_of(lo), h = bytes_of(hi);
          const auto expected = testutil::reference_items(entries, [&](const Bytes& k) {
            return (lo_kind == None || (lo_kind == Incl ? k >= l : k > l)) &&
                   (hi_kind == None || (hi_kind == Incl ? k <= h : k < h));
          });
          EXPECT_EQ(testutil::collect(builder.into_stream().value()), expected);
        }
      }
    }
  }
  // A later bound replaces the earlier one on the same side.
  EXPECT_EQ(testutil::collect(dict.range().ge("a").gt("c").lt("a").le("d").into_stream().value()),
            testutil::reference_items(
                entries, [](const Bytes& k) { return k > bytes_of("c") && k <= bytes_of("d"); }));
}

// An automaton must let through exactly the keys that a direct test of each key accepts, alone and
// together with bounds.
TEST(TermDictionaryTest, StreamsWhatAnAutomatonAccepts) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  Entries entries;
  for (int i = 0; i < 3000; ++i) {
    std::string key;
    const size_t len = rng() % 8;
    for (size_t j = 0; j < len; ++j) key.push_back(static_cast<char>('a' + rng() % 5));
    // Only creates the entry; the term infos are filled in below, once all keys are known. A key
    // drawn twice stays one entry, so fewer than 3000 remain.
    entries[bytes_of(key)];
  }
  testutil::fill_term_infos(entries, rng);
  TermDictionary dict = testutil::open_dict(testutil::build_dict(entries));

  // Takes each letter of the needle at its first chance, which is enough to decide whether it is a
  // subsequence: "abc" is found in "aabdc", not in "acb". The empty needle is found in any key.
  auto contains_subsequence = [](const Bytes& key, std::string_view needle) {
    size_t i = 0;
    for (const uint8_t b : key) {
      if (i < needle.size() && b == static_cast<uint8_t>(needle[i])) ++i;
    }
    return i == needle.size();
  };
  // The empty needle accepts all keys. The nine letters of the last one are more than the longest
  // key of seven, so it accepts none.
  for (const std::string needle : {"", "abc", "eee", "ba", "aaaaaaaaa"}) {
    SCOPED_TRACE(needle);
    EXPECT_EQ(
        testutil::collect(dict.search(kestrix_fst::Subsequence(needle)).into_stream().value()),
        testutil::reference_items(entries,
                                  [&](const Bytes& k) { return contains_subsequence(k, needle); }));
    // With bounds as well.
    EXPECT_EQ(
        testutil::collect(
            dict.search(kestrix_fst::Subsequence(needle)).gt("b").le("d").into_stream().value()),
        testutil::reference_items(entries, [&](const Bytes& k) {
          return k > bytes_of("b") && k <= bytes_of("d") && contains_subsequence(k, needle);
        }));
  }
  // The position must stay below the number of distinct keys drawn above.
  const Bytes some_key = std::next(entries.begin(), 1234)->first;
  EXPECT_EQ(testutil::collect(dict.search(kestrix_fst::Str(some_key)).into_stream().value()),
            testutil::reference_items(entries, [&](const Bytes& k) { return k == some_key; }));
  EXPECT_TRUE(
      testutil::collect(dict.search(kestrix_fst::Str("abcdefghi")).into_stream().value()).empty());
}

// Flips one byte at a time over the whole file. A damaged dictionary may refuse to open, fail a
// lookup or miss a key, but a postings range it does return must not end before it starts, and its
// streams must end.
TEST(TermDictionaryTest, AnySingleByteDamageIsSafe) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  Entries entries;
  while (entries.size() < 300) {
    std::string key;
    const size_t len = 1 + rng() % 5;
    for (size_t j = 0; j < len; ++j) key.push_back(static_cast<char>('a' + rng() % 6));
    entries[bytes_of(key)];
  }
  testutil::fill_term_infos(entries, rng, 24);
  const Bytes good = testutil::build_dict(entries);
  size_t opened = 0, failed_streams = 0;
  for (const Bytes& bad : kx::testkit::all_single_byte_flips(good)) {
    auto dict = open(bad);
    if (dict.is_err()) continue;
    ++opened;
    for (const auto& entry : entries) {
      auto info = dict->get(entry.first);
      // Errors and absent keys are allowed here, since the flipped byte may lie on the path of the
      // key.
      if (info.is_ok() && info->has_value()) {
        EXPECT_LE((*info)->postings_range.start, (*info)->postings_range.end);
      }
    }
    auto stream = dict->stream();
    if (stream.is_err()) {
      ++failed_streams;
      continue;
    }
    size_t n = 0;
    while (stream->advance()) ++n;
    // A damaged transducer can lead along more paths than it has keys; this bounds how many items
    // a stream may give.
    EXPECT_LE(n, dict->num_terms() * 2 + 1);
    if (stream->status().is_err()) ++failed_streams;
  }
  // Without these two checks the test would also pass if no damaged file opened or no stream
  // failed.
  EXPECT_GT(opened, 0u);
  EXPECT_GT(failed_streams, 0u);
}

// Lookups side by side must give each dictionary what its own lookup gives:
// found, absent (a prefix of a key, a key past one, the empty key, a
// dictionary without terms) and, next to intact dictionaries, the errors
// of damaged ones; also in one batch of keys of every length, each key in
// every dictionary, where walks end at different depths.
TEST(TermDictionaryTest, LookupsInEachEqualLookupsAlone) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  const auto random_entries = [&rng](size_t n) {
    Entries entries;
    while (entries.size() < n) {
      std::string key;
      for (size_t j = 0, len = 1 + rng() % 5; j < len; ++j) {
        key.push_back(static_cast<char>('a' + rng() % 6));
      }
      entries[bytes_of(key)];
    }
    testutil::fill_term_infos(entries, rng, 24);
    return entries;
  };
  const Entries big = random_entries(300);
  const Entries small = random_entries(40);
  // Dictionaries of 300, 40, 0 and 1 terms, so that walks of the same key end at different points,
  // in the empty one right at the start.
  const std::vector<Bytes> files = {testutil::build_dict(big), testutil::build_dict(small),
                                    testutil::build_dict({}),
                                    testutil::build_dict(random_entries(1))};
  // The drawn keys have 1 to 5 letters from a to f. These add the empty key, keys longer than any
  // drawn one and a letter that does not occur.
  std::vector<std::string> keys = {"", "a", "ab", "abcdef", "ffffff", "zz"};
  for (const Entries* entries : {&big, &small}) {
    for (const auto& entry : *entries) keys.emplace_back(entry.first.begin(), entry.first.end());
  }
  // Checks get_each on one large batch and get_in_each key by key against the lookup alone, values
  // and errors alike. The batch points into keys and dicts, so neither may change meanwhile. A
  // failing ASSERT leaves only this lambda, and the test goes on after it.
  const auto expect_same = [&keys](const std::vector<const TermDictionary*>& dicts) {
    std::vector<KeyLookup> batch;
    for (const std::string& key : keys) {
      for (const TermDictionary* dict : dicts)
        batch.push_back({dict, kestrix_common::as_bytes(key)});
    }
    const auto batched = get_each(batch);
    ASSERT_EQ(batched.size(), batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      const std::string key(batch[i].key.begin(), batch[i].key.end());
      const kx::IoResult<std::optional<TermInfo>> alone = batch[i].dictionary->get(key);
      ASSERT_EQ(batched[i].is_ok(), alone.is_ok()) << key << " at " << i;
      if (alone.is_ok()) {
        ASSERT_EQ(batched[i].value(), alone.value()) << key << " at " << i;
      } else {
        ASSERT_EQ(batched[i].error(), alone.error()) << key << " at " << i;
      }
    }
    for (const std::string& key : keys) {
      const auto results = get_in_each(dicts, kestrix_common::as_bytes(key));
      ASSERT_EQ(results.size(), dicts.size());
      for (size_t d = 0; d < dicts.size(); ++d) {
        const kx::IoResult<std::optional<TermInfo>> alone = dicts[d]->get(key);
        ASSERT_EQ(results[d].is_ok(), alone.is_ok()) << key << " in " << d;
        if (alone.is_ok()) {
          ASSERT_EQ(results[d].value(), alone.value()) << key << " in " << d;
        } else {
          ASSERT_EQ(results[d].error(), alone.error()) << key << " in " << d;
        }
      }
    }
  };
  std::vector<TermDictionary> intact;
  for (const Bytes& file : files) intact.push_back(testutil::open_dict(file));
  std::vector<const TermDictionary*> all;
  // The pointers are taken once intact is complete; growing the vector later would move the
  // dictionaries and leave the pointers dangling.
  for (const TermDictionary& dict : intact) all.push_back(&dict);
  expect_same(all);
  // Without dictionaries the batch is empty, and both functions must return empty results.
  expect_same({});
  size_t damaged = 0;
  for (const Bytes& bad : kx::testkit::all_single_byte_flips(files[1])) {
    auto dict = open(bad);
    if (dict.is_err()) continue;
    bool fails = false;
    for (const std::string& key : keys) fails = fails || dict->get(key).is_err();
    damaged += fails ? 1 : 0;
    // The damaged copy of the small dictionary stands between two intact ones, so an error that
    // spills over to its neighbours, or shifts the results, is noticed.
    expect_same({&intact[0], &dict.value(), &intact[3]});
  }
  // At least one damaged file must open and then fail a lookup, or the comparison of errors was
  // never put to use.
  EXPECT_GT(damaged, 0u);
}

// A stream reads term infos block by block; it must give what a lookup by
// ordinal gives, across block boundaries and when an automaton skips terms.
TEST(TermDictionaryTest, StreamsReadTheDecodedTransducerAsTheyWalkItsBytes) {
  // Terms across several term info blocks; each stream without bounds
  // first walks the transducer's bytes, then, once decoded, its records.
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  Entries entries;
  // 2000 keys fill eight term info blocks, the last one in part: 7 * 256 = 1792.
  while (entries.size() < 2000) {
    std::string key;
    for (size_t j = 0, len = 1 + rng() % 12; j < len; ++j) {
      key.push_back(static_cast<char>('a' + rng() % 6));
    }
    entries[bytes_of(key)];
  }
  testutil::fill_term_infos(entries, rng, 20);
  const TermDictionary dict = testutil::open_dict(testutil::build_dict(entries));
  std::vector<std::shared_ptr<const kestrix_fst::regex::Regex>> regexes;
  for (const char* pattern : {".*ab", "[a-c]*f.*", ".*(ae|be)"}) {
    auto regex = kestrix_fst::regex::Regex::create(pattern, 10u << 20);
    ASSERT_THAT(regex, IsOk());
    regexes.push_back(std::make_shared<const kestrix_fst::regex::Regex>(std::move(regex).value()));
  }
  // Runs the same five streams on each call: all terms, the three patterns and a subsequence. The
  // order is fixed, since the results are compared by position.
  const auto streams = [&] {
    std::vector<std::vector<Item>> out{testutil::collect(dict.stream().value())};
    for (const auto& regex : regexes) {
      out.push_back(testutil::collect(
          dict.search(kestrix_fst::SharedAutomaton<kestrix_fst::regex::Regex>(regex))
              .into_stream()
              .value()));
    }
    out.push_back(
        testutil::collect(dict.search(kestrix_fst::Subsequence("fab")).into_stream().value()));
    return out;
  };
  // The first round is checked against the entries for the full stream and the first pattern. The
  // other streams are only compared between the rounds.
  const std::vector<std::vector<Item>> walked = streams();
  EXPECT_EQ(walked[0], testutil::reference_items(entries, [](const Bytes&) { return true; }));
  EXPECT_EQ(walked[1], testutil::reference_items(entries, [&](const Bytes& k) {
              return regexes[0]->matches(std::string(k.begin(), k.end()));
            }));
  // The streams of the first round must have led to the decoded form; otherwise the second round
  // would walk the bytes again and prove nothing new.
  ASSERT_NE(dict.fst().decoded(), nullptr);
  EXPECT_EQ(streams(), walked);
}

TEST(TermDictionaryTest, StreamedTermInfosEqualLookupsByOrdinal) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  // One term below, at and above a full block, and 770 terms, which take four blocks with only two
  // terms in the last.
  for (const size_t n : {255u, 256u, 257u, 770u}) {
    SCOPED_TRACE(n);
    Entries entries;
    while (entries.size() < n) {
      std::string key;
      for (size_t j = 0, len = 1 + rng() % 6; j < len; ++j) {
        key.push_back(static_cast<char>('a' + rng() % 5));
      }
      entries[bytes_of(key)];
    }
    testutil::fill_term_infos(entries, rng, 20);
    const TermDictionary dict = testutil::open_dict(testutil::build_dict(entries));
    // Takes the ordinal that came with each item, so gaps left by bounds or an automaton do not
    // matter.
    const auto by_ordinal = [&](const std::vector<Item>& items) {
      for (const auto& [key, ord, info] : items) {
        ASSERT_THAT(dict.term_info_from_ord(ord), IsOkAndEq(info)) << ord;
      }
    };
    const std::vector<Item> all = testutil::collect(dict.stream().value());
    ASSERT_EQ(all.size(), n);
    by_ordinal(all);
    // Starts at the first key from "c" on, which need not be the first term of a block.
    by_ordinal(testutil::collect(dict.range().ge("c").into_stream().value()));
    const std::vector<Item> some =
        testutil::collect(dict.search(kestrix_fst::Subsequence("dd")).into_stream().value());
    // An empty result would make the comparison below pass without comparing anything.
    EXPECT_GT(some.size(), 0u);
    by_ordinal(some);
  }
}

// Ordinals of a term stream come from the transducer; a damaged one can
// give more keys than terms or ordinals that do not increase.
const char* const FST_CORRUPTED =
    "Fst data is corrupted: Fst(Error opening FST: An unknown error occurred. This usually means "
    "you're trying\nto read data that isn't actually an encoded FST.)";

// In this transducer both branches of a node lead to the same child, so n levels give 2^n keys
// whatever count the file claims. The claimed count and the store are made to agree, so opening
// succeeds and the streams have to notice.
TEST(TermDictionaryTest, StreamsOverSharedChildrenStopWithAnError) {
  // Three levels: 8 keys with ranks 0..7. With 8 terms they stream whole.
  const TermDictionary honest =
      testutil::open_dict(testutil::dict_of_fst(testutil::shared_children_fst(3, 8), 8));
  std::vector<TermOrdinal> ords;
  auto all = honest.stream().value();
  while (all.advance()) ords.push_back(all.term_ord());
  // advance returns false both at the end and on an error; only the status tells them apart.
  EXPECT_THAT(all.status(), IsOk());
  EXPECT_EQ(ords, (std::vector<TermOrdinal>{0, 1, 2, 3, 4, 5, 6, 7}));

  // With 5 terms (and keys claimed) the transducer stops at the sixth key.
  const TermDictionary five =
      testutil::open_dict(testutil::dict_of_fst(testutil::shared_children_fst(3, 5), 5));
  auto stream = five.stream().value();
  size_t n = 0;
  while (stream.advance()) ++n;
  // The five terms that have term infos are delivered before the error, so a reader must look at
  // the status before it relies on the items.
  EXPECT_EQ(n, 5u);
  EXPECT_THAT(stream.status(), IsErrWithText(FST_CORRUPTED));
  // From "b" on, ordinals start at 4: the fifth is out of range.
  auto from_b = five.range().ge("b").into_stream().value();
  n = 0;
  while (from_b.advance()) ++n;
  // Ordinal 4 is the last valid one of 5 terms and is delivered; the next key has ordinal 5 and
  // ends the stream.
  EXPECT_EQ(n, 1u);
  EXPECT_THAT(from_b.status(),
              IsErrWithText("Fst data is corrupted: term ordinal 5 follows 4 in a dictionary of 5 "
                            "terms"));
}

// Both ordinals are within the range of the store, so only their order shows the damage. A single
// lookup does not compare ordinals and still answers, but a stream must stop.
TEST(TermDictionaryTest, AForgedOrdinalOrderStopsTheStream) {
  // One level whose 'a' carries output 1 and 'b' output 0: "a" -> 1, "b" -> 0.
  Bytes fst = testutil::shared_children_fst(1, 2);
  // The node begins right after the 16-byte header of the transducer.
  const size_t node = 16;  // outputs: 'b' first, then 'a'
  std::swap(fst[node], fst[node + 1]);
  const TermDictionary dict = testutil::open_dict(testutil::dict_of_fst(fst, 2));
  ASSERT_THAT(dict.term_ord("a"), IsOkAndEq(std::optional<TermOrdinal>(1)));
  auto stream = dict.stream().value();
  // "a" comes first with ordinal 1 and is delivered; "b" follows with 0, which is not above 1.
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(stream.term_ord(), 1u);
  EXPECT_FALSE(stream.advance());
  EXPECT_THAT(stream.status(),
              IsErrWithText("Fst data is corrupted: term ordinal 0 follows 1 in a dictionary of 2 "
                            "terms"));

  // A merge must pass the error of a stream on instead of treating it as the end of that stream.
  std::vector<TermStreamer<>> streams;
  streams.push_back(dict.stream().value());
  TermMerger merger(std::move(streams));
  EXPECT_TRUE(merger.advance());
  EXPECT_FALSE(merger.advance());
  EXPECT_THAT(merger.status(), IsErr());
}

// Walking all paths would never finish in practice, so each kind of stream must stop by itself: at
// the number of terms, at an ordinal out of range or when an automaton finds no match.
TEST(TermDictionaryTest, SharedChildrenEndEveryStreamQuickly) {
  // 2^40 paths in about 600 bytes of nodes, after 1.4 MB of padding, with a
  // valid store of 250,000 terms and a matching key count.
  const Bytes bytes =
      testutil::dict_of_fst(testutil::shared_children_fst(40, 250'000, 1'400'000), 250'000);
  const TermDictionary dict = testutil::open_dict(bytes);
  ASSERT_EQ(dict.num_terms(), 250'000u);

  auto all = dict.stream().value();
  size_t n = 0;
  while (all.advance()) ++n;
  // As many keys as the dictionary claims are delivered, and the key after them is the error.
  EXPECT_EQ(n, 250'000u);
  EXPECT_THAT(all.status(), IsErrWithText(FST_CORRUPTED));

  // Every key from "ab" on has an ordinal of 2^38 or more.
  auto range = dict.range().ge("ab").lt("ba").into_stream().value();
  // In the first key of the range, the 'b' at the second of 40 levels skips the 2^(40 - 2) =
  // 274877906944 paths below its sibling 'a'. That is already far above 250,000, so nothing is
  // delivered.
  EXPECT_FALSE(range.advance());
  EXPECT_THAT(range.status(),
              IsErrWithText("Fst data is corrupted: term ordinal 274877906944 in a dictionary of "
                            "250000 terms"));

  // The keys consist of 'a' and 'b' only, so this pattern matches none of them although it can go
  // on after each letter. The stream has nothing to deliver and must still give up with an error
  // instead of trying all paths.
  auto regex = kestrix_fst::regex::Regex::create("[ab]*c", 10u << 20);
  ASSERT_THAT(regex, IsOk());
  auto search = dict.search(*regex).into_stream().value();
  EXPECT_FALSE(search.advance());
  EXPECT_THAT(search.status(), IsErrWithText(FST_CORRUPTED));

  // The same limit must hold through a merge: it delivers the 250,000 terms and then reports the
  // error of its stream.
  std::vector<TermStreamer<>> streams;
  streams.push_back(dict.stream().value());
  TermMerger merger(std::move(streams));
  n = 0;
  while (merger.advance()) ++n;
  EXPECT_EQ(n, 250'000u);
  EXPECT_THAT(merger.status(), IsErrWithText(FST_CORRUPTED));
}

}  // namespace
}  // namespace kestrix::termdict
