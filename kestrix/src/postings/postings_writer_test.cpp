// The posting recorders' arena bytes and their replay, the gap rule of
// index_text, dropped tokens, and the order in which the flush sorts terms.
#include "kestrix/postings/postings_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "kestrix/postings/recorder.h"
#include "kestrix/schema/schema.h"
#include "kestrix/tokenizer/tokenized_string.h"
#include "kestrix_common/bytes.h"
#include "kx/log.h"
#include "kx/testkit/seed.h"

namespace kestrix::postings {
namespace {

using Bytes = std::vector<uint8_t>;
using kestrix_stacker::MemoryArena;

// One replayed document. The deltas are gaps between positions, the first counted from 0, so
// positions 0 and 4 read {0, 4}. A recorder without frequencies replays tf 0 and no deltas.
struct Written {
  DocId doc;
  uint32_t tf;
  std::vector<uint32_t> deltas;
  bool operator==(const Written&) const = default;
};

// Records the replay of a recorder.
struct RecordingSink {
  std::vector<Written> docs;
  void write_doc(DocId doc, uint32_t tf, std::span<const uint32_t> deltas) {
    docs.push_back({doc, tf, {deltas.begin(), deltas.end()}});
  }
};

// Feeds the occurrences through record_occurrence, handing each returned recorder to the next
// call; the first call gets an empty optional, which starts the list. The list must not be empty,
// since the result is dereferenced at the end.
template <class R>
R record(const std::vector<std::pair<DocId, uint32_t>>& occurrences, MemoryArena& arena) {
  std::optional<R> recorder;
  for (const auto& [doc, position] : occurrences) {
    recorder = record_occurrence<R>(recorder, doc, position, arena);
  }
  return *recorder;
}

// The recorder's list as it lies in the arena, without what the recorder still holds in its own
// fields.
template <class R>
Bytes list_bytes(const R& recorder, const MemoryArena& arena) {
  Bytes out;
  recorder.stack.read_to_end(arena, out);
  return out;
}

template <class R>
std::vector<Written> replay(const R& recorder, const MemoryArena& arena) {
  RecordingSink sink;
  SerializeBuffers buffers;
  recorder.serialize(arena, sink, buffers);
  return sink.docs;
}

// The docs 0, 5, 6 become the deltas 0, 5, 1. Each fits one VInt byte, whose high bit marks the
// last byte: 0x80, 0x85, 0x81. The second occurrence in doc 5 adds nothing.
TEST(RecorderTest, DocIdsAreDeltas) {
  MemoryArena arena;
  const auto r = record<DocIdRecorder>({{0, 0}, {5, 3}, {5, 4}, {6, 0}}, arena);
  EXPECT_EQ(list_bytes(r, arena), (Bytes{0x80, 0x85, 0x81}));
  EXPECT_EQ(r.last_doc(), 6u);
  EXPECT_THAT(replay(r, arena),
              testing::ElementsAre(Written{0, 0, {}}, Written{5, 0, {}}, Written{6, 0, {}}));
}

// Doc 3 is written as 0x83, and its frequency 2 follows as 0x82 once doc 7 begins with the delta
// 4, 0x84. The frequency of doc 7 is not in the list, so the replay has to take it from
// current_tf.
TEST(RecorderTest, TheLastFrequencyStaysInTheRecorder) {
  MemoryArena arena;
  const auto r = record<TermFrequencyRecorder>({{3, 0}, {3, 1}, {7, 0}}, arena);
  EXPECT_EQ(list_bytes(r, arena), (Bytes{0x83, 0x82, 0x84}));
  EXPECT_EQ(r.current_tf, 1u);
  EXPECT_EQ(r.doc_count(), 2u);
  EXPECT_THAT(replay(r, arena), testing::ElementsAre(Written{3, 2, {}}, Written{7, 1, {}}));
}

// Doc 2 gives 0x82, then positions 0 and 4 as 0x81 and 0x85, then the end mark 0x80. Adding one
// keeps position 0 apart from that mark. Doc 9 follows as the delta 7 and position 1 as 0x82; the
// last document has no end mark, so the replay must also stop at the end of the list.
TEST(RecorderTest, PositionsArePlusOneWithEndMarks) {
  MemoryArena arena;
  const auto r = record<TfAndPositionRecorder>({{2, 0}, {2, 4}, {9, 1}}, arena);
  EXPECT_EQ(list_bytes(r, arena), (Bytes{0x82, 0x81, 0x85, 0x80, 0x87, 0x82}));
  EXPECT_EQ(r.doc_count(), 2u);
  EXPECT_THAT(replay(r, arena), testing::ElementsAre(Written{2, 2, {0, 4}}, Written{9, 1, {1}}));
}

// UINT32_MAX plus one would wrap to 0, the end mark, and split the document. It is held at
// UINT32_MAX instead and reads back as UINT32_MAX - 1. The next delta wraps modulo 2^32: 3 -
// (UINT32_MAX - 1) is 5.
TEST(RecorderTest, TheLargestPositionIsNoEndMark) {
  MemoryArena arena;
  const auto r = record<TfAndPositionRecorder>({{5, UINT32_MAX}, {5, 3}, {9, 1}}, arena);
  EXPECT_EQ(r.doc_count(), 2u);
  EXPECT_THAT(replay(r, arena),
              testing::ElementsAre(Written{5, 2, {UINT32_MAX - 1, 5}}, Written{9, 1, {1}}));
}

TEST(RecorderTest, BrokenArenaBytesStopTheProgram) {
  MemoryArena arena;
  DocIdRecorder r;
  // Neither byte has the high bit that ends a VInt, so the list runs out inside a number.
  const uint8_t no_end[] = {0x01, 0x01};
  kestrix_stacker::ExpUnrolledLinkedListWriter(r.stack, arena).extend_from_slice(no_end);
  EXPECT_DEATH(replay(r, arena), "Corrupted data. Invalid VInt 32");
}

// A stream over given tokens.
tokenizer::PreTokenizedStream tokens(std::vector<std::pair<std::string, uint64_t>> texts) {
  tokenizer::PreTokenizedString s;
  for (auto& [text, position] : texts) {
    s.tokens.push_back(kestrix_tokenizer_api::Token{0, 0, position, std::move(text), 1});
  }
  return tokenizer::PreTokenizedStream(std::move(s));
}

// The positions recorded for each term text of field 0, by replaying the
// recorders.
std::map<std::string, std::vector<Written>> recorded(const IndexingContext& ctx) {
  std::map<std::string, std::vector<Written>> out;
  for (const auto& [key, addr] : ctx.term_table.iter()) {
    const auto r = ctx.term_table.arena().copy_out<TfAndPositionRecorder>(addr);
    // The first 5 key bytes are the field number and the type code; the token text starts after
    // them.
    out[std::string(key.begin() + 5, key.end())] = replay(r, ctx.postings_arena);
  }
  return out;
}

// The first value takes positions 0 to 2 and ends at 3; the gap of one puts "d" at 4. The tracker
// carries this from call to call, so the values of one document must share it.
TEST(IndexTextTest, ValuesOfOneFieldLeaveAGapBetweenThem) {
  SpecializedPostingsWriter<TfAndPositionRecorder> writer;
  IndexingContext ctx(1024);
  schema::Term term = schema::Term::with_type_and_field(schema::Type::Str, schema::Field(0));
  PositionTracker tracker;
  auto first = tokens({{"a", 0}, {"b", 1}, {"c", 2}});
  writer.index_text(0, first, term, ctx, tracker);
  auto second = tokens({{"d", 0}});
  writer.index_text(0, second, term, ctx, tracker);
  auto empty = tokens({});
  writer.index_text(0, empty, term, ctx, tracker);
  EXPECT_EQ(tracker.next_position, 7u);  // 6 after "d", and one more for the empty value
  EXPECT_EQ(tracker.token_count, 4u);
  // index_text leaves the term with its header and no value, ready for the next call.
  EXPECT_EQ(term.len_bytes(), 0u);
  EXPECT_EQ(writer.total_num_tokens(), 4u);
  const auto terms = recorded(ctx);
  EXPECT_THAT(terms.at("c"), testing::ElementsAre(Written{0, 1, {2}}));
  EXPECT_THAT(terms.at("d"), testing::ElementsAre(Written{0, 1, {4}}));
}

// The limit is inclusive: a token of 65530 bytes is indexed, while one byte more makes no term and
// counts in neither total.
TEST(IndexTextTest, TokensAboveMaxTokenLenAreDroppedWithAWarning) {
  std::vector<std::string> warnings;
  kx::log::Sink previous =
      kx::log::set_sink([&](kx::log::Level, std::string_view target, std::string_view message) {
        warnings.push_back(std::string(target) + ": " + std::string(message));
      });
  SpecializedPostingsWriter<TfAndPositionRecorder> writer;
  IndexingContext ctx(1024);
  schema::Term term = schema::Term::with_type_and_field(schema::Type::Str, schema::Field(0));
  PositionTracker tracker;
  auto stream = tokens({{std::string(MAX_TOKEN_LEN, 'x'), 0}, {std::string(65531, 'y'), 1}});
  writer.index_text(0, stream, term, ctx, tracker);
  // The sink refers to the local list of warnings, so the previous one goes back before the test
  // ends.
  kx::log::set_sink(std::move(previous));
  EXPECT_EQ(tracker.token_count, 1u);
  EXPECT_EQ(writer.total_num_tokens(), 1u);
  EXPECT_EQ(ctx.term_table.len(), 1u);
  EXPECT_THAT(warnings, testing::ElementsAre(
                            "kestrix::postings::postings_writer: A token exceeding MAX_TOKEN_LEN "
                            "(65531>65530) was dropped. Search for MAX_TOKEN_LEN in the "
                            "documentation for more information."));
}

TEST(IndexTextTest, RecordsWhatSubscribingEachTokenRecords) {
  // A text of many tokens over a few words (repeats closer together than
  // the tokens held back and farther), some long, in several documents,
  // into a table that grows while the text is read.
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  const std::vector<std::string> words = {"a", "b", "cc", std::string(70, 'l'), "ddd", "e"};
  SpecializedPostingsWriter<TfAndPositionRecorder> writer;
  // The reference: it subscribes the tokens one at a time, into a context of the same starting
  // size, so that even the memory use can be compared at the end.
  SpecializedPostingsWriter<TfAndPositionRecorder> one_by_one;
  IndexingContext ctx(4);
  IndexingContext expected_ctx(4);
  schema::Term term = schema::Term::with_type_and_field(schema::Type::Str, schema::Field(0));
  schema::Term expected_term = term;
  for (DocId doc = 0; doc < 20; ++doc) {
    std::vector<std::pair<std::string, uint64_t>> texts;
    // May be 0, so documents without tokens are covered too.
    const size_t n = rng() % 40;
    for (size_t i = 0; i < n; ++i) {
      std::string word = words[rng() % words.size()];
      // The suffix is unique because i stays below 40: token 7 of doc 3 gets 307, and no other
      // token can.
      if (rng() % 10 == 0) word += std::to_string(doc * 100 + i);  // a new term
      texts.emplace_back(std::move(word), i);
    }
    // A fresh tracker per document starts positions at 0 again, so they match the plain index i
    // given to the reference.
    PositionTracker tracker;
    auto stream = tokens(texts);
    writer.index_text(doc, stream, term, ctx, tracker);
    for (const auto& [text, position] : texts) {
      expected_term.truncate_value_bytes(0);
      expected_term.append_bytes(kestrix_common::as_bytes(text));
      one_by_one.subscribe(doc, static_cast<uint32_t>(position), expected_term, expected_ctx);
    }
    EXPECT_EQ(tracker.token_count, n);
  }
  EXPECT_EQ(writer.total_num_tokens(), one_by_one.total_num_tokens());
  EXPECT_EQ(ctx.term_table.len(), expected_ctx.term_table.len());
  // Shows that the table really grew from its 4 buckets; without growth the test would miss terms
  // moving during the read.
  EXPECT_GT(ctx.term_table.num_buckets(), 4u);
  EXPECT_EQ(recorded(ctx), recorded(expected_ctx));
  EXPECT_EQ(ctx.memory_usage(), expected_ctx.memory_usage());
}

TEST(FlushOrderTest, EntriesSortByFieldThenPathThenTermPart) {
  schema::SchemaBuilder b;
  ASSERT_TRUE(b.add_text_field("a", {.indexing = schema::TextFieldIndexing{}}).is_ok());
  ASSERT_TRUE(b.add_json_field("j", {.indexing = schema::TextFieldIndexing{}}).is_ok());
  const schema::Schema schema = std::move(b).build();
  IndexingContext ctx(16);
  // Paths met in the order "b", "a", "a\x01c": unordered ids 0, 1, 2.
  for (const char* path : {"b", "a",
                           "a\x01"
                           "c"}) {
    ctx.path_to_unordered_id.get_or_allocate_unordered_id(path);
  }
  auto json_term = [](uint8_t path_id, std::string_view value) {
    // Field 1 in big-endian, the JSON type code, then the path's unordered id; the value passed in
    // starts with the leaf's own type code.
    Bytes key = {0, 0, 0, 1, 'j', 0, 0, 0, path_id};
    key.insert(key.end(), value.begin(), value.end());
    return key;
  };
  // Inserted out of order, with a text term that is a prefix of another, so the expected order
  // cannot come from insertion.
  const std::vector<Bytes> keys = {json_term(0, "sx"),     json_term(1, "sz"),
                                   json_term(2, "sa"),     json_term(1, "i\x01"),
                                   {0, 0, 0, 0, 's', 'b'}, {0, 0, 0, 0, 's', 'a', 'b'},
                                   {0, 0, 0, 0, 's', 'a'}};
  for (const Bytes& key : keys) {
    (void)ctx.term_table.mutate_or_create<DocIdRecorder>(
        key, [](std::optional<DocIdRecorder>) { return DocIdRecorder{}; });
  }
  const OrderedPaths paths = order_json_paths(ctx);
  // The unordered ids 0, 1, 2 get the ranks 2, 0, 1: "a" comes before its extension, and both come
  // before "b".
  EXPECT_THAT(paths.paths, testing::ElementsAre("a",
                                                "a\x01"
                                                "c",
                                                "b"));
  std::vector<std::tuple<uint32_t, uint32_t, std::string>> got;
  for (const TermEntry& e : sorted_term_entries(ctx, schema, paths)) {
    got.emplace_back(e.field, e.ordered_path_id,
                     std::string(e.term_part.begin(), e.term_part.end()));
  }
  using T = std::tuple<uint32_t, uint32_t, std::string>;
  // Text terms carry path rank 0 and have lost their type code. JSON parts keep theirs, so under
  // path "a" the 'i' leaf sorts before the 's' leaf.
  EXPECT_THAT(got, testing::ElementsAre(T{0, 0, "a"}, T{0, 0, "ab"}, T{0, 0, "b"}, T{1, 0, "i\x01"},
                                        T{1, 0, "sz"}, T{1, 1, "sa"}, T{1, 2, "sx"}));
}

}  // namespace
}  // namespace kestrix::postings
