#include "kestrix/postings/path_to_unordered_id.h"

#include <gtest/gtest.h>

namespace kestrix::postings {
namespace {

TEST(JsonPathHashTest, FnvWithTerminator) {
  // FNV-1a of no bytes then 0xFF.
  uint64_t h = 0xcbf29ce484222325;
  h ^= 0xFF;
  h *= 0x100000001b3;
  EXPECT_EQ(JsonPathHash{}(""), static_cast<size_t>(h));
  EXPECT_NE(JsonPathHash{}("a"), JsonPathHash{}("b"));
}

}  // namespace
}  // namespace kestrix::postings
