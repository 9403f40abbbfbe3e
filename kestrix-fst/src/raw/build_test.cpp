#include "kestrix_fst/raw/build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kx/testkit/matchers.h"
#include "raw/testing_impl.h"

namespace kestrix_fst::raw {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using testing::build;
using testing::Bytes;

Bytes header() { return {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

Bytes le64(uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(BuilderTest, WritesTheDocumentedBytes) {
  struct Case {
    const char* name;
    std::map<std::string, uint64_t> entries;
    Bytes bytes;
  };
  const Case cases[] = {
      {"no keys", {}, concat({header(), {0x00, 0x00, 0x00}, le64(0), le64(18)})},
      {"empty key, output 0", {{"", 0}}, concat({header(), le64(1), le64(0)})},
      {"empty key, output 5",
       {{"", 5}},
       concat({header(), {0x05, 0x01, 0x00, 0x40}, le64(1), le64(19)})},
      {"key a", {{"a", 0}}, concat({header(), {0x00, 0x10, 0x85}, le64(1), le64(18)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build(c.entries), c.bytes);
  }
}

}  // namespace
}  // namespace kestrix_fst::raw
