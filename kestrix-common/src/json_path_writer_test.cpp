#include "kestrix_common/json_path_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrix_common {
namespace {

TEST(JsonPathWriterTest, PushAndPopSegments) {
  JsonPathWriter writer;
  EXPECT_EQ(writer.as_str(), "");
  writer.pop();  // nothing to remove
  writer.push("a");
  writer.push("b");
  EXPECT_EQ(writer.as_str(),
            "a\x01"
            "b");
  writer.pop();
  EXPECT_EQ(writer.as_str(), "a");
  writer.pop();
  EXPECT_EQ(writer.as_str(), "");
  writer.pop();
  EXPECT_EQ(writer.as_str(), "");
  // An empty segment still takes its place.
  writer.push("");
  writer.push("x");
  EXPECT_EQ(writer.as_str(), "\x01x");
}

TEST(JsonPathWriterTest, ExpandDotsCutsOnlyTheNewSegment) {
  JsonPathWriter plain;
  plain.push("a.b");
  EXPECT_EQ(plain.as_str(), "a.b");

  JsonPathWriter writer;
  writer.push("k.v");  // pushed before expand_dots was set: keeps its dot
  writer.set_expand_dots(true);
  writer.push("a.b");
  EXPECT_EQ(writer.as_str(), std::string("k.v\x01"
                                         "a\x01"
                                         "b"));
  // One push is one segment, whatever its dots.
  writer.pop();
  EXPECT_EQ(writer.as_str(), "k.v");
}

TEST(JsonPathWriterTest, ClearKeepsExpandDots) {
  JsonPathWriter writer;
  writer.set_expand_dots(true);
  writer.push("x");
  writer.push("y");
  writer.clear();
  EXPECT_EQ(writer.as_str(), "");
  EXPECT_TRUE(writer.expand_dots());
  writer.push("a.b");  // first segment again: no leading separator
  EXPECT_EQ(writer.as_str(),
            "a\x01"
            "b");
  writer.pop();
  writer.pop();
  EXPECT_EQ(writer.as_str(), "");
}

}  // namespace
}  // namespace kestrix_common
