/*
 * Pins the exact debug text of a small nested tree, including indentation, escaped quotes and the
 * order of context lines before children.
 */
#include "kestrix/query/explanation.h"

#include <gtest/gtest.h>

namespace kestrix::query {
namespace explanation_test {
namespace {

TEST(ExplanationTest, DebugFormShowsValuesContextAndChildrenInOrder) {
  Explanation root("sum of", 3.5f);
  Explanation child("first", 0.1f);
  child.add_const("leaf \"quoted\"", 2.2f);
  child.add_context("why");
  root.add_detail(child);
  // Negative zero must keep its sign and print as -0.
  root.add_const("second", -0.0f);
  root.add_context("a note");
  // The value stays as it was made; children never change it.
  EXPECT_EQ(root.value(), 3.5f);
  ASSERT_EQ(root.details().size(), 2u);
  EXPECT_EQ(root.details()[1].description(), "second");
  EXPECT_EQ(root.debug(),
            "3.5 \"sum of\"\n"
            "  context \"a note\"\n"
            "  0.1 \"first\"\n"
            "    context \"why\"\n"
            "    2.2 \"leaf \\\"quoted\\\"\"\n"
            "  -0 \"second\"\n");
  // The sum rounds to the next float above 1, so the printed digits must still tell it from 1.
  EXPECT_EQ(Explanation("x", 1.0f + 1e-7f).debug(), "1.0000001 \"x\"\n");
}

}  // namespace
}  // namespace explanation_test
}  // namespace kestrix::query
