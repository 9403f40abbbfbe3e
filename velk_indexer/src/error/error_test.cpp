/*
 * Pins the code and exact text of the service's errors, and checks that wrapping a lower-level
 * error keeps it intact. One test runs a table of errors through code() and to_string(); the other
 * converts engine and IO errors and a failed task, then looks inside the variant for the original
 * kind.
 */
#include "velk_indexer/error/error.h"

#include <gtest/gtest.h>

#include <string>

namespace velk_indexer {
namespace {

TEST(AppErrorTest, CodesAndMessages) {
  struct Case {
    AppError error;
    int32_t code;
    std::string message;
  };
  // Codes run from -32001 to -32007 in the order of the first seven rows, then stay at -32603.
  // Quotes and blanks in names must come through unescaped, and an empty detail still leaves the
  // prefix with its trailing blank. Where the lower layer words the message, as for errno 13, the
  // expected text is built from that layer's own to_string(), so a rewording there does not break
  // the row.
  const Case cases[] = {
      {AppError::DatabaseNotFound{"my db"}, -32001, "Database not found: my db"},
      {AppError::DatabaseAlreadyExists{"a\"b"}, -32002, "Database already exists: a\"b"},
      {AppError::NoDatabaseSelected{}, -32003, "No database selected"},
      {AppError::InvalidSchema{"x"}, -32004, "Invalid schema: x"},
      {AppError::InvalidQuery{"bad 'term'"}, -32005, "Invalid query: bad 'term'"},
      {AppError::InvalidDocument{""}, -32006, "Invalid document: "},
      {AppError::FieldNotFound{"tit le"}, -32007, "Field not found: tit le"},
      {kestrix::KestrixError(kestrix::KestrixError::IndexAlreadyExists{}), -32603,
       "Index error: Index already exists"},
      {kestrix::KestrixError(kestrix::KestrixError::FieldNotFound{"body"}), -32603,
       "Index error: " +
           kestrix::KestrixError(kestrix::KestrixError::FieldNotFound{"body"}).to_string()},
      // Another writer on the folder: said in words, not the lock's debug form.
      {kestrix::KestrixError(
           kestrix::directory::LockError(kestrix::directory::LockError::LockBusy{})),
       -32603, "Index error: the database is open in another server process (lock held)"},
      {AppError::QueryParse{"unexpected ')'"}, -32603, "Query parse error: unexpected ')'"},
      {kx::IoError(kx::IoErrorKind::NotFound, "no such file"), -32603, "IO error: no such file"},
      {kx::IoError::from_errno(13), -32603, "IO error: " + kx::IoError::from_errno(13).to_string()},
      {JsonError("schema: missing member \"fields\""), -32603,
       "Parse error: schema: missing member \"fields\""},
  };
  for (const Case& c : cases) {
    // Names the failing row by its expected message, since all rows share the same two checks.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.to_string(), c.message);
  }
}

TEST(AppErrorTest, ConversionsKeepTheLowerError) {
  // Copy-initialization compiles only while the converting constructor stays implicit.
  const AppError index = kestrix::KestrixError(kestrix::KestrixError::IndexAlreadyExists{});
  // ASSERT rather than EXPECT: std::get below would throw on another kind, so the test has to stop
  // here.
  ASSERT_TRUE(index.is<AppError::Index>());
  EXPECT_TRUE(std::get<AppError::Index>(index.kind())
                  .error.is<kestrix::KestrixError::IndexAlreadyExists>());

  const AppError io = kx::IoError(kx::IoErrorKind::PermissionDenied, "denied");
  ASSERT_TRUE(io.is<AppError::Io>());
  EXPECT_EQ(std::get<AppError::Io>(io.kind()).error.kind(), kx::IoErrorKind::PermissionDenied);

  // A failed task has no kind of its own: it becomes an Io error of kind Other, so its text gains
  // the "IO error: " prefix and its code is -32603.
  const AppError task = AppError::task_failed("task 7 threw: out of memory");
  ASSERT_TRUE(task.is<AppError::Io>());
  EXPECT_EQ(std::get<AppError::Io>(task.kind()).error.kind(), kx::IoErrorKind::Other);
  EXPECT_EQ(task.to_string(), "IO error: task 7 threw: out of memory");
  EXPECT_EQ(task.code(), -32603);
}

}  // namespace
}  // namespace velk_indexer
