/*
 * Compares debug texts with exact expected strings: quoting, optionals, the tuple and struct
 * builders, and the two forms an IoError prints. Together they pin the punctuation, so a change of
 * one separator or escape fails here.
 */
#include "kx/debug.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kx/io_error.h"

namespace kx {
namespace {

TEST(DebugTest, QuotesAndEscapes) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The text with a NUL is given its length, 3, because construction from a plain literal would
  // stop after the "a". Valid two-byte characters stay as they are, while the lone 0xff is
  // escaped.
  const Case cases[] = {
      {"meta.json", "\"meta.json\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\t\r", "\"l1\\nl2\\t\\r\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x1b", "\"\\u{1b}\""},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      {"\xff", "\"\\x{ff}\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(quote(c.text), c.expected);
  }
}

TEST(DebugTest, OptionalsTuplesAndStructs) {
  EXPECT_EQ(debug(std::optional<std::string>()), "None");
  EXPECT_EQ(debug(std::optional<std::string>("x")), "Some(\"x\")");
  // With no field there are no parentheses.
  EXPECT_EQ(DebugTuple("LockBusy").finish(), "LockBusy");
  EXPECT_EQ(DebugTuple("FileDoesNotExist").field(std::filesystem::path("a/b")).finish(),
            "FileDoesNotExist(\"a/b\")");
  EXPECT_EQ(DebugStruct("IoError").field("code", 3).field("filepath", "f").finish(),
            "IoError { code: 3, filepath: \"f\" }");
}

TEST(IoErrorTest, DisplayAndDebug) {
  IoError custom(IoErrorKind::InvalidData, "Reach end of buffer while reading VInt");
  EXPECT_EQ(custom.to_string(), "Reach end of buffer while reading VInt");
  EXPECT_EQ(custom.debug(),
            "Custom { kind: InvalidData, error: \"Reach end of buffer while reading VInt\" }");
  // The expected number and wording are those of Linux with untranslated messages.
  IoError os = IoError::from_errno(ENOENT);
  EXPECT_EQ(os.kind(), IoErrorKind::NotFound);
  EXPECT_EQ(os.to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(os.debug(), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
}

}  // namespace
}  // namespace kx
