/*
 * Checks the columnar reader against files built in memory. Files from sample_file go through the
 * real writer and cover lookup, listing and, after single bytes are overwritten, the footer
 * checks. Files from file_with_key carry one handmade dictionary entry, which makes it possible to
 * store keys and ranges that the reader must refuse. Both kinds are opened through the local open
 * helper, and errors are compared by kind and often by message.
 */
#include "kestrix_columnar/columnar/reader/columnar_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrix_columnar/columnar/writer/columnar_writer.h"
#include "kestrix_columnar/columnar/writer/serializer.h"

namespace kestrix_columnar::columnar {
namespace {

using Bytes = std::vector<uint8_t>;

// Two rows with four columns: a appears once as a number and once as a string, ab has a as its
// prefix, and the last name ends in FF, which is not valid UTF-8. The tests below depend on each
// of these.
Bytes sample_file() {
  writer::ColumnarWriter w;
  EXPECT_TRUE(w.record_numerical(0, "a", NumericalValue::I64(-1)).is_ok());
  w.record_str(0, "a", "x");
  w.record_bool(0, "ab", true);
  w.record_bool(1, std::string_view("b\xFF", 2), true);
  Bytes out;
  kestrix_common::VecWriter sink(out);
  EXPECT_TRUE(std::move(w).serialize(2, sink).is_ok());
  return out;
}

kx::IoResult<std::shared_ptr<const ColumnarReader>> open(const Bytes& bytes) {
  // The bytes are copied so that the reader has its own buffer and callers can pass a temporary.
  return ColumnarReader::open(kestrix_common::FileSlice(kestrix_common::SharedBytes(Bytes(bytes))));
}

std::vector<ColumnType> types_of(const std::vector<DynamicColumnHandle>& handles) {
  std::vector<ColumnType> types;
  for (const auto& h : handles) types.push_back(h.column_type);
  return types;
}

TEST(ColumnarReaderTest, ReadColumnsFindsExactlyTheNameByTypeCode) {
  auto reader = open(sample_file());
  ASSERT_TRUE(reader.is_ok());
  EXPECT_EQ(reader.value()->num_rows(), 2u);
  EXPECT_EQ(reader.value()->format_version(), 2u);
  auto a = reader.value()->read_columns("a");
  ASSERT_TRUE(a.is_ok());
  EXPECT_THAT(types_of(a.value()), testing::ElementsAre(ColumnType::I64, ColumnType::Str));
  auto ab = reader.value()->read_columns("ab");
  ASSERT_TRUE(ab.is_ok());
  EXPECT_THAT(types_of(ab.value()), testing::ElementsAre(ColumnType::Bool));
  // An unknown name is a successful lookup with no handles, not an error.
  auto none = reader.value()->read_columns("zz");
  ASSERT_TRUE(none.is_ok());
  EXPECT_TRUE(none.value().empty());
}

TEST(ColumnarReaderTest, AllColumnsInKeyOrderWithLossyNames) {
  auto reader = open(sample_file());
  ASSERT_TRUE(reader.is_ok());
  auto all = reader.value()->list_columns();
  ASSERT_TRUE(all.is_ok());
  std::vector<std::string> names;
  for (const auto& [name, h] : all.value()) names.push_back(name);
  // The name a is listed twice because each type has its own key, and the FF byte comes back as EF
  // BF BD, the UTF-8 form of the replacement character.
  EXPECT_THAT(names, testing::ElementsAre("a", "a", "ab", "b\xEF\xBF\xBD"));
  // The handles cover the column bodies back to back.
  uint64_t total = 0;
  for (const auto& [name, h] : all.value()) total += h.file_slice.len();
  const Bytes file = sample_file();
  // The dictionary and the footer take space too, so the bodies must add up to less than the file.
  EXPECT_LT(total, file.size());
}

TEST(ColumnarReaderTest, FooterChecks) {
  const Bytes good = sample_file();
  struct Case {
    const char* what;
    size_t offset_from_end;
    uint8_t byte;
  };
  // offsets from the end: magic at 4, version at 8.
  for (const Case& c :
       {Case{"wrong magic", 1, 0x43}, Case{"version 3", 8, 3}, Case{"version 0", 8, 0}}) {
    SCOPED_TRACE(c.what);
    Bytes bad = good;
    // The footer integers are little-endian, so offset 8 is the low byte of the version and offset
    // 1 the high byte of the magic.
    bad[bad.size() - c.offset_from_end] = c.byte;
    auto r = open(bad);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error().kind(), kx::IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().message(), "Invalid data");
  }
  Bytes v1 = good;
  // Version 1 passes the same footer checks, and the reader reports the number it found.
  v1[v1.size() - 8] = 1;
  auto r1 = open(v1);
  ASSERT_TRUE(r1.is_ok());
  EXPECT_EQ(r1.value()->format_version(), 1u);
  // Too short for a footer; a dictionary length beyond the body.
  EXPECT_FALSE(open(Bytes(good.end() - 19, good.end())).is_ok());
  Bytes long_dict = good;
  // The dictionary length fills the 8 bytes from 20 to 13 before the end. This sets its highest
  // byte, giving a length far beyond the file.
  long_dict[long_dict.size() - 13] = 0x7F;
  auto r2 = open(long_dict);
  ASSERT_FALSE(r2.is_ok());
  EXPECT_EQ(r2.error().kind(), kx::IoErrorKind::InvalidData);
}

// Two bytes of column data and a column dictionary of one key written by
// hand.
Bytes file_with_key(const Bytes& key, kestrix_sstable::ByteRange range) {
  Bytes file{0xAA, 0xBB};
  Bytes dictionary;
  {
    // The writer fills dictionary and goes out of scope with this block, before the bytes are
    // copied into the file.
    kestrix_sstable::Writer<kestrix_sstable::RangeSSTable, kestrix_common::VecWriter> w{
        kestrix_common::VecWriter(dictionary)};
    EXPECT_TRUE(w.insert(std::span<const uint8_t>(key), range).is_ok());
    EXPECT_TRUE(std::move(w).finish().is_ok());
  }
  file.insert(file.end(), dictionary.begin(), dictionary.end());
  // The footer fields follow in the order open reads them: dictionary length, row count 1, version
  // 2, magic.
  kestrix_common::append_le(dictionary.size(), 8, file);
  kestrix_common::append_le(1, 4, file);
  kestrix_common::append_le(2, 4, file);
  kestrix_common::append_le(writer::COLUMNAR_MAGIC, 4, file);
  return file;
}

TEST(ColumnarReaderTest, DamagedDictionaryEntries) {
  struct Case {
    const char* what;
    Bytes key;
    kestrix_sstable::ByteRange range;
    const char* read_columns_error;  // of read_columns("a"); nullptr: none
    const char* list_error;
  };
  const Case cases[] = {
      {"type code 9", {'a', 0x00, 9}, {0, 2}, "Unknown column code `9`", "Unknown column code `9`"},
      {"range past the column data", {'a', 0x00, 1}, {0, 3}, "Invalid data", "Invalid data"},
      {"range ending before it starts", {'a', 0x00, 1}, {2, 1}, "Invalid data", "Invalid data"},
      {"key of one byte", {'a'}, {0, 2}, nullptr, "Invalid data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reader = open(file_with_key(c.key, c.range));
    // Opening succeeds even with a bad entry, because codes and ranges are checked when a lookup
    // or listing reaches them.
    ASSERT_TRUE(reader.is_ok());
    auto a = reader.value()->read_columns("a");
    if (c.read_columns_error == nullptr) {
      // The key 61 sorts before the lower bound 61 00, so the lookup passes it by, while the
      // listing visits it and fails on its size.
      ASSERT_TRUE(a.is_ok());
      EXPECT_TRUE(a.value().empty());
    } else {
      ASSERT_FALSE(a.is_ok());
      EXPECT_EQ(a.error().kind(), kx::IoErrorKind::InvalidData);
      EXPECT_EQ(a.error().message(), c.read_columns_error);
    }
    auto all = reader.value()->list_columns();
    // One bad entry fails the whole listing; it is not skipped.
    ASSERT_FALSE(all.is_ok());
    EXPECT_EQ(all.error().kind(), kx::IoErrorKind::InvalidData);
    EXPECT_EQ(all.error().message(), c.list_error);
  }
}

}  // namespace
}  // namespace kestrix_columnar::columnar
