// The flush order of a new segment's norms and postings: field norms written
// to ".fieldnorm" and opened again, then a field's postings written with the
// reader of that file, whose block maxima must be the documents a plain
// BM25 computation picks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "kestrix/directory/composite_file.h"
#include "kestrix/directory/mmap_directory.h"
#include "kestrix/fieldnorm/code.h"
#include "kestrix/fieldnorm/reader.h"
#include "kestrix/fieldnorm/serializer.h"
#include "kestrix/fieldnorm/writer.h"
#include "kestrix/postings/serializer.h"
#include "kestrix/schema/schema.h"
#include "kestrix_common/bytes.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix {
namespace postings_flush_test {
namespace {

using kx::testkit::IsOk;
using schema::Field;

// Builds random documents holding one shared term, writes their norms and then the term's postings
// to a temporary directory, and checks the raw skip entries byte by byte. The arrays of lengths,
// doc ids and term frequencies feed both the writers and a brute-force search over each full
// block, so the two sides meet only in the bytes of the index file. The norms must be closed and
// reopened first, because the postings serializer takes the norm reader when the field is begun.
TEST(PostingsFlushTest, BlockMaximaFollowTheFieldNormsFileAndBm25) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  schema::SchemaBuilder builder;
  // Frequencies without positions give 8-byte skip entries; the byte offsets below depend on that
  // size.
  ASSERT_THAT(builder.add_text_field("body", {.indexing = schema::TextFieldIndexing{}.set_record(
                                                  schema::IndexRecordOption::WithFreqs)}),
              IsOk());
  const schema::Schema schema = std::move(builder).build();
  const Field body(0);

  // 700 documents of random lengths; the term is in a random half of them.
  constexpr DocId MAX_DOC = 700;
  std::vector<uint32_t> lengths(MAX_DOC);
  uint64_t total_tokens = 0;
  fieldnorm::FieldNormsWriter norms = fieldnorm::FieldNormsWriter::from_schema(schema);
  for (DocId d = 0; d < MAX_DOC; ++d) {
    // A length is at least 1, which keeps the modulus that draws the term frequency below from
    // being zero.
    lengths[d] = static_cast<uint32_t>(1 + rng() % 3000);
    total_tokens += lengths[d];
    norms.record(d, body, lengths[d]);
  }
  std::vector<DocId> docs;
  std::vector<uint32_t> tfs;
  for (DocId d = 0; d < MAX_DOC; ++d) {
    if (rng() % 2 == 0) continue;
    docs.push_back(d);
    // The frequency never exceeds the document's length and can reach 400, so some may pass the
    // one-byte limit of a skip entry.
    tfs.push_back(static_cast<uint32_t>(1 + rng() % std::min<uint32_t>(lengths[d], 400)));
  }
  // Ensures at least two full blocks of 128, so an entry after the first is checked too.
  ASSERT_GE(docs.size(), 256u);

  kx::testkit::TempDir temp;
  auto dir = directory::MmapDirectory::open(temp.path());
  ASSERT_THAT(dir, IsOk());
  // EXPECT is used here because ASSERT returns void and cannot stand in a lambda that returns a
  // value.
  auto open_write = [&](const char* name) {
    auto w = dir->open_write(name);
    EXPECT_THAT(w, IsOk());
    return std::move(w).value();
  };
  norms.pad_to(MAX_DOC);
  fieldnorm::FieldNormsSerializer norms_serializer(open_write("s.fieldnorm"));
  ASSERT_THAT(norms.write_to(norms_serializer), IsOk());
  ASSERT_THAT(std::move(norms_serializer).close(), IsOk());
  auto norms_file = dir->open_read("s.fieldnorm");
  ASSERT_THAT(norms_file, IsOk());
  auto readers = fieldnorm::FieldNormReaders::open(*norms_file);
  ASSERT_THAT(readers, IsOk());
  auto reader = readers->get_field(body);
  ASSERT_THAT(reader, IsOk());
  ASSERT_TRUE(reader->has_value());

  {
    postings::InvertedIndexSerializer serializer(open_write("s.term"), open_write("s.idx"),
                                                 open_write("s.pos"), schema);
    auto field = serializer.new_field(body, total_tokens, **reader);
    ASSERT_THAT(field, IsOk());
    ASSERT_THAT(
        field->new_term(kestrix_common::as_bytes("t"), static_cast<uint32_t>(docs.size()), true),
        IsOk());
    // The position list is empty since the field records none.
    for (size_t i = 0; i < docs.size(); ++i) field->write_doc(docs[i], tfs[i], {});
    ASSERT_THAT(field->close_term(), IsOk());
    ASSERT_THAT(std::move(field).value().close(), IsOk());
    ASSERT_THAT(std::move(serializer).close(), IsOk());
  }

  // The reference: the plain term-frequency factor per document (the idf
  // scales every document alike), ties to the later one.
  const float average = static_cast<float>(total_tokens) / static_cast<float>(MAX_DOC);
  auto idx = dir->open_read("s.idx");
  ASSERT_THAT(idx, IsOk());
  auto composite = directory::CompositeFile::open(*idx);
  ASSERT_THAT(composite, IsOk());
  auto section = composite->open_read(0)->read_bytes();
  ASSERT_THAT(section, IsOk());
  const std::span<const uint8_t> bytes = section->as_span();
  // Token count, then VInt skip length (one byte: 8-byte entries), entries.
  ASSERT_EQ(kestrix_common::load_le<uint64_t>(bytes.data()), total_tokens);
  // Only full blocks have an entry: 350 documents give 2, and the remaining 94 go to the tail.
  const size_t num_blocks = docs.size() / 128;
  // The high bit marks the VInt's last byte. 700 documents make at most 5 blocks, so the length is
  // at most 40 and fits in one byte; 2 blocks give 0x90.
  ASSERT_EQ(bytes[8], 0x80 | (8 * num_blocks));
  for (size_t block = 0; block < num_blocks; ++block) {
    SCOPED_TRACE(block);
    size_t best = 0;
    // Starts below any real factor, so the block's first document is always taken.
    float best_factor = -1.0f;
    for (size_t i = block * 128; i < block * 128 + 128; ++i) {
      const uint8_t id = fieldnorm::length_to_fieldnorm_id(lengths[docs[i]]);
      const auto length = static_cast<float>(fieldnorm::FIELDNORM_ID_TO_LENGTH[id]);
      // BM25 with k1 = 1.2 and b = 0.75. A document of average length gets k = 1.2, so a frequency
      // of 3 scores 3 / 4.2, about 0.71.
      const float k = (0.25f + (0.75f * length) / average) * 1.2f;
      const auto tf = static_cast<float>(tfs[i]);
      const float factor = tf / (tf + k);
      if (factor >= best_factor) {
        best_factor = factor;
        best = i;
      }
    }
    // Skips the 8-byte token count and the length byte, so block 1 starts at byte 17. Bytes 0 to 3
    // hold the block's last doc id, 6 the norm id and 7 the frequency.
    const uint8_t* entry = bytes.data() + 9 + 8 * block;
    EXPECT_EQ(kestrix_common::load_le<uint32_t>(entry), docs[block * 128 + 127]);
    EXPECT_EQ(entry[6], fieldnorm::length_to_fieldnorm_id(lengths[docs[best]]));
    // The stored frequency saturates: 300 is kept as 255.
    EXPECT_EQ(entry[7], std::min<uint32_t>(tfs[best], 255));
  }
}

}  // namespace
}  // namespace postings_flush_test
}  // namespace kestrix
