// Fieldnorm ids, the writer, the ".fieldnorm" file written through a real
// directory and read back, and the merge copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "kestrix/directory/mmap_directory.h"
#include "kestrix/fieldnorm/code.h"
#include "kestrix/fieldnorm/reader.h"
#include "kestrix/fieldnorm/serializer.h"
#include "kestrix/fieldnorm/writer.h"
#include "kestrix/schema/schema.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::fieldnorm {
namespace {

using kx::testkit::IsOk;
using schema::Field;

// An id stands for the largest table length that is not above the given one. Up to 40 the id
// equals the length; after that lengths share ids: 41 still maps to 40, and 42 and 43 both map to
// 41. The last entry is 2013265944, so everything from there to UINT32_MAX gets id 255.
TEST(FieldNormCodeTest, LengthsToIds) {
  struct Case {
    uint32_t length;
    uint8_t id;
  };
  const Case cases[] = {
      {0, 0},
      {39, 39},
      {40, 40},
      {41, 40},
      {42, 41},
      {43, 41},
      {100, 57},
      {1000, 87},
      {32791, 127},
      {32792, 128},
      {2013265943, 254},
      {2013265944, 255},
      {UINT32_MAX, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(length_to_fieldnorm_id(c.length), c.id);
  }
}

TEST(FieldNormCodeTest, TableAndSearchAgreeWithALinearScan) {
  EXPECT_EQ(FIELDNORM_ID_TO_LENGTH[41], 42u);
  EXPECT_EQ(FIELDNORM_ID_TO_LENGTH[48], 56u);
  EXPECT_EQ(FIELDNORM_ID_TO_LENGTH[56], 88u);
  // Starts at 1 because entry 0 has no entry before it to compare with.
  for (uint32_t id = 1; id < 256; ++id) {
    // Strict growth is what makes the checks below valid: if two entries were equal, length - 1
    // would not belong to id - 1.
    ASSERT_LT(FIELDNORM_ID_TO_LENGTH[id - 1], FIELDNORM_ID_TO_LENGTH[id]);
    const uint32_t length = FIELDNORM_ID_TO_LENGTH[id];
    // Each entry maps to its own id, the value just below it to the id below.
    EXPECT_EQ(length_to_fieldnorm_id(length), id);
    EXPECT_EQ(length_to_fieldnorm_id(length - 1), id - 1);
    EXPECT_EQ(fieldnorm_id_to_length(static_cast<uint8_t>(id)), length);
  }
}

// Fields 0 and 2 are the two with norms; the tests rely on these numbers. The checks are
// EXPECT_THAT because the ASSERT forms need a function that returns void.
schema::Schema two_norm_fields() {
  schema::SchemaBuilder builder;
  // 0: text with norms; 1: text without norms; 2: u64 indexed with norms;
  // 3: JSON (never has norms).
  EXPECT_THAT(builder.add_text_field("a", {.indexing = schema::TextFieldIndexing{}}), IsOk());
  EXPECT_THAT(
      builder.add_text_field("b", {.indexing = schema::TextFieldIndexing{}.set_fieldnorms(false)}),
      IsOk());
  EXPECT_THAT(builder.add_u64_field("c", {.indexed = true, .fieldnorms = true}), IsOk());
  EXPECT_THAT(builder.add_json_field("d", {}), IsOk());
  return std::move(builder).build();
}

// Documents may be skipped when recording: going from 0 to 3 fills 1 and 2 with id 0, and pad_to
// adds what is missing at the end.
TEST(FieldNormsWriterTest, RecordsPadsAndCountsCapacity) {
  FieldNormsWriter writer = FieldNormsWriter::from_schema(two_norm_fields());
  // Nothing is recorded yet: the count is reserved capacity, 1000 bytes for each of the two fields
  // with norms.
  EXPECT_EQ(writer.memory_usage(), 2000u);
  writer.record(0, Field(0), 3);
  writer.record(3, Field(0), 1000);
  writer.record(0, Field(1), 5);   // no norms: ignored
  writer.record(0, Field(17), 5);  // beyond the schema: ignored
  writer.record(1, Field(2), 0);
  writer.pad_to(5);
  // Ids are stored, not lengths: 3 stays 3, but 1000 becomes 87.
  EXPECT_THAT(*writer.fieldnorm_ids(Field(0)), testing::ElementsAre(3, 0, 0, 87, 0));
  EXPECT_THAT(*writer.fieldnorm_ids(Field(2)), testing::ElementsAre(0, 0, 0, 0, 0));
  // A field without norms answers with no value, which differs from a field whose ids are all
  // zero.
  EXPECT_EQ(writer.fieldnorm_ids(Field(1)), std::nullopt);
  EXPECT_EQ(writer.fieldnorm_ids(Field(3)), std::nullopt);
  // pad_to sets the exact size, so a smaller number cuts entries off.
  writer.pad_to(2);
  EXPECT_THAT(*writer.fieldnorm_ids(Field(0)), testing::ElementsAre(3, 0));
  // Starts at 2 because the cut left two entries in this field; recording document 0 or 1 again
  // would be refused.
  for (DocId doc = 2; doc < 3000; ++doc) writer.record(doc, Field(2), doc);
  // A lower bound: field 2 now holds 3000 one-byte ids and field 0 keeps its 1000, while the exact
  // growth of the buffer is left open.
  EXPECT_GE(writer.memory_usage(), 1000u + 3000u);
}

// Documents must come in increasing order. After document 2 both 2 and 1 are refused, even though
// 1 was merely filled with zero. EXPECT_DEATH runs its statement in a child process, so the first
// failure does not affect the writer used for the second.
TEST(FieldNormsWriterDeathTest, RefusesASecondRecordOfADocument) {
  FieldNormsWriter writer = FieldNormsWriter::from_schema(two_norm_fields());
  writer.record(2, Field(0), 3);
  EXPECT_DEATH(writer.record(2, Field(0), 4), "Cannot register a given fieldnorm twice");
  EXPECT_DEATH(writer.record(1, Field(0), 4), "Cannot register a given fieldnorm twice");
}

class FieldNormsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = directory::MmapDirectory::open(temp_.path());
    ASSERT_THAT(dir, IsOk());
    dir_.emplace(std::move(dir).value());
  }

  // Flushes the writer as a segment of max_doc documents and opens the file.
  FieldNormReaders flush(FieldNormsWriter& writer, DocId max_doc, const char* name) {
    // Gives every field with norms exactly max_doc ids before writing, including fields that no
    // document had.
    writer.pad_to(max_doc);
    auto file = dir_->open_write(name);
    EXPECT_THAT(file, IsOk());
    FieldNormsSerializer serializer(std::move(file).value());
    EXPECT_THAT(writer.write_to(serializer), IsOk());
    // Closing consumes the serializer and has to come before the file is opened for reading.
    EXPECT_THAT(std::move(serializer).close(), IsOk());
    auto slice = dir_->open_read(name);
    EXPECT_THAT(slice, IsOk());
    auto readers = FieldNormReaders::open(*slice);
    EXPECT_THAT(readers, IsOk());
    return std::move(readers).value();
  }

  // Two layers are unwrapped: the result of the lookup, then the optional that is empty for a
  // field without a section. Use it just for fields known to have one.
  static FieldNormReader field(const FieldNormReaders& readers, uint32_t field) {
    auto reader = readers.get_field(Field(field));
    EXPECT_THAT(reader, IsOk());
    EXPECT_TRUE(reader->has_value());
    return **reader;
  }

  // Declared before dir_, so it is destroyed after it and the directory on disk outlives the
  // object that uses it.
  kx::testkit::TempDir temp_;
  std::optional<directory::MmapDirectory> dir_;
};

TEST_F(FieldNormsFileTest, OneSectionOfMaxDocIdsPerFieldWithNorms) {
  FieldNormsWriter writer = FieldNormsWriter::from_schema(two_norm_fields());
  writer.record(0, Field(0), 42);
  writer.record(3, Field(0), 100);
  const FieldNormReaders readers = flush(writer, 5, "seg.fieldnorm");

  const FieldNormReader a = field(readers, 0);
  EXPECT_FALSE(a.is_constant());
  EXPECT_EQ(a.num_docs(), 5u);
  EXPECT_THAT(a.fieldnorm_ids(), testing::ElementsAre(41, 0, 0, 57, 0));
  // The stored form loses detail: 100 was recorded as id 57, which reads back as 96.
  EXPECT_EQ(a.length_for_doc(3), 96u);
  // No document had a value in field 2: still max_doc zero ids.
  EXPECT_THAT(field(readers, 2).fieldnorm_ids(), testing::ElementsAre(0, 0, 0, 0, 0));
  // No norms, JSON, and a number beyond the schema: all three give a successful lookup without a
  // reader, not an error.
  for (uint32_t without : {1u, 3u, 9u}) {
    auto reader = readers.get_field(Field(without));
    ASSERT_THAT(reader, IsOk());
    EXPECT_EQ(*reader, std::nullopt) << without;
  }

  // The file: the two sections, then the composite table.
  auto slice = dir_->open_read("seg.fieldnorm");
  ASSERT_THAT(slice, IsOk());
  auto bytes = slice->read_bytes();
  ASSERT_THAT(bytes, IsOk());
  const std::vector<uint8_t> file(bytes->as_span().begin(), bytes->as_span().end());
  // Field 2 starts at offset 5 because field 0 takes five bytes, one per document. The table is 1
  // + 6 + 6 = 13 bytes, and its length follows as a little-endian number in the last four bytes,
  // where a reader can find it from the end.
  EXPECT_THAT(file, testing::ElementsAre(41, 0, 0, 57, 0, 0, 0, 0, 0, 0,  // sections
                                         0x82,                            // 2 sections
                                         0x80, 0, 0, 0, 0, 0x80,          // +0: (0, 0)
                                         0x85, 2, 0, 0, 0, 0x80,          // +5: (2, 0)
                                         13, 0, 0, 0));                   // table length
}

TEST_F(FieldNormsFileTest, DamagedTableIsAnError) {
  {
    auto file = dir_->open_write("bad.fieldnorm");
    ASSERT_THAT(file, IsOk());
    // The last four bytes claim a table of 200 bytes in a file of seven, so opening has to fail
    // instead of reading before the start.
    const uint8_t junk[] = {1, 2, 3, 200, 0, 0, 0};
    ASSERT_THAT(file->write_all(junk), IsOk());
    ASSERT_THAT(file->terminate(), IsOk());
  }
  auto slice = dir_->open_read("bad.fieldnorm");
  ASSERT_THAT(slice, IsOk());
  auto readers = FieldNormReaders::open(*slice);
  ASSERT_TRUE(readers.is_err());
  EXPECT_TRUE(readers.error().is<KestrixError::IoError>()) << readers.error().debug();
}

// The merge copies ids and does not compute them again from lengths. Each address names a segment
// and a document in it, and the order list alone decides what is kept: document 1 of segment 0 and
// document 0 of segment 1 are not in it and disappear.
TEST_F(FieldNormsFileTest, MergeCopiesIdsInTheNewDocumentOrder) {
  // Segment 0 keeps documents 0 and 2, segment 1 document 1.
  FieldNormsWriter w0 = FieldNormsWriter::from_schema(two_norm_fields());
  // Lengths 10 to 12 are small enough to be their own ids, so the expected 10 and 12 can be read
  // off directly.
  for (DocId doc = 0; doc < 3; ++doc) w0.record(doc, Field(0), 10 + doc);
  FieldNormsWriter w1 = FieldNormsWriter::from_schema(two_norm_fields());
  for (DocId doc = 0; doc < 2; ++doc) w1.record(doc, Field(0), 1000 * (doc + 1));
  // The FieldNormReaders from each flush are temporaries; the single readers taken from them are
  // still used after those are gone.
  const std::vector<FieldNormReader> sources = {field(flush(w0, 3, "s0.fieldnorm"), 0),
                                                field(flush(w1, 2, "s1.fieldnorm"), 0)};
  const std::vector<DocAddress> order = {{0, 0}, {0, 2}, {1, 1}};
  const std::vector<uint8_t> merged = remap_fieldnorm_ids(sources, order);
  EXPECT_THAT(merged, testing::ElementsAre(10, 12, length_to_fieldnorm_id(2000)));

  auto file = dir_->open_write("merged.fieldnorm");
  ASSERT_THAT(file, IsOk());
  FieldNormsSerializer serializer(std::move(file).value());
  ASSERT_THAT(serializer.serialize_field(Field(0), merged), IsOk());
  // An empty section is still a section: the lookup below finds a reader with zero documents, not
  // a missing field.
  ASSERT_THAT(serializer.serialize_field(Field(2), {}), IsOk());  // no documents: empty
  ASSERT_THAT(std::move(serializer).close(), IsOk());
  auto slice = dir_->open_read("merged.fieldnorm");
  ASSERT_THAT(slice, IsOk());
  auto readers = FieldNormReaders::open(*slice);
  ASSERT_THAT(readers, IsOk());
  EXPECT_THAT(field(*readers, 0).fieldnorm_ids(), testing::ElementsAreArray(merged));
  EXPECT_EQ(field(*readers, 2).num_docs(), 0u);
}

TEST(FieldNormReaderTest, ConstantFormAnswersOneIdForEveryDocument) {
  // The first argument is the number of documents, the second the id they all share. Id 1 stands
  // for length 1.
  const FieldNormReader reader = FieldNormReader::constant(1000, 1);
  EXPECT_TRUE(reader.is_constant());
  EXPECT_EQ(reader.num_docs(), 1000u);
  EXPECT_EQ(reader.id_for_doc(0), 1);
  EXPECT_EQ(reader.id_for_doc(999), 1);
  EXPECT_EQ(reader.length_for_doc(500), 1u);
}

// Three ids are stored, so document 2 is the last real one, and anything from 3 up reads as id 0
// with length 0. The merge takes the same route: address {0, 5} gives 0 where {0, 1} gives the
// stored 8.
TEST(FieldNormReaderTest, DocumentsPastADamagedSectionReadAsIdZero) {
  // A section shorter than its segment, or a doc id from damaged postings:
  // scoring and merging go on with id 0 instead of stopping the program.
  const std::vector<uint8_t> ids = {7, 8, 9};
  const FieldNormReader reader{kestrix_common::SharedBytes(ids)};
  EXPECT_EQ(reader.id_for_doc(2), 9);
  EXPECT_EQ(reader.id_for_doc(3), 0);
  EXPECT_EQ(reader.length_for_doc(0x7FFF'FFFF), 0u);
  const std::vector<FieldNormReader> sources = {reader};
  const std::vector<DocAddress> order = {{0, 1}, {0, 5}};
  EXPECT_THAT(remap_fieldnorm_ids(sources, order), testing::ElementsAre(8, 0));
}

TEST(FieldNormsSerializerDeathTest, RefusesAFieldWrittenTwice) {
  kx::testkit::TempDir temp;
  auto dir = directory::MmapDirectory::open(temp.path());
  ASSERT_THAT(dir, IsOk());
  auto file = dir->open_write("twice.fieldnorm");
  ASSERT_THAT(file, IsOk());
  FieldNormsSerializer serializer(std::move(file).value());
  // Even an empty section registers its field, so the second call for the same field hits the
  // assertion.
  ASSERT_THAT(serializer.serialize_field(Field(1), {}), IsOk());
  EXPECT_DEATH((void)serializer.serialize_field(Field(1), {}),
               "assertion failed: !self.offsets.iter\\(\\).any\\(\\|el\\| el.0 == file_addr\\)");
}

}  // namespace
}  // namespace kestrix::fieldnorm
