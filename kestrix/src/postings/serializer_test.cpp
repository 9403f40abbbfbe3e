// The ".idx", ".pos" and ".term" sections that the postings serializer
// writes, against bytes worked out by hand, through a real directory.
#include "kestrix/postings/serializer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/directory/composite_file.h"
#include "kestrix/directory/mmap_directory.h"
#include "kestrix/termdict/termdict.h"
#include "kestrix_common/bytes.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::postings {
namespace {

using kx::testkit::IsOk;
using schema::Field;
using schema::IndexRecordOption;
using Bytes = std::vector<uint8_t>;

constexpr Field POSITIONS{0};  // text, with freqs and positions
constexpr Field FREQS{1};      // text, with freqs
constexpr Field BASIC{2};      // text, doc ids only
constexpr Field JSON{3};       // JSON, with freqs and positions

schema::Schema test_schema() {
  schema::SchemaBuilder b;
  auto text = [](IndexRecordOption record) {
    return schema::TextOptions{.indexing = schema::TextFieldIndexing{}.set_record(record)};
  };
  EXPECT_THAT(b.add_text_field("pos", text(IndexRecordOption::WithFreqsAndPositions)), IsOk());
  EXPECT_THAT(b.add_text_field("freq", text(IndexRecordOption::WithFreqs)), IsOk());
  EXPECT_THAT(b.add_text_field("basic", text(IndexRecordOption::Basic)), IsOk());
  EXPECT_THAT(b.add_json_field("json", {.indexing = schema::TextFieldIndexing{}.set_record(
                                            IndexRecordOption::WithFreqsAndPositions)}),
              IsOk());
  return std::move(b).build();
}

Bytes repeat(size_t n, uint8_t byte) { return Bytes(n, byte); }
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes u64_le(uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

struct Doc {
  DocId doc;
  uint32_t term_freq;
  std::vector<uint32_t> position_deltas;
};

struct WrittenField {
  Bytes postings;   // the .idx section
  Bytes positions;  // the .pos section
  std::vector<std::pair<std::string, TermInfo>> terms;
};

class PostingsSerializerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = directory::MmapDirectory::open(temp_.path());
    ASSERT_THAT(dir, IsOk());
    dir_.emplace(std::move(dir).value());
  }

  directory::WritePtr open_write(const std::string& name) {
    auto file = dir_->open_write(name);
    EXPECT_THAT(file, IsOk());
    return std::move(file).value();
  }

  // Writes one field through a fresh segment's three files and reads its
  // sections and dictionary back.
  WrittenField write_field(Field field, uint64_t total_num_tokens,
                           std::optional<fieldnorm::FieldNormReader> norms,
                           const std::function<void(FieldSerializer&)>& body) {
    const std::string seg = "seg" + std::to_string(segments_++);
    {
      InvertedIndexSerializer serializer(open_write(seg + ".term"), open_write(seg + ".idx"),
                                         open_write(seg + ".pos"), test_schema());
      auto fs = serializer.new_field(field, total_num_tokens, std::move(norms));
      EXPECT_THAT(fs, IsOk());
      body(*fs);
      EXPECT_THAT(std::move(fs).value().close(), IsOk());
      EXPECT_THAT(std::move(serializer).close(), IsOk());
    }
    WrittenField out;
    out.postings = section(seg + ".idx", field);
    out.positions = section(seg + ".pos", field);
    auto slice = dir_->open_read(seg + ".term");
    EXPECT_THAT(slice, IsOk());
    auto composite = directory::CompositeFile::open(*slice);
    EXPECT_THAT(composite, IsOk());
    auto dict = termdict::TermDictionary::open(*composite->open_read(field.field_id()));
    EXPECT_THAT(dict, IsOk());
    auto stream = dict->stream();
    EXPECT_THAT(stream, IsOk());
    while (stream->advance()) {
      out.terms.emplace_back(std::string(stream->key().begin(), stream->key().end()),
                             stream->value());
    }
    EXPECT_THAT(stream->status(), IsOk());
    return out;
  }

  Bytes section(const std::string& name, Field field) {
    auto slice = dir_->open_read(name);
    EXPECT_THAT(slice, IsOk());
    auto composite = directory::CompositeFile::open(*slice);
    EXPECT_THAT(composite, IsOk());
    auto sec = composite->open_read(field.field_id());
    EXPECT_TRUE(sec.has_value());
    auto bytes = sec->read_bytes();
    EXPECT_THAT(bytes, IsOk());
    return Bytes(bytes->as_span().begin(), bytes->as_span().end());
  }

  static void write_term(FieldSerializer& fs, std::string_view key, const std::vector<Doc>& docs,
                         bool record_term_freq = true) {
    ASSERT_THAT(fs.new_term(kestrix_common::as_bytes(key), static_cast<uint32_t>(docs.size()),
                            record_term_freq),
                IsOk());
    for (const Doc& d : docs) fs.write_doc(d.doc, d.term_freq, d.position_deltas);
    ASSERT_THAT(fs.close_term(), IsOk());
  }

  kx::testkit::TempDir temp_;
  std::optional<directory::MmapDirectory> dir_;
  int segments_ = 0;
};

TermInfo info(uint32_t doc_freq, uint64_t p0, uint64_t p1, uint64_t q0 = 0, uint64_t q1 = 0) {
  return TermInfo{doc_freq, {p0, p1}, {q0, q1}};
}

TEST_F(PostingsSerializerTest, TailsAreVIntDeltasThenFrequencies) {
  const WrittenField f = write_field(FREQS, 42, std::nullopt, [](FieldSerializer& fs) {
    write_term(fs, "a", {{3, 1, {}}, {7, 2, {}}, {200, 5, {}}});
    write_term(fs, "b", {});  // no document: an empty range
    write_term(fs, "c", {{5, 1, {}}});
  });
  EXPECT_EQ(f.postings, concat({u64_le(42),
                                // a: 3, 4, 193 (two bytes), then 1, 2, 5
                                {0x83, 0x84, 0x41, 0x81, 0x81, 0x82, 0x85},
                                // c: 5, then 1
                                {0x85, 0x81}}));
  EXPECT_TRUE(f.positions.empty());
  EXPECT_THAT(f.terms, testing::ElementsAre(testing::Pair("a", info(3, 0, 7)),
                                            testing::Pair("b", info(0, 7, 7)),
                                            testing::Pair("c", info(1, 7, 9))));
}

TEST_F(PostingsSerializerTest, Term127DocsHasNoSkipData) {
  std::vector<Doc> docs;
  for (DocId d = 0; d < 127; ++d) docs.push_back({2 * d + 1, 1 + d % 2, {}});
  const WrittenField f =
      write_field(FREQS, 0, std::nullopt, [&](FieldSerializer& fs) { write_term(fs, "t", docs); });
  Bytes expected = concat({u64_le(0), {0x81}, repeat(126, 0x82)});
  for (DocId d = 0; d < 127; ++d) expected.push_back(static_cast<uint8_t>(0x80 | (1 + d % 2)));
  EXPECT_EQ(f.postings, expected);
  EXPECT_THAT(f.terms, testing::ElementsAre(testing::Pair("t", info(127, 0, 254))));
}

TEST_F(PostingsSerializerTest, ThreeHundredDocsMakeTwoBlocksAndATailFromTheLastBlock) {
  // Doc ids only: 0, 2, ..., 598.
  std::vector<Doc> docs;
  for (DocId d = 0; d < 300; ++d) docs.push_back({2 * d, 0, {}});
  const WrittenField f = write_field(
      BASIC, 7, std::nullopt, [&](FieldSerializer& fs) { write_term(fs, "t", docs, false); });
  const Bytes block1 = concat({{0xFE, 0xFF, 0xFF, 0xFF}, repeat(12, 0xFF)});  // 0, then 1s
  const Bytes block2 = repeat(16, 0xFF);  // 256 - 254 - 1 = 1, then 1s
  const Bytes expected = concat({u64_le(7),
                                 {0x8A},                          // skip_len 10
                                 {0xFE, 0x00, 0x00, 0x00, 0x41},  // last doc 254, width 1
                                 {0xFE, 0x01, 0x00, 0x00, 0x41},  // last doc 510, width 1
                                 block1,
                                 block2,
                                 repeat(44, 0x82)});  // 512 - 510, nothing subtracted
  EXPECT_EQ(f.postings, expected);
  EXPECT_THAT(f.terms, testing::ElementsAre(testing::Pair("t", info(300, 0, 87))));
}

TEST_F(PostingsSerializerTest, FullBlockSkipEntryCarriesTheBlockMaximum) {
  // Documents 0..127 with term frequency 1, except document 50 with 300:
  // the highest factor by far, stored as 255. Ids vary by document.
  std::vector<Doc> docs;
  for (DocId d = 0; d < 128; ++d) docs.push_back({d, d == 50 ? 300u : 1u, {}});
  Bytes ids(128);
  for (size_t d = 0; d < 128; ++d) ids[d] = static_cast<uint8_t>(d % 30);
  const WrittenField f =
      write_field(FREQS, 427, fieldnorm::FieldNormReader(kestrix_common::SharedBytes(ids)),
                  [&](FieldSerializer& fs) { write_term(fs, "t", docs); });
  // Frequencies less one: only value 50 (lane 2, its value 12) is not 0:
  // 299 at bits 108..116 of lane 2 at width 9, i.e. word 3 shifted by 12:
  // bytes 56..59 are 00 B0 12 00.
  Bytes tf_block(16 * 9, 0);
  tf_block[57] = 0xB0;
  tf_block[58] = 0x12;
  const Bytes expected = concat({u64_le(427),
                                 {0x88},                          // skip_len 8
                                 {0x7F, 0x00, 0x00, 0x00, 0x40},  // last doc 127, width 0
                                 {9, 20, 255},                    // tf width, best id and tf
                                 tf_block});
  EXPECT_EQ(f.postings, expected);
}

TEST_F(PostingsSerializerTest, BlockMaximumTiesGoToTheLaterDocument) {
  // A field of average length 0: every document of a non-zero length has
  // the factor 0, whatever its frequency, so the last one wins.
  std::vector<Doc> docs;
  for (DocId d = 0; d < 128; ++d) docs.push_back({d, d == 127 ? 2u : 3u, {}});
  Bytes ids(128, 9);
  ids[127] = 4;
  const WrittenField f =
      write_field(FREQS, 0, fieldnorm::FieldNormReader(kestrix_common::SharedBytes(ids)),
                  [&](FieldSerializer& fs) { write_term(fs, "t", docs); });
  ASSERT_GE(f.postings.size(), 8u + 9u);
  // Skip entry: last doc, width, tf width, then the block maximum.
  EXPECT_EQ(Bytes(f.postings.begin() + 15, f.postings.begin() + 17), (Bytes{4, 2}));
}

TEST_F(PostingsSerializerTest, WithoutFieldNormsTheBlockMaximumIsZero) {
  std::vector<Doc> docs;
  for (DocId d = 0; d < 128; ++d) docs.push_back({d, 1, {}});
  const WrittenField f =
      write_field(FREQS, 0, std::nullopt, [&](FieldSerializer& fs) { write_term(fs, "t", docs); });
  // All tfs 1: frequency width 0, no frequency bytes.
  EXPECT_EQ(f.postings, concat({u64_le(0), {0x88, 0x7F, 0x00, 0x00, 0x00, 0x40, 0, 0, 0}}));
}

TEST_F(PostingsSerializerTest, PositionsAreCutEvery128AcrossDocuments) {
  // 100 + 60 positions of delta 1: one packed block of width 1 straddling
  // the two documents, then a tail of 32.
  const WrittenField f = write_field(POSITIONS, 160, std::nullopt, [](FieldSerializer& fs) {
    write_term(fs, "a",
               {{1, 100, std::vector<uint32_t>(100, 1)}, {4, 60, std::vector<uint32_t>(60, 1)}});
    write_term(fs, "b", {});
    // Exactly 128 positions: no tail.
    write_term(fs, "c", {{0, 128, std::vector<uint32_t>(128, 3)}});
  });
  EXPECT_EQ(f.postings, concat({u64_le(160),
                                {0x81, 0x83, 0xE4, 0xBC},
                                // c: doc 0, then tf 128 in two bytes
                                {0x80, 0x00, 0x81}}));
  EXPECT_EQ(f.positions, concat({{0x81, 1},
                                 repeat(16, 0xFF),
                                 repeat(32, 0x81),  // a
                                 {0x80},            // b
                                 {0x81, 2},
                                 repeat(32, 0xFF)}));  // c
  EXPECT_THAT(f.terms, testing::ElementsAre(testing::Pair("a", info(2, 0, 4, 0, 50)),
                                            testing::Pair("b", info(0, 4, 4, 50, 51)),
                                            testing::Pair("c", info(1, 4, 7, 51, 85))));
}

TEST_F(PostingsSerializerTest, FullBlockWithPositionsStoresTheFrequencySum) {
  std::vector<Doc> docs;
  for (DocId d = 0; d < 128; ++d) docs.push_back({d, 2, {0, 1}});
  const WrittenField f = write_field(POSITIONS, 256, std::nullopt,
                                     [&](FieldSerializer& fs) { write_term(fs, "t", docs); });
  // 12-byte entry: last doc, width 0, tf width 1, sum 256, no maximum; then
  // the frequency block (all 1 after the minus one).
  EXPECT_EQ(f.postings,
            concat({u64_le(256),
                    {0x8C, 0x7F, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},
                    repeat(16, 0xFF)}));
  // 256 deltas 0, 1, 0, 1, ... in two blocks of width 1: value i is 1 for
  // odd i, i.e. lanes 1 and 3 all ones.
  Bytes block;
  for (int word = 0; word < 1; ++word) {
    block = concat({block, repeat(4, 0x00), repeat(4, 0xFF), repeat(4, 0x00), repeat(4, 0xFF)});
  }
  EXPECT_EQ(f.positions, concat({{0x82, 1, 1}, block, block}));
}

TEST_F(PostingsSerializerTest, JsonTermWithoutFrequenciesInAPositionsField) {
  std::vector<Doc> docs;
  for (DocId d = 0; d < 130; ++d) docs.push_back({d, 0, {}});
  const WrittenField f = write_field(
      JSON, 0, std::nullopt, [&](FieldSerializer& fs) { write_term(fs, "t", docs, false); });
  // 5-byte skip entry, no frequency block, two tail deltas without
  // frequencies; the positions hold VInt 0 only.
  EXPECT_EQ(f.postings, concat({u64_le(0), {0x85, 0x7F, 0x00, 0x00, 0x00, 0x40}, {0x81, 0x81}}));
  EXPECT_EQ(f.positions, (Bytes{0x80}));
  EXPECT_THAT(f.terms, testing::ElementsAre(testing::Pair("t", info(130, 0, 8, 0, 1))));
}

TEST_F(PostingsSerializerTest, KeysOutOfOrderAreAnError) {
  (void)write_field(BASIC, 0, std::nullopt, [](FieldSerializer& fs) {
    write_term(fs, "b", {{1, 0, {}}});
    const auto r = fs.new_term(kestrix_common::as_bytes("a"), 1, false);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind(), kx::IoErrorKind::Other);
    EXPECT_THAT(r.error().message(), testing::HasSubstr("out-of-order key"));
    // The refused key took no ordinal; the field still closes.
  });
}

TEST_F(PostingsSerializerTest, MisuseStopsTheProgram) {
  InvertedIndexSerializer serializer(open_write("m.term"), open_write("m.idx"), open_write("m.pos"),
                                     test_schema());
  auto fs = serializer.new_field(POSITIONS, 0, std::nullopt);
  ASSERT_THAT(fs, IsOk());
  ASSERT_THAT(fs->new_term(kestrix_common::as_bytes("a"), 1, true), IsOk());
  EXPECT_DEATH((void)fs->new_term(kestrix_common::as_bytes("b"), 1, true),
               "Called new_term, while the previous term was not closed.");
  const uint32_t one[] = {1};
  EXPECT_DEATH(fs->write_doc(0, 2, one), "term_freq == position_deltas.len\\(\\)");
  EXPECT_DEATH((void)serializer.new_field(POSITIONS, 0, std::nullopt),
               "assertion failed: !self.offsets.iter\\(\\).any");
}

}  // namespace
}  // namespace kestrix::postings
