// A segment's ".term" file: one dictionary per field written as a section of
// the composite file through a directory, and read back in place from the
// memory-mapped file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrix/directory/composite_file.h"
#include "kestrix/directory/mmap_directory.h"
#include "kestrix/termdict/termdict.h"
#include "kestrix/termdict/termdict_testing.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::termdict {
namespace termdict_composite_test {
namespace {

using directory::CompositeFile;
using directory::CompositeWrite;
using directory::MmapDirectory;
using directory::WritePtr;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using testutil::Bytes;
using testutil::Entries;

TEST(TermDictionaryCompositeTest, OneDictionaryPerFieldReadInPlace) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  // Field 0: a few thousand terms; field 1: none; field 2: one; field 3 is
  // not indexed and has no section.
  std::vector<Entries> fields(3);
  while (fields[0].size() < 3000) {
    std::string key;
    for (size_t i = 0, n = 1 + rng() % 9; i < n; ++i)
      key.push_back(static_cast<char>('a' + rng() % 8));
    fields[0][testutil::bytes_of(key)];
  }
  testutil::fill_term_infos(fields[0], rng);
  fields[2] = testutil::entries_of({"only"});

  kx::testkit::TempDir temp;
  auto dir = MmapDirectory::open(temp.path());
  ASSERT_THAT(dir, IsOk());
  {
    auto file = dir->open_write("seg.term");
    ASSERT_THAT(file, IsOk());
    CompositeWrite<WritePtr> composite(std::move(file).value());
    for (uint32_t field = 0; field < fields.size(); ++field) {
      using Section = CompositeWrite<WritePtr>::SectionWriter;
      auto builder = TermDictionaryBuilder<Section*>::create(&composite.start_section(field));
      ASSERT_THAT(builder, IsOk());
      for (const auto& [key, info] : fields[field]) {
        ASSERT_THAT(builder->insert_key(key), IsOk());
        ASSERT_THAT(builder->insert_value(info), IsOk());
      }
      ASSERT_THAT(std::move(builder).value().finish(), IsOk());
    }
    ASSERT_THAT(std::move(composite).close(), IsOk());
  }

  auto slice = dir->open_read("seg.term");
  ASSERT_THAT(slice, IsOk());
  auto mapped = slice->read_bytes();
  ASSERT_THAT(mapped, IsOk());
  auto composite = CompositeFile::open(*slice);
  ASSERT_THAT(composite, IsOk());
  for (uint32_t field = 0; field < fields.size(); ++field) {
    SCOPED_TRACE(field);
    std::optional<kestrix_common::FileSlice> section = composite->open_read(field);
    ASSERT_TRUE(section.has_value());
    auto dict = TermDictionary::open(*section);
    ASSERT_THAT(dict, IsOk());
    // The transducer is read where it lies in the mapping: no copy.
    const uint8_t* fst_bytes = dict->fst().bytes().data();
    EXPECT_GE(fst_bytes, mapped->data());
    EXPECT_LT(fst_bytes, mapped->data() + mapped->len());
    EXPECT_EQ(fst_bytes, mapped->data() + section->start() - slice->start());

    EXPECT_EQ(dict->num_terms(), fields[field].size());
    EXPECT_EQ(testutil::collect(dict->stream().value()),
              testutil::reference_items(fields[field], [](const Bytes&) { return true; }));
    for (const auto& [key, info] : fields[field]) {
      ASSERT_THAT(dict->get(key), IsOkAndEq(std::optional<TermInfo>(info)));
    }
  }
  // A field without a section reads as the empty dictionary.
  EXPECT_FALSE(composite->open_read(3).has_value());
  const TermDictionary missing = TermDictionary::empty();
  EXPECT_THAT(missing.term_ord("only"), IsOkAndEq(std::optional<TermOrdinal>()));
}

}  // namespace
}  // namespace termdict_composite_test
}  // namespace kestrix::termdict
