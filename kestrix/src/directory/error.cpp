/*
 * Turns each directory error into debug text by visiting its variant: DebugTuple for a single
 * unnamed value, DebugStruct for named fields. The visitors have no catch-all, so a new error kind
 * does not compile until it gets its own text here. The names in the output are plain strings, so
 * renaming a type does not change them.
 */
#include "kestrix/directory/error.h"

#include "kx/debug.h"
#include "kx/overloaded.h"

namespace kestrix::directory {
namespace {

using kx::Overloaded;

using kx::DebugStruct;
using kx::DebugTuple;

// The debug form of an IoError variant: the error, then the path it names
// under the variant's own key ("filepath", "directory_path").
std::string io_error_debug(const SharedIoError& io_error, std::string_view path_key,
                           const std::filesystem::path& path) {
  // The pointer is followed so that the error itself is printed; it must not be null.
  return DebugStruct("IoError").field("io_error", *io_error).field(path_key, path).finish();
}

}  // namespace

std::string OpenDirectoryError::debug() const {
  return std::visit(
      Overloaded{
          [](const DoesNotExist& e) { return DebugTuple("DoesNotExist").field(e.path).finish(); },
          [](const NotADirectory& e) { return DebugTuple("NotADirectory").field(e.path).finish(); },
          [](const FailedToCreateTempDir& e) {
            // This kind prints the error alone, with no path beside it, so it uses the tuple form.
            return DebugTuple("FailedToCreateTempDir").field(*e.io_error).finish();
          },
          [](const IoError& e) {
            return io_error_debug(e.io_error, "directory_path", e.directory_path);
          },
      },
      kind());
}

std::string OpenReadError::debug() const {
  return std::visit(
      Overloaded{
          [](const FileDoesNotExist& e) {
            return DebugTuple("FileDoesNotExist").field(e.path).finish();
          },
          [](const IoError& e) { return io_error_debug(e.io_error, "filepath", e.filepath); },
          [](const IncompatibleIndex& e) {
            return DebugTuple("IncompatibleIndex").field(e.incompatibility).finish();
          },
      },
      kind());
}

std::string OpenWriteError::debug() const {
  return std::visit(
      Overloaded{
          [](const FileAlreadyExists& e) {
            return DebugTuple("FileAlreadyExists").field(e.path).finish();
          },
          [](const IoError& e) { return io_error_debug(e.io_error, "filepath", e.filepath); },
      },
      kind());
}

std::string DeleteError::debug() const {
  return std::visit(
      Overloaded{
          [](const FileDoesNotExist& e) {
            return DebugTuple("FileDoesNotExist").field(e.path).finish();
          },
          [](const IoError& e) { return io_error_debug(e.io_error, "filepath", e.filepath); },
      },
      kind());
}

std::string LockError::debug() const {
  // std::visit needs one return type from all lambdas, so LockBusy builds a std::string; a bare
  // literal would not compile. A lock's IoError prints no path and therefore does not go through
  // io_error_debug().
  return std::visit(
      Overloaded{
          [](const LockBusy&) { return std::string("LockBusy"); },
          [](const IoError& e) { return DebugTuple("IoError").field(*e.io_error).finish(); },
      },
      kind());
}

}  // namespace kestrix::directory
