/*
 * Checks how encoded facets, whose segments are divided by zero bytes, are shown by to_string()
 * and debug(), and how they compare.
 */
#include "kestrix/schema/facet.h"

#include <gtest/gtest.h>

namespace kestrix::schema {
namespace {

using namespace std::string_literals;

TEST(FacetTest, DisplayAndDebugForms) {
  struct Case {
    std::string encoded;
    std::string display;
  };
  // The s suffix keeps embedded zero bytes: built from a plain literal, a string would stop at the
  // first one and "a\0b" would become "a".
  const Case cases[] = {
      {"", "/"},
      {"a\0b"s, "/a/b"},
      {"a\0b\0c"s, "/a/b/c"},
      {"a/b\0c"s, "/a\\/b/c"},
      {"a\\b"s, "/a\\/b"},  // a backslash shows the same as a slash
      {"\\/"s, "/\\/\\/"},
      {"a\0"s, "/a/"},
      {"\0"s, "//"},
      {"caf\xC3\xA9"s, "/caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    const Facet facet = Facet::from_encoded_string(c.encoded);
    EXPECT_EQ(facet.encoded_str(), c.encoded);
    EXPECT_EQ(facet.to_string(), c.display);
    EXPECT_EQ(facet.debug(), "Facet(" + c.display + ")");
  }
  EXPECT_TRUE(Facet::root().is_root());
  EXPECT_EQ(Facet(), Facet::from_encoded_string(""));
  // A parent sorts before its child.
  EXPECT_LT(Facet::from_encoded_string("a"), Facet::from_encoded_string("a\0b"s));
}

}  // namespace
}  // namespace kestrix::schema
