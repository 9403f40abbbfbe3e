/*
 * Pins the JSON spellings of the compressors, the error text for refused ones and the decompressor
 * ids. The JSON cases go through read, which parses the text and hands a cursor over it to
 * read_compressor.
 */
#include "kestrix/store/compressors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kx/testkit/matchers.h"

namespace kestrix::store {
namespace {

using kestrix_common::JsonCursor;
using kestrix_common::JsonEvents;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOkAndEq;

kestrix_common::JsonResult<Compressor> read(std::string_view json) {
  JsonEvents events = JsonEvents::parse(json);
  // The cursor is built on the parsed events, so they are kept in a local variable while it reads.
  JsonCursor cursor(events);
  return read_compressor(cursor);
}

TEST(CompressorTest, ReadsItsJsonText) {
  EXPECT_THAT(read(R"("none")"), IsOkAndEq(Compressor::None));
  EXPECT_THAT(read(R"("lz4")"), IsOkAndEq(Compressor::Lz4));
  EXPECT_EQ(compressor_name(Compressor::None), "none");
  EXPECT_EQ(compressor_name(Compressor::Lz4), "lz4");
}

TEST(CompressorTest, RefusesOtherTexts) {
  const std::string zstd =
      "unsupported variant `zstd`, please enable Kestrix's `zstd-compression` feature";
  struct Case {
    const char* json;
    std::string text;
  };
  // Names are case-sensitive. The column is that of the token's last character: "LZ4" with its
  // quotes ends at column 5, and the empty string at column 2. `zst` is one letter short of the
  // zstd prefix and counts as unknown, while `zstd19` gets the zstd text.
  const Case cases[] = {
      {R"("LZ4")", "unknown variant `LZ4`, expected one of `none`, `lz4` at line 1 column 5"},
      {R"("None")", "unknown variant `None`, expected one of `none`, `lz4` at line 1 column 6"},
      {R"("abc")", "unknown variant `abc`, expected one of `none`, `lz4` at line 1 column 5"},
      {R"("zst")", "unknown variant `zst`, expected one of `none`, `lz4` at line 1 column 5"},
      {R"("")", "unknown variant ``, expected one of `none`, `lz4` at line 1 column 2"},
      {R"("zstd")", zstd + " at line 1 column 6"},
      {R"("zstd19")", zstd + " at line 1 column 8"},
      {"1", "invalid type: integer `1`, expected a string at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_THAT(read(c.json), IsErrWithText(c.text));
  }
}

TEST(CompressorTest, DecompressorIdsMatchTheCompressors) {
  EXPECT_EQ(decompressor_from_id(0), Decompressor::None);
  EXPECT_EQ(decompressor_from_id(1), Decompressor::Lz4);
  EXPECT_EQ(decompressor_from_id(2), std::nullopt);
  EXPECT_TRUE(Decompressor::Lz4 == Compressor::Lz4);
  EXPECT_FALSE(Decompressor::None == Compressor::Lz4);
}

}  // namespace
}  // namespace kestrix::store
