// Walks of a damaged transducer whose nodes share their children, by every
// kind of stream up to a regular expression's search: each ends with
// Malformed after about the key count of keys or leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "kestrix_common/io.h"
#include "kestrix_fst/raw/fst.h"
#include "kestrix_fst/raw/fst_testing.h"
#include "kestrix_fst/regex/regex.h"
#include "kx/testkit/matchers.h"

namespace kestrix_fst {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using raw::testutil::shared_children_fst;

const char* const MALFORMED =
    "Error opening FST: An unknown error occurred. This usually means you're trying\n"
    "to read data that isn't actually an encoded FST.";

TEST(DamagedWalkTest, SharedChildrenEndEveryStreamQuickly) {
  // 2^40 paths in about 600 bytes of nodes, after 1.4 MB of padding, claimed
  // as 250,000 keys. Each stream ends with Malformed after about the key
  // count of keys or leaves, in well under a second.
  auto fst =
      raw::Fst::open(kestrix_common::SharedBytes(shared_children_fst(40, 250'000, 1'400'000)));
  ASSERT_THAT(fst, IsOk());
  auto regex = regex::Regex::create("[ab]*c", 10u << 20);
  ASSERT_THAT(regex, IsOk());

  auto all = fst->stream();
  uint64_t yielded = 0;
  while (all.advance()) ++yielded;
  EXPECT_EQ(yielded, 250'000u);
  EXPECT_THAT(all.status(), IsErrWithText(MALFORMED));

  auto range = fst->range().ge("ab").lt("ba").into_stream();
  yielded = 0;
  while (range.advance()) ++yielded;
  EXPECT_EQ(yielded, 250'000u);
  EXPECT_THAT(range.status(), IsErrWithText(MALFORMED));

  auto search = fst->search(*regex).into_stream();
  EXPECT_FALSE(search.advance());
  EXPECT_THAT(search.status(), IsErrWithText(MALFORMED));
}

}  // namespace
}  // namespace kestrix_fst
