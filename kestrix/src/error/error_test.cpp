/*
 * Pins the exact texts of the error types, in both the readable and the debug form. Two tables
 * pair an error with its expected strings, and loops compare them while a trace identifies the
 * row. A last test checks a few directory errors directly. A change of wording in the error code
 * has to be repeated here.
 */
#include "kestrix/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrix {
namespace {

using directory::LockError;
using directory::OpenDirectoryError;
using directory::OpenReadError;
using directory::OpenWriteError;
using schema::document::DeserializeError;
using schema::document::ValueType;

// One row of the table. error has the outer type, so a row may give a lower-level error such as a
// LockError or eof() and thereby also tests its converting constructor.
struct Case {
  std::string name;
  KestrixError error;
  std::string display;
  std::string debug;
};

// Carries its own message rather than an errno, which is why its debug form is Custom with a kind
// and an error.
kx::IoError eof() {
  return kx::IoError(kx::IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

std::vector<Case> cases() {
  // The last number is the index format version, 7 against 9. The first two feed the hint, so
  // index gives 0.30.x and its 1 is not printed.
  const Version library{0, 22, 0, 7};
  const Version index{0, 30, 1, 9};
  // The directory errors below take the shared form, while the plain IoError row passes eof() by
  // value.
  const auto io = directory::share(eof());
  // Expected debug form of eof(), reused wherever that error is nested.
  const std::string io_debug =
      "Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" }";
  // The file name a"b shows the escaping: the output holds "a\"b", and the C++ literal escapes
  // that again. The two LockFailure rows differ in the optional text, giving None or Some. In the
  // DataCorruption row with a path, the comment's own final point and space are kept, so the added
  // point makes the text end in ". ." before the closing quote or bracket.
  return {
      {"OpenDirectory DoesNotExist",
       OpenDirectoryError(OpenDirectoryError::DoesNotExist{"/no/such"}),
       "Failed to open the directory: 'DoesNotExist(\"/no/such\")'",
       "OpenDirectoryError(DoesNotExist(\"/no/such\"))"},
      {"OpenDirectory IoError", OpenDirectoryError(OpenDirectoryError::IoError{io, "/idx"}),
       "Failed to open the directory: 'IoError { io_error: " + io_debug +
           ", directory_path: \"/idx\" }'",
       "OpenDirectoryError(IoError { io_error: " + io_debug + ", directory_path: \"/idx\" })"},
      {"OpenRead FileDoesNotExist", OpenReadError(OpenReadError::FileDoesNotExist{"meta.json"}),
       "Failed to open file for read: 'FileDoesNotExist(\"meta.json\")'",
       "OpenReadError(FileDoesNotExist(\"meta.json\"))"},
      {"OpenWrite FileAlreadyExists", OpenWriteError(OpenWriteError::FileAlreadyExists{"a\"b"}),
       "Failed to open file for write: 'FileAlreadyExists(\"a\\\"b\")'",
       "OpenWriteError(FileAlreadyExists(\"a\\\"b\"))"},
      {"IndexAlreadyExists", KestrixError::IndexAlreadyExists{}, "Index already exists",
       "IndexAlreadyExists"},
      {"LockFailure without text", LockError(LockError::LockBusy{}),
       "Failed to acquire Lockfile: LockBusy. None", "LockFailure(LockBusy, None)"},
      {"LockFailure with text",
       KestrixError::LockFailure{LockError::LockBusy{}, std::string("held elsewhere")},
       "Failed to acquire Lockfile: LockBusy. Some(\"held elsewhere\")",
       "LockFailure(LockBusy, Some(\"held elsewhere\"))"},
      {"IoError", eof(), "An IO error occurred: 'failed to fill whole buffer'",
       "IoError(" + io_debug + ")"},
      {"DataCorruption comment only", DataCorruption::comment_only("bad block"),
       "Data corrupted: 'Data corruption: bad block.'",
       "DataCorruption(Data corruption: bad block.)"},
      {"DataCorruption with path, comment ending in a point",
       DataCorruption("seg.term", "Footer mismatch. "),
       "Data corrupted: 'Data corruption (in file `\"seg.term\"`): Footer mismatch. .'",
       "DataCorruption(Data corruption (in file `\"seg.term\"`): Footer mismatch. .)"},
      {"Poisoned", KestrixError::Poisoned{},
       "A thread holding the locked panicked and poisoned the lock", "Poisoned"},
      {"FieldNotFound", KestrixError::FieldNotFound{"title"}, "The field does not exist: 'title'",
       "FieldNotFound(\"title\")"},
      {"InvalidArgument", KestrixError::InvalidArgument{"x"}, "An invalid argument was passed: 'x'",
       "InvalidArgument(\"x\")"},
      {"ErrorInThread", KestrixError::ErrorInThread{"x"}, "An error occurred in a thread: 'x'",
       "ErrorInThread(\"x\")"},
      {"IndexBuilderMissingArgument", KestrixError::IndexBuilderMissingArgument{"schema"},
       "Missing required index builder argument when open/create index: 'schema'",
       "IndexBuilderMissingArgument(\"schema\")"},
      {"SchemaError", KestrixError::SchemaError{"x"}, "Schema error: 'x'", "SchemaError(\"x\")"},
      {"SystemError", KestrixError::SystemError{"gone"}, "System error.'gone'",
       "SystemError(\"gone\")"},
      {"IncompatibleIndex", Incompatibility(Incompatibility::IndexFormatMismatch{library, index}),
       "Library version: 7, index version: 9. Change kestrix to a version compatible with index "
       "format 9 (e.g. 0.30.x) and rebuild your project.",
       "IncompatibleIndex(Library version: 7, index version: 9. Change kestrix to a version "
       "compatible with index format 9 (e.g. 0.30.x) and rebuild your project.)"},
      {"CompressionFormatMismatch",
       Incompatibility(Incompatibility::CompressionFormatMismatch{"zstd", "lz4"}),
       "Library was compiled with \"zstd\" compression, index was compressed with \"lz4\". Change "
       "the feature flag to \"lz4\" and rebuild the library",
       "IncompatibleIndex(Library was compiled with \"zstd\" compression, index was compressed "
       "with \"lz4\". Change the feature flag to \"lz4\" and rebuild the library)"},
      {"InternalError", KestrixError::InternalError{"x"}, "Internal error: 'x'",
       "InternalError(\"x\")"},
      {"DeserializeError TypeMismatch",
       DeserializeError(DeserializeError::TypeMismatch{ValueType::Object, ValueType::U64}),
       "Deserialize error: Type Mismatch: Expected Object but found U64",
       "DeserializeError(TypeMismatch { expected: Object, actual: U64 })"},
  };
}

TEST(KestrixErrorTest, DisplayAndDebugTexts) {
  for (const Case& c : cases()) {
    // Adds the row's name to a failure's message; EXPECT rather than ASSERT lets the remaining
    // rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Tests the error on its own, without the KestrixError wrapper, so the readable texts lack the
// "Deserialize error: " prefix.
TEST(DeserializeErrorTest, DisplayAndDebugTexts) {
  struct Row {
    DeserializeError error;
    std::string display;
    std::string debug;
  };
  // An IoError converts to CorruptedValue, and Custom shows its text alone in the readable form.
  // UnsupportedVersion takes the version found first and the supported maximum second.
  const Row rows[] = {
      {DeserializeError::UnsupportedType{ValueType::PreTokStr},
       "Unsupported Type: PreTokStr cannot be deserialized from the given visitor",
       "UnsupportedType(PreTokStr)"},
      {DeserializeError::TypeMismatch{ValueType::Object, ValueType::U64},
       "Type Mismatch: Expected Object but found U64",
       "TypeMismatch { expected: Object, actual: U64 }"},
      {DeserializeError(eof()), "The value could not be read: failed to fill whole buffer",
       "CorruptedValue(Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" })"},
      {DeserializeError::Custom{"odd"}, "odd", "Custom(\"odd\")"},
      {DeserializeError::UnsupportedVersion{3, 2}, "Version 3, Max version supported: 2",
       "UnsupportedVersion(3, 2)"},
  };
  for (const Row& r : rows) {
    // Rows carry no name here, so the expected text identifies them.
    SCOPED_TRACE(r.display);
    EXPECT_EQ(r.error.to_string(), r.display);
    EXPECT_EQ(r.error.debug(), r.debug);
  }
}

TEST(DirectoryErrorTest, KindsShowTheirDebugForm) {
  // An error made from an errno prints as Os with its code instead of Custom. EACCES is 13 on
  // Linux, and the expected strings contain that number.
  const auto io = directory::share(kx::IoError::from_errno(EACCES));
  // For DeleteError the readable text is the struct-like debug form, path included.
  EXPECT_EQ(directory::DeleteError(directory::DeleteError::IoError{io, "x.idx"}).to_string(),
            "IoError { io_error: Os { code: 13, kind: PermissionDenied, message: \"Permission "
            "denied\" }, filepath: \"x.idx\" }");
  EXPECT_EQ(LockError(LockError::IoError{io}).debug(),
            "IoError(Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" })");
  // The incompatibility sentence is embedded without extra quotes. An index of version 1.2 with
  // format 8 against library format 7 gives the hint 1.2.x.
  EXPECT_EQ(OpenReadError(OpenReadError::IncompatibleIndex{Incompatibility(
                              Incompatibility::IndexFormatMismatch{{0, 1, 0, 7}, {1, 2, 3, 8}})})
                .debug(),
            "IncompatibleIndex(Library version: 7, index version: 8. Change kestrix to a version "
            "compatible with index format 8 (e.g. 1.2.x) and rebuild your project.)");
}

}  // namespace
}  // namespace kestrix
