#include "kestrix/directory/error.h"

#include "kx/debug.h"
#include "kx/overloaded.h"

namespace kestrix::directory {
namespace {

using kx::Overloaded;

using kx::DebugStruct;
using kx::DebugTuple;

}  // namespace

std::string OpenDirectoryError::debug() const {
  return std::visit(
      Overloaded{
          [](const DoesNotExist& e) { return DebugTuple("DoesNotExist").field(e.path).finish(); },
          [](const NotADirectory& e) { return DebugTuple("NotADirectory").field(e.path).finish(); },
          [](const FailedToCreateTempDir& e) {
            return DebugTuple("FailedToCreateTempDir").field(*e.io_error).finish();
          },
          [](const IoError& e) {
            return DebugStruct("IoError")
                .field("io_error", *e.io_error)
                .field("directory_path", e.directory_path)
                .finish();
          },
      },
      kind());
}

std::string OpenReadError::debug() const {
  return std::visit(Overloaded{
                        [](const FileDoesNotExist& e) {
                          return DebugTuple("FileDoesNotExist").field(e.path).finish();
                        },
                        [](const IoError& e) {
                          return DebugStruct("IoError")
                              .field("io_error", *e.io_error)
                              .field("filepath", e.filepath)
                              .finish();
                        },
                        [](const IncompatibleIndex& e) {
                          return DebugTuple("IncompatibleIndex").field(e.incompatibility).finish();
                        },
                    },
                    kind());
}

std::string OpenWriteError::debug() const {
  return std::visit(Overloaded{
                        [](const FileAlreadyExists& e) {
                          return DebugTuple("FileAlreadyExists").field(e.path).finish();
                        },
                        [](const IoError& e) {
                          return DebugStruct("IoError")
                              .field("io_error", *e.io_error)
                              .field("filepath", e.filepath)
                              .finish();
                        },
                    },
                    kind());
}

std::string DeleteError::debug() const {
  return std::visit(Overloaded{
                        [](const FileDoesNotExist& e) {
                          return DebugTuple("FileDoesNotExist").field(e.path).finish();
                        },
                        [](const IoError& e) {
                          return DebugStruct("IoError")
                              .field("io_error", *e.io_error)
                              .field("filepath", e.filepath)
                              .finish();
                        },
                    },
                    kind());
}

std::string LockError::debug() const {
  return std::visit(
      Overloaded{
          [](const LockBusy&) { return std::string("LockBusy"); },
          [](const IoError& e) { return DebugTuple("IoError").field(*e.io_error).finish(); },
      },
      kind());
}

}  // namespace kestrix::directory
