/*
 * Tests random generation of segment ids, their text forms and the parser with its exact error
 * texts. Random ids are compared with the system's uuid library and a fixed id with literal
 * strings, so a mistake shared by the writer and the reader would still show. The refused texts
 * also pin down the order in which the parser makes its checks.
 */
#include "kestrix/index/segment_id.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <uuid/uuid.h>

#include <cstring>
#include <string>
#include <unordered_set>

#include "kx/testkit/matchers.h"

namespace kestrix::index {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOkAndEq;

TEST(SegmentIdTest, RandomIdsAreVersionFourWithTheRfcVariant) {
  std::unordered_set<SegmentId> seen;
  for (int i = 0; i < 200; ++i) {
    const SegmentId id = SegmentId::generate_random();
    // The version is the high half of byte 6 and the variant the top two bits of byte 8. A random
    // 0xFF becomes 0x4F in byte 6, which shifts to 4, and 0xBF in byte 8, which shifts to 2.
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    EXPECT_EQ(id.bytes()[8] >> 6, 2);
    // The insertion reports false for an id already seen. With 122 random bits left, a chance
    // repeat among 200 ids is negligible.
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(SegmentIdTest, TextFormsAgreeWithTheSystemUuidLibrary) {
  for (int i = 0; i < 100; ++i) {
    const SegmentId id = SegmentId::generate_random();
    const std::string file = id.uuid_string();
    const std::string meta = id.hyphenated();
    SCOPED_TRACE(meta);
    ASSERT_EQ(file.size(), 32U);
    ASSERT_EQ(meta.size(), 36U);
    // Groups of 8, 4, 4 and 4 digits precede the dashes, so they fall at 8, 8+1+4 = 13, 18 and 23.
    for (size_t dash : {8U, 13U, 18U, 23U}) EXPECT_EQ(meta[dash], '-');
    EXPECT_EQ(file.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(meta.find_first_not_of("0123456789abcdef-"), std::string::npos);

    // Room for 36 characters and the terminating zero that the library writes.
    char expected[37];
    uuid_unparse_lower(id.bytes().data(), expected);
    EXPECT_EQ(meta, expected);
    uuid_t parsed;
    // Must be an assertion that stops the test: after a failed parse the comparison below would
    // read an array that was never filled.
    ASSERT_EQ(uuid_parse(meta.c_str(), parsed), 0);
    EXPECT_EQ(std::memcmp(parsed, id.bytes().data(), 16), 0);
    EXPECT_EQ(id.debug(), "Seg(\"" + file.substr(0, 8) + "\")");
  }
}

TEST(SegmentIdTest, ReadsEveryAcceptedFormInEitherCase) {
  // The 16 bytes all differ, and so do the two digits within each, so swapped bytes or half bytes
  // would change the text. The letters a to f all occur, which gives the upper-case forms
  // something to test.
  const SegmentId id = SegmentId::from_bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe,
                                              0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10});
  EXPECT_EQ(id.uuid_string(), "0123456789abcdeffedcba9876543210");
  EXPECT_EQ(id.hyphenated(), "01234567-89ab-cdef-fedc-ba9876543210");
  EXPECT_EQ(id.debug(), "Seg(\"01234567\")");
  const char* forms[] = {
      "0123456789abcdeffedcba9876543210",
      "0123456789ABCDEFFEDCBA9876543210",
      "01234567-89ab-cdef-fedc-ba9876543210",
      "01234567-89AB-cdef-FEDC-ba9876543210",
      "{01234567-89ab-cdef-fedc-ba9876543210}",
      "{01234567-89AB-CDEF-FEDC-BA9876543210}",
      "urn:uuid:01234567-89ab-cdef-fedc-ba9876543210",
      "urn:uuid:01234567-89AB-CDEF-FEDC-BA9876543210",
  };
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    EXPECT_THAT(SegmentId::parse(form), IsOkAndEq(id));
  }
}

TEST(SegmentIdTest, RefusesOtherTextsWithTheReason) {
  // The error is given without the prefix common to all of them, which the expectation below puts
  // in front.
  struct Case {
    const char* text;
    const char* error;
  };
  // Positions in the errors count bytes from 1 over the whole text, wrapper included: 20 bytes
  // precede the `é`, so it is at 21, and the brace after the nine bytes of "urn:uuid:" is at 10.
  // Some texts have two problems to show which is reported: the one with a double dash also has a
  // short last group, yet the group count is named. The empty text has no dash and so is judged as
  // the bare form.
  const Case cases[] = {
      {"", "invalid length: expected 32 hexadecimal digits, found 0"},
      {"0123456789abcdeffedcba987654321",
       "invalid length: expected 32 hexadecimal digits, found 31"},
      {"0123456789abcdeffedcba98765432100",
       "invalid length: expected 32 hexadecimal digits, found 33"},
      {"0123456789abcdeffedcba987654321g",
       "invalid character: expected a hexadecimal digit or `-`, found `g` at 32"},
      {"01234567-89ab-cdef-fedc-ba987654321z",
       "invalid character: expected a hexadecimal digit or `-`, found `z` at 36"},
      {"01234567-89ab-cdef-fédc-ba9876543210",
       "invalid character: expected a hexadecimal digit or `-`, found `é` at 21"},
      {"01234567-89ab-cdef-fedc\xff-ba9876543210",
       "invalid character: expected a hexadecimal digit or `-`, found `\\xff` at 24"},
      {"01234567-89ab-cdef-fedcba9876543210", "invalid group count: expected 5, found 4"},
      {"01234567-89ab-cdef-fedc-ba98-76543210", "invalid group count: expected 5, found 6"},
      {"0123456-789ab-cdef-fedc-ba9876543210",
       "invalid group length in group 1: expected 8, found 7"},
      {"01234567-89ab-cdef-fedc-ba987654321",
       "invalid group length in group 5: expected 12, found 11"},
      {"01234567--89ab-cdef-fedc-ba987654321", "invalid group count: expected 5, found 6"},
      // The wrapped forms hold the 36-character form only.
      {"{0123456789abcdeffedcba9876543210}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:0123456789abcdeffedcba9876543210", "invalid group count: expected 5, found 1"},
      {"{01234567-89ab-cdef-fedc-ba9876543210",
       "invalid character: expected a hexadecimal digit or `-`, found `{` at 1"},
      {"URN:UUID:01234567-89ab-cdef-fedc-ba9876543210",
       "invalid character: expected a hexadecimal digit or `-`, found `U` at 1"},
      {"urn:uuid:{01234567-89ab-cdef-fedc-ba9876543210}",
       "invalid character: expected a hexadecimal digit or `-`, found `{` at 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(SegmentId::parse(c.text),
                IsErrWithText(std::string("UUID parsing failed: ") + c.error));
  }
}

}  // namespace
}  // namespace kestrix::index
