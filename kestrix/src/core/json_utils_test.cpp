/*
 * Runs JSON values through the indexing walk into a writer that records each term, then compares
 * the terms with hand-built bytes. The fixture keeps one term buffer, path and context for a whole
 * test, so path ids accumulate over its documents, while positions restart with every document.
 * Recorded terms carry numeric path ids; `stored` swaps them for the path text so that
 * expectations do not depend on id order. A second group of cases covers the splitting of path
 * strings.
 */
#include "kestrix/core/json_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kestrix/postings/postings_writer.h"
#include "kestrix/schema/document/owned_value.h"
#include "kestrix/tokenizer/tokenizer_manager.h"
#include "kx/log.h"
#include "kx/testkit/matchers.h"

namespace kestrix::core {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using schema::Field;
using schema::Term;
using schema::Type;
using schema::document::CompactDoc;
using schema::document::OwnedValue;
using Bytes = std::vector<uint8_t>;

// Records every subscription with the term bytes as they were then; the
// default index_text of the interface feeds it.
class RecordingPostingsWriter final : public postings::PostingsWriter {
 public:
  // Owns a copy of the term bytes, because the caller overwrites its buffer for the next leaf.
  struct Record {
    DocId doc;
    uint32_t position;
    Bytes term;
  };
  void subscribe(DocId doc, uint32_t position, const Term& term,
                 postings::IndexingContext&) override {
    records.push_back({doc, position, Bytes(term.as_slice().begin(), term.as_slice().end())});
  }
  // Writes nothing: the tests read `records` directly.
  kx::IoResult<void> serialize(std::span<const postings::TermEntry>,
                               std::span<const std::string_view>, const postings::IndexingContext&,
                               postings::FieldSerializer&) const override {
    return {};
  }
  uint64_t total_num_tokens() const override { return 0; }

  std::vector<Record> records;
};

// Most significant byte first, so that comparing bytes compares numbers: 5 gives seven zero bytes
// and 05.
Bytes be64(uint64_t v) {
  Bytes out;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One JSON field (number 1) indexed for some documents, each a list of
// values; terms shown as they will be stored: the 4-byte path id replaced
// by the path and 0x00.
class JsonIndexingTest : public ::testing::Test {
 protected:
  // Clears positions once per document and not per value, so several values of one document
  // continue each other's positions. Path ids in `ctx_` are kept.
  KestrixResult<void> index_doc(DocId doc, const std::vector<std::string>& json_values,
                                bool expand_dots = false) {
    positions_.clear();
    for (const std::string& json : json_values) {
      CompactDoc compact;
      EXPECT_THAT(
          compact.push_field_value(Field(1), OwnedValue::from_json(nlohmann::json::parse(json))),
          IsOk());
      KX_TRY(index_value(doc, compact, expand_dots));
    }
    return {};
  }
  KestrixResult<void> index_value(DocId doc, const CompactDoc& compact, bool expand_dots) {
    // A document that failed earlier may have left keys on the path.
    path_.clear();
    path_.set_expand_dots(expand_dots);
    const auto value = (*compact.entries().begin()).second;
    KX_TRY(index_json_value(doc, value, analyzer_, term_, path_, writer_, ctx_, positions_));
    // Every successful call must hand the buffer back without value bytes, ready for the next
    // value.
    EXPECT_EQ(term_.len_bytes(), 0u);
    return {};
  }

  struct Stored {
    DocId doc;
    uint32_t position;
    Bytes value;  // after the 5-byte prefix, with the path restored
    bool operator==(const Stored&) const = default;
    // GoogleTest finds this through the argument's type and uses it in failure messages; bytes
    // outside printable ASCII appear as hex.
    friend void PrintTo(const Stored& s, std::ostream* out) {
      *out << "(doc " << s.doc << ", pos " << s.position << ", ";
      for (uint8_t b : s.value) {
        if (b >= 0x20 && b < 0x7F) {
          *out << static_cast<char>(b);
        } else {
          *out << "\\x" << std::hex << static_cast<int>(b) << std::dec;
        }
      }
      *out << ")";
    }
  };
  // Bytes 0 to 4 of a recorded term are field number and type, 5 to 8 the path id, and the rest
  // the leaf's type code and value.
  std::vector<Stored> stored() const {
    const auto paths = ctx_.path_to_unordered_id.unordered_id_to_path();
    std::vector<Stored> out;
    for (const auto& r : writer_.records) {
      EXPECT_EQ(Bytes(r.term.begin(), r.term.begin() + 5), Bytes({0, 0, 0, 1, 'j'}));
      // Reads the id back most significant byte first, mirroring how it was written.
      const uint32_t id = (r.term[5] << 24) | (r.term[6] << 16) | (r.term[7] << 8) | r.term[8];
      Bytes value = text_bytes(paths.at(id));
      // The zero byte ends the path, which is why a key containing one cannot be indexed.
      value.push_back(0);
      value.insert(value.end(), r.term.begin() + 9, r.term.end());
      out.push_back({r.doc, r.position, value});
    }
    return out;
  }

  tokenizer::TextAnalyzer analyzer_ = *tokenizer::TokenizerManager().get("default");
  // Holds the field and JSON type prefix; the walk appends to it and truncates back to it.
  Term term_ = Term::with_type_and_field(Type::Json, Field(1));
  kestrix_common::JsonPathWriter path_;
  RecordingPostingsWriter writer_;
  postings::IndexingContext ctx_{1024};
  IndexingPositionsPerPath positions_;
};

TEST_F(JsonIndexingTest, LeavesBecomeTypedPathTerms) {
  struct Case {
    const char* json;
    bool expand_dots;
    std::vector<Bytes> values;  // stored term values in order, all at position 0
  };
  // Flipping the sign bit puts negative numbers before positive ones in byte order: 5 becomes 80,
  // six zero bytes, 05.
  const Bytes i5 = concat({{'i'}, be64(5 ^ (uint64_t{1} << 63))});
  // Byte 1 separates path segments; the literal is split after `\x01` because the `b` would
  // otherwise be read as another hex digit. With dots expanded, "a.b" gives the same term as
  // nested objects. The largest signed number becomes eight FF bytes once its sign bit flips, and
  // one more switches to type 'u'. The date loses its 0.9 seconds, nested arrays add nothing to
  // the path, and a bare 5 has an empty path.
  const Case cases[] = {
      {R"({"a": {"b": 5}})",
       false,
       {concat({text_bytes("a\x01"
                           "b"),
                {0},
                i5})}},
      {R"({"a.b": 5})",
       true,
       {concat({text_bytes("a\x01"
                           "b"),
                {0},
                i5})}},
      {R"({"a.b": 5})", false, {concat({text_bytes("a.b"), {0}, i5})}},
      {R"({"x": 9223372036854775808})",
       false,
       {concat({text_bytes("x"), {0, 'u'}, be64(uint64_t{1} << 63)})}},
      {R"({"x": 9223372036854775807})",
       false,
       {concat({text_bytes("x"), {0, 'i'}, be64(UINT64_MAX)})}},
      {R"({"x": 5.0})", false, {concat({text_bytes("x"), {0, 'f'}, be64(0xC014000000000000)})}},
      {R"({"x": true})", false, {concat({text_bytes("x"), {0, 'o'}, be64(1)})}},
      {R"({"x": "2024-03-01T10:00:00.9Z"})",
       false,
       {concat({text_bytes("x"), {0, 'd'}, be64(1709287200000000000 ^ (uint64_t{1} << 63))})}},
      {R"({"x": null, "y": [[1], [[true]]]})",
       false,
       {concat({text_bytes("y"), {0}, concat({{'i'}, be64(1 ^ (uint64_t{1} << 63))})}),
        concat({text_bytes("y"), {0, 'o'}, be64(1)})}},
      {R"(5)", false, {concat({{0}, i5})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The context lives on between cases, so only the records are reset.
    writer_.records.clear();
    ASSERT_THAT(index_doc(0, {c.json}, c.expand_dots), IsOk());
    std::vector<Stored> expected;
    for (const Bytes& v : c.values) expected.push_back({0, 0, v});
    EXPECT_EQ(stored(), expected);
  }
}

TEST_F(JsonIndexingTest, KeysWithZeroByteAreSkippedWithAllBelow) {
  OwnedValue value = OwnedValue::object([] {
    schema::document::OwnedObject o;
    // The explicit length 3 is needed: built from the literal alone, the string would end at its
    // zero byte.
    o.emplace_back(std::string("a\0b", 3), OwnedValue::object([] {
                     schema::document::OwnedObject inner;
                     inner.emplace_back("c", OwnedValue::i64(1));
                     return inner;
                   }()));
    o.emplace_back("d", OwnedValue::i64(2));
    return o;
  }());
  CompactDoc doc;
  ASSERT_THAT(doc.push_field_value(Field(1), value), IsOk());
  ASSERT_THAT(index_value(0, doc, false), IsOk());
  const auto all = stored();
  // The leaf c below the skipped key leaves no term, and the walk still goes on to the next key,
  // d.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].value, concat({text_bytes("d"), {0, 'i'}, be64(2 ^ (uint64_t{1} << 63))}));
}

TEST_F(JsonIndexingTest, StringPositionsContinueAcrossValuesWithAGap) {
  ASSERT_THAT(index_doc(7, {R"({"t": "hello world"})", R"({"t": "foo bar", "u": "x"})"}), IsOk());
  const auto term = [](std::string_view path, std::string_view token) {
    return concat({text_bytes(path), {0, 's'}, text_bytes(token)});
  };
  // The first value ends at position 1 and the second starts at 3; the hole at 2 keeps a phrase
  // from matching across values. Path u has its own count and starts at 0.
  const std::vector<Stored> expected = {
      {7, 0, term("t", "hello")}, {7, 1, term("t", "world")}, {7, 3, term("t", "foo")},
      {7, 4, term("t", "bar")},   {7, 0, term("u", "x")},
  };
  EXPECT_EQ(stored(), expected);

  // The next document starts over; an array of strings gaps the same way,
  // and a string without tokens still moves on by one.
  writer_.records.clear();
  ASSERT_THAT(index_doc(8, {R"({"t": ["a", "!!", "b"]})"}), IsOk());
  // After "a" at 0 the next value would start at 2; "!!" has no tokens and moves that to 3, where
  // "b" lands.
  const std::vector<Stored> next = {{8, 0, term("t", "a")}, {8, 3, term("t", "b")}};
  EXPECT_EQ(stored(), next);
  const uint32_t t_id = ctx_.path_to_unordered_id.get_or_allocate_unordered_id("t");
  EXPECT_EQ(positions_.at(t_id).token_count, 2u);
  // "b" at 3 ends at 4, and the gap adds one more. The token count stays at 2 because "!!" added
  // none.
  EXPECT_EQ(positions_.at(t_id).next_position, 5u);
}

TEST_F(JsonIndexingTest, PathIdsInFirstSeenOrder) {
  ASSERT_THAT(index_doc(0, {R"({"b": 1, "a": {"z": 2}, "c": null})", R"({"b": 3})"}), IsOk());
  // Objects from JSON come in key order: a.z, b, c.
  const auto paths = ctx_.path_to_unordered_id.unordered_id_to_path();
  // The null under c leaves no term but still takes an id.
  EXPECT_EQ(paths, (std::vector<std::string_view>{"a\x01z", "b", "c"}));
  // The second value's b reuses the id; looking up a known path allocates nothing, while an
  // unknown one gets the next number, 3.
  EXPECT_EQ(ctx_.path_to_unordered_id.get_or_allocate_unordered_id("b"), 1u);
  EXPECT_EQ(ctx_.path_to_unordered_id.get_or_allocate_unordered_id("new"), 3u);
}

TEST_F(JsonIndexingTest, UnsupportedLeavesFailTheDocument) {
  struct Case {
    OwnedValue leaf;
    const char* text;
  };
  // JSON text has no such types, so these leaves are built directly as owned values.
  const Case cases[] = {
      {OwnedValue::facet(schema::Facet::from_encoded_string("a")),
       "Schema error: 'not implemented: Facet support in dynamic fields is not yet implemented'"},
      {OwnedValue::bytes({1}),
       "Schema error: 'not implemented: Bytes support in dynamic fields is not yet implemented'"},
      {OwnedValue::ip_addr({}),
       "Schema error: 'not implemented: IP address support in dynamic fields is not yet "
       "implemented'"},
      {OwnedValue::pre_tok_str({}),
       "Schema error: 'not implemented: Pre-tokenized string support in dynamic fields is not "
       "yet implemented'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Placing the leaf below a key shows that the error travels up through the walk of the object.
    schema::document::OwnedObject o;
    o.emplace_back("k", c.leaf);
    CompactDoc doc;
    ASSERT_THAT(doc.push_field_value(Field(1), OwnedValue::object(std::move(o))), IsOk());
    EXPECT_THAT(index_value(0, doc, false), IsErrWithText(c.text));
  }
}

TEST_F(JsonIndexingTest, TooLongTokensAreDroppedWithAWarning) {
  std::vector<std::string> warnings;
  auto previous =
      kx::log::set_sink([&](kx::log::Level, std::string_view target, std::string_view message) {
        warnings.push_back(std::string(target) + ": " + std::string(message));
      });
  analyzer_ = *tokenizer::TokenizerManager().get("whitespace");
  // One byte over the longest accepted token; the next string sits exactly on the limit and must
  // be kept.
  const std::string long_token(65531, 'x');
  const std::string longest(65530, 'y');
  ASSERT_THAT(index_doc(0, {nlohmann::json({{"t", "a " + long_token + " b"}}).dump(),
                            nlohmann::json({{"t", longest}}).dump()}),
              IsOk());
  // Puts the earlier sink back while `warnings`, which the test's sink writes to, still exists.
  kx::log::set_sink(std::move(previous));
  const auto all = stored();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].position, 0u);
  EXPECT_EQ(all[1].position, 2u);  // the dropped token keeps its position empty
  // "a", the dropped token and "b" take 0, 1 and 2; with the gap the second value starts at 4.
  EXPECT_EQ(all[2].position, 4u);
  // One byte each for the path t, its terminating zero and the type code, then the token in full.
  EXPECT_EQ(all[2].value.size(), 1 + 1 + 1 + longest.size());
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "kestrix::postings::postings_writer: A token exceeding MAX_TOKEN_LEN "
                          "(65531>65530) was dropped. Search for MAX_TOKEN_LEN in the "
                          "documentation for more information."}));
}

TEST_F(JsonIndexingTest, DeepValuesIndexWithoutRecursion) {
  constexpr size_t DEPTH = 100'000;
  OwnedValue v = OwnedValue::i64(1);
  // Wraps the value in an array and an object by turns, giving 50,000 keys over 100,000 levels.
  // Moving it avoids copying the whole nest on each pass.
  for (size_t i = 0; i < DEPTH; ++i) {
    if (i % 2 == 0) {
      schema::document::OwnedArray a;
      a.push_back(std::move(v));
      v = OwnedValue::array(std::move(a));
    } else {
      schema::document::OwnedObject o;
      o.emplace_back("k", std::move(v));
      v = OwnedValue::object(std::move(o));
    }
  }
  CompactDoc doc;
  ASSERT_THAT(doc.push_field_value(Field(1), v), IsOk());
  ASSERT_THAT(index_value(0, doc, false), IsOk());
  ASSERT_EQ(writer_.records.size(), 1u);
  // Every key pushed on the way down was popped again.
  EXPECT_EQ(path_.as_str(), "");
  // 50,000 one-byte keys and the 49,999 separators between them make 99,999 bytes.
  EXPECT_EQ(ctx_.path_to_unordered_id.unordered_id_to_path()[0].size(), DEPTH / 2 * 2 - 1);
}

TEST(SplitJsonPathTest, Segments) {
  struct Case {
    const char* path;
    std::vector<std::string> segments;
  };
  // Each doubled backslash in these literals is one in the path. In `a\\.b` the first backslash
  // escapes the second, so the dot still splits; in `a\.b` the dot itself is escaped and does not.
  const Case cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a.b", {"a", "b"}},
      {"a\\.b", {"a.b"}},
      {"a\\.b.c", {"a.b", "c"}},
      {"a..b.", {"a", "", "b", ""}},
      {"a..b", {"a", "", "b"}},
      {"a.", {"a", ""}},
      {".a", {"", "a"}},
      {"a\\", {"a"}},
      {"a\\\\.b", {"a\\", "b"}},
      {"\\a\\b", {"ab"}},
      {"é.ü", {"é", "ü"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(split_json_path(c.path), c.segments);
  }
}

}  // namespace
}  // namespace kestrix::core
