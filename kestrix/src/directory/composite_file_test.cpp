/*
 * Tests the composite file format in both directions: what CompositeWrite produces is compared
 * byte for byte or read back, and handmade or damaged bytes are given to CompositeFile::open(). A
 * file is the section data, a table (entry count, then offset delta, field and ordinal per entry)
 * and the table's length in four little-endian bytes. In the table's variable-length integers the
 * high bit marks the last byte, so 0x85 is 5. Each writing test fills a local byte vector and
 * closes the writer before it looks at the bytes.
 */
#include "kestrix/directory/composite_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kx/testkit/damage.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"

namespace kestrix::directory {
namespace {

using kestrix_common::FileSlice;
using kestrix_common::SharedBytes;
using kestrix_common::VecWriter;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;

using Bytes = std::vector<uint8_t>;

// The writer appends to the caller's vector, which must outlive it; the tests therefore declare
// the vector first.
WritePtr vec_write_ptr(Bytes& out) { return WritePtr(std::make_unique<VecWriter>(out)); }

// ASSERT_THAT returns from the enclosing function only, so this helper must return void, and after
// a failure the calling test still goes on.
void write_text(CompositeWrite<>::SectionWriter& w, std::string_view text) {
  ASSERT_THAT(w.write_all(text), IsOk());
}

std::string section_text(const CompositeFile& file, uint32_t field, uint64_t ordinal = 0) {
  auto slice = file.open_read_with_idx(field, ordinal);
  if (!slice.has_value()) return "<none>";
  auto bytes = slice->read_bytes();
  EXPECT_THAT(bytes, IsOk());
  return std::string(bytes->as_span().begin(), bytes->as_span().end());
}

kx::IoResult<CompositeFile> open_bytes(const Bytes& bytes) {
  return CompositeFile::open(FileSlice(SharedBytes(bytes)));
}

TEST(CompositeFileTest, EmptyFileIsCountAndLength) {
  Bytes out;
  CompositeWrite<> w(vec_write_ptr(out));
  ASSERT_THAT(std::move(w).close(), IsOk());
  // 0x80 is a count of 0, and the table length is 1. Of the 5 bytes, 5 - 4 - 1 = 0 remain for
  // data.
  EXPECT_EQ(out, (Bytes{0x80, 0x01, 0x00, 0x00, 0x00}));
  auto file = open_bytes(out);
  ASSERT_THAT(file, IsOk());
  EXPECT_TRUE(file->data().is_empty());
  EXPECT_TRUE(file->sections().empty());
  EXPECT_FALSE(file->open_read(0).has_value());
}

TEST(CompositeFileTest, SectionsCoverWhatWasWrittenBetweenStarts) {
  Bytes out;
  CompositeWrite<> w(vec_write_ptr(out));
  write_text(w.start_section(3), "three");
  // Sections 1 and 7 both start at offset 5, so section 1 covers the empty range from 5 to 5 and
  // the delta of section 7 is 0.
  w.start_section(1);  // immediately followed by the next one: empty
  write_text(w.start_section(7), "seven");
  write_text(w.start_section(2, 1), "two-one");
  // Bytes written after the last start belong to the last section.
  ASSERT_THAT(w.start_section(9).write_all(std::string_view("nine")), IsOk());
  ASSERT_THAT(w.start_section(4).write_all(std::string_view("four")), IsOk());
  ASSERT_THAT(std::move(w).close(), IsOk());

  // The exact bytes: sections, then count 6 and per entry delta, field, ordinal.
  const std::string sections = "threeseventwo-oneninefour";
  Bytes expected(sections.begin(), sections.end());
  // Offsets are stored as differences: starts 0, 5, 5, 10, 17 and 21 become 0, 5, 0, 5, 7 and 4.
  // The last section has no successor and ends where the table starts, at 25.
  const Bytes table = {0x86,                     // 6 entries
                       0x80, 3, 0, 0, 0, 0x80,   // field 3 at 0
                       0x85, 1, 0, 0, 0, 0x80,   // field 1 at 5
                       0x80, 7, 0, 0, 0, 0x80,   // field 7 at 5
                       0x85, 2, 0, 0, 0, 0x81,   // field 2, ordinal 1, at 10
                       0x87, 9, 0, 0, 0, 0x80,   // field 9 at 17
                       0x84, 4, 0, 0, 0, 0x80};  // field 4 at 21
  expected.insert(expected.end(), table.begin(), table.end());
  // The table has 1 + 6 * 6 = 37 bytes, so the length fits in the lowest byte and the other three
  // are zero.
  expected.insert(expected.end(), {static_cast<uint8_t>(table.size()), 0, 0, 0});
  EXPECT_EQ(out, expected);

  auto file = open_bytes(out);
  ASSERT_THAT(file, IsOk());
  EXPECT_EQ(section_text(*file, 3), "three");
  EXPECT_EQ(section_text(*file, 1), "");
  EXPECT_TRUE(file->open_read(1).has_value());
  EXPECT_EQ(section_text(*file, 7), "seven");
  EXPECT_EQ(section_text(*file, 2), "<none>");  // ordinal 1 only
  EXPECT_EQ(section_text(*file, 2, 1), "two-one");
  EXPECT_EQ(section_text(*file, 9), "nine");
  EXPECT_EQ(section_text(*file, 4), "four");
  EXPECT_EQ(section_text(*file, 5), "<none>");
  EXPECT_EQ(file->data().len(), sections.size());
}

TEST(CompositeFileTest, RoundTripsRandomSectionsByteExactly) {
  auto rng = kx::testkit::seeded_rng();
  for (int round = 0; round < 10; ++round) {
    // The map keeps field ids unique, as the writer aborts on a repeated one. A repeated random id
    // replaces the earlier bytes, so the count to expect below is fields.size(), not num_fields.
    std::map<uint32_t, Bytes> fields;
    // From 0 to 19 fields, so a file without sections can occur too; a section may likewise be
    // empty.
    const int num_fields = static_cast<int>(rng() % 20);
    for (int i = 0; i < num_fields; ++i) {
      Bytes bytes(rng() % 20000);
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
      fields[static_cast<uint32_t>(rng())] = std::move(bytes);
    }
    Bytes out;
    CompositeWrite<> w(vec_write_ptr(out));
    for (const auto& [field, bytes] : fields) {
      ASSERT_THAT(w.start_section(field).write_all(std::span<const uint8_t>(bytes)), IsOk());
    }
    ASSERT_THAT(std::move(w).close(), IsOk());
    auto file = open_bytes(out);
    ASSERT_THAT(file, IsOk());
    EXPECT_EQ(file->sections().size(), fields.size());
    for (const auto& [field, bytes] : fields) {
      auto slice = file->open_read(field);
      ASSERT_TRUE(slice.has_value());
      EXPECT_EQ(*slice->read_bytes(), SharedBytes(bytes));
    }
  }
}

// The writer refuses to start a section twice, so these bytes are made by hand. The table takes 13
// of the 21 bytes and starts at 4, which gives the ranges 0 to 2 and 2 to 4; the second one wins.
TEST(CompositeFileTest, LaterTableEntryReplacesEarlier) {
  // "abcd", then two entries for field 5: at 0 and at 2.
  Bytes bytes = {'a',  'b', 'c', 'd', 0x82, 0x80, 5,  0, 0, 0, 0x80,
                 0x82, 5,   0,   0,   0,    0x80, 13, 0, 0, 0};
  auto file = open_bytes(bytes);
  ASSERT_THAT(file, IsOk());
  EXPECT_EQ(section_text(*file, 5), "cd");
}

TEST(CompositeFileTest, RefusesDamagedTables) {
  struct Case {
    const char* name;
    Bytes bytes;
    kx::IoErrorKind kind;
    std::string text;
  };
  // Cut-off input fails differently by type: a variable-length integer gives InvalidData, a fixed
  // four-byte field UnexpectedEof. The absurd count is 33554431 with one whole entry behind it, so
  // reading stops at the second. The huge offset is 2^64 - 1; open() compares it with the room
  // left, here 0, before adding it, since the sum could wrap around.
  const Case cases[] = {
      {"too short",
       {1, 0, 0},
       kx::IoErrorKind::InvalidData,
       "Composite file corrupted: 3 bytes cannot hold the table length."},
      {"table longer than file",
       {0x80, 2, 0, 0, 0},
       kx::IoErrorKind::InvalidData,
       "Composite file corrupted: a table of 2 bytes does not fit in 5 bytes."},
      {"huge table length",
       {0x80, 0xFF, 0xFF, 0xFF, 0xFF},
       kx::IoErrorKind::InvalidData,
       "Composite file corrupted: a table of 4294967295 bytes does not fit in 5 bytes."},
      {"count runs out",
       {0x01, 1, 0, 0, 0},
       kx::IoErrorKind::InvalidData,
       "Reach end of buffer while reading VInt"},
      {"field runs out",
       {0x81, 0x80, 7, 0, 4, 0, 0, 0},
       kx::IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"absurd count",
       {0x7F, 0x7F, 0x7F, 0x8F, 0x80, 1, 0, 0, 0, 0x80, 10, 0, 0, 0},
       kx::IoErrorKind::InvalidData,
       "Reach end of buffer while reading VInt"},
      {"offset past table",
       {'x', 0x81, 0x82, 1, 0, 0, 0, 0x80, 7, 0, 0, 0},
       kx::IoErrorKind::InvalidData,
       "Composite file corrupted: section 0 starts past the table at 1."},
      {"huge offset",
       {0x82, 0x80, 1,    0,    0, 0, 0x80, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F,
        0x7F, 0x7F, 0x7F, 0x81, 1, 0, 0,    0,    0x80, 22,   0,    0,    0},
       kx::IoErrorKind::InvalidData,
       "Composite file corrupted: section 1 starts past the table at 0."},
  };
  for (const Case& c : cases) {
    // Names the case in each failure message, as all cases share the same checks.
    SCOPED_TRACE(c.name);
    auto r = open_bytes(c.bytes);
    // Must stop the test on success, because the lines below read the error.
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(CompositeFileTest, DamagedFilesNeverYieldSectionsOutsideData) {
  Bytes out;
  CompositeWrite<> w(vec_write_ptr(out));
  write_text(w.start_section(0), "alpha");
  write_text(w.start_section(1), "beta");
  write_text(w.start_section(2), "gamma");
  ASSERT_THAT(std::move(w).close(), IsOk());

  std::vector<Bytes> damaged = kx::testkit::all_single_byte_flips(out);
  // Stops before out.size(), where the copy would be whole. Lengths below 4 cannot even hold the
  // table length.
  for (size_t n = 0; n < out.size(); ++n) damaged.push_back(kx::testkit::truncate(out, n));
  for (const Bytes& bytes : damaged) {
    auto file = open_bytes(bytes);
    // Both outcomes are allowed: open() reads only the table and its length, so damage to a
    // section byte goes unnoticed. What must hold is that each range of an opened file runs
    // forwards and ends within the data.
    if (file.is_err()) continue;
    for (const auto& [addr, range] : file->sections()) {
      EXPECT_LE(range.first, range.second);
      EXPECT_LE(range.second, file->data().len());
      auto slice = file->open_read_with_idx(addr.field, addr.ordinal);
      ASSERT_TRUE(slice.has_value());
      EXPECT_THAT(slice->read_bytes(), IsOk());
    }
  }
}

// The suffix DeathTest makes googletest run this suite before the others. The statement runs in a
// child process, and its error output must match the pattern, a regular expression, hence the
// escaped brackets and bars.
TEST(CompositeFileDeathTest, StartingASectionTwiceIsABug) {
  Bytes out;
  CompositeWrite<> w(vec_write_ptr(out));
  w.start_section(4);
  EXPECT_DEATH(w.start_section(4),
               "assertion failed: !self.offsets.iter\\(\\).any\\(\\|el\\| el.0 == file_addr\\)");
}

}  // namespace
}  // namespace kestrix::directory
