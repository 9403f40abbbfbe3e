/*
 * Builds the library's main error from the errors of its lower layers and renders it as text.
 * Converting constructors wrap a source error in the matching alternative of a variant; to_string
 * and debug then visit that variant, the first for a readable sentence, the second for a
 * constructor-like form such as SystemError("gone"). Both embed the texts of the wrapped errors,
 * so a wording changed there changes here too. DataCorruption and Incompatibility supply their own
 * sentences, which appear in both forms.
 */
#include "kestrix/error.h"

#include <fmt/core.h>

#include "kx/debug.h"
#include "kx/overloaded.h"

namespace kestrix {
namespace {

using kx::Overloaded;

}  // namespace

// The path is quoted inside the backticks, as in (in file `"seg.term"`), and that part is left out
// when there is no path. comment_ goes in unchanged and a point is added after it, so a comment
// with its own final point shows both.
std::string DataCorruption::debug() const {
  std::string out = "Data corruption";
  if (filepath_.has_value()) out += " (in file `" + kx::quote_path(*filepath_) + "`)";
  out += ": " + comment_ + ".";
  return out;
}

std::string Incompatibility::debug() const {
  return std::visit(
      Overloaded{
          [](const IndexFormatMismatch& m) {
            // The suggested release comes from the index's version, not the library's: an index of
            // version 0.30 with format 9 yields "format 9 (e.g. 0.30.x)".
            return fmt::format(
                "Library version: {}, index version: {}. Change kestrix to a version compatible "
                "with index format {} (e.g. {}.{}.x) and rebuild your project.",
                m.library_version.index_format_version, m.index_version.index_format_version,
                m.index_version.index_format_version, m.index_version.major, m.index_version.minor);
          },
          [](const CompressionFormatMismatch& m) {
            // The index's compression appears twice, as the fact and as the flag to switch to.
            return fmt::format(
                "Library was compiled with {} compression, index was compressed with {}. Change "
                "the feature flag to {} and rebuild the library",
                kx::quote(m.library_compression), kx::quote(m.index_compression),
                kx::quote(m.index_compression));
          },
      },
      kind());
}

// The error moves behind a shared pointer to const, so copies of this KestrixError share one
// IoError.
KestrixError::KestrixError(kx::IoError io_error)
    : VariantError(IoError{std::make_shared<const kx::IoError>(std::move(io_error))}) {}
// Shares an IoError that others may hold too. The pointer must not be null, as to_string and debug
// dereference it without a check.
KestrixError::KestrixError(std::shared_ptr<const kx::IoError> error)
    : VariantError(IoError{std::move(error)}) {}
KestrixError::KestrixError(directory::OpenDirectoryError error)
    : VariantError(OpenDirectoryError{std::move(error)}) {}
KestrixError::KestrixError(directory::OpenReadError error)
    : VariantError(OpenReadError{std::move(error)}) {}
KestrixError::KestrixError(directory::OpenWriteError error)
    : VariantError(OpenWriteError{std::move(error)}) {}
// A bare LockError brings no text, and the empty optional prints as None.
KestrixError::KestrixError(directory::LockError error)
    : VariantError(LockFailure{std::move(error), std::nullopt}) {}
// The parameter type is qualified because inside KestrixError the plain name DataCorruption means
// the nested alternative that wraps it.
KestrixError::KestrixError(kestrix::DataCorruption corruption)
    : VariantError(DataCorruption{std::move(corruption)}) {}
KestrixError::KestrixError(Incompatibility incompatibility)
    : VariantError(IncompatibleIndex{std::move(incompatibility)}) {}
KestrixError::KestrixError(schema::document::DeserializeError error)
    : VariantError(DeserializeError{std::move(error)}) {}

// The lambdas must all return std::string, as std::visit needs one result type; that is why bare
// literals are wrapped. An alternative without a matching lambda does not compile, so a new kind
// needs an entry here and in debug.
std::string KestrixError::to_string() const {
  return std::visit(
      Overloaded{
          [](const OpenDirectoryError& e) {
            return "Failed to open the directory: '" + e.error.debug() + "'";
          },
          [](const OpenReadError& e) {
            return "Failed to open file for read: '" + e.error.debug() + "'";
          },
          [](const OpenWriteError& e) {
            return "Failed to open file for write: '" + e.error.debug() + "'";
          },
          [](const IndexAlreadyExists&) { return std::string("Index already exists"); },
          [](const LockFailure& e) {
            // Prints the optional itself, so the sentence ends in None or in Some with the quoted
            // text.
            return "Failed to acquire Lockfile: " + e.error.debug() + ". " + kx::debug(e.text);
          },
          [](const IoError& e) {
            return "An IO error occurred: '" + e.io_error->to_string() + "'";
          },
          [](const DataCorruption& e) { return "Data corrupted: '" + e.corruption.debug() + "'"; },
          [](const Poisoned&) {
            return std::string("A thread holding the locked panicked and poisoned the lock");
          },
          [](const FieldNotFound& e) { return "The field does not exist: '" + e.field + "'"; },
          [](const InvalidArgument& e) {
            return "An invalid argument was passed: '" + e.text + "'";
          },
          [](const ErrorInThread& e) { return "An error occurred in a thread: '" + e.text + "'"; },
          [](const IndexBuilderMissingArgument& e) {
            return "Missing required index builder argument when open/create index: '" +
                   e.argument + "'";
          },
          [](const SchemaError& e) { return "Schema error: '" + e.text + "'"; },
          [](const SystemError& e) { return "System error.'" + e.text + "'"; },
          [](const IncompatibleIndex& e) { return e.incompatibility.debug(); },
          [](const InternalError& e) { return "Internal error: '" + e.text + "'"; },
          [](const DeserializeError& e) { return "Deserialize error: " + e.error.to_string(); },
      },
      kind());
}

// Names the alternative and lists its fields in order through DebugTuple; alternatives without
// fields give their bare name. The IoError pointer is dereferenced so that the error's own form is
// shown.
std::string KestrixError::debug() const {
  using kx::DebugTuple;
  return std::visit(
      Overloaded{
          [](const OpenDirectoryError& e) {
            return DebugTuple("OpenDirectoryError").field(e.error).finish();
          },
          [](const OpenReadError& e) {
            return DebugTuple("OpenReadError").field(e.error).finish();
          },
          [](const OpenWriteError& e) {
            return DebugTuple("OpenWriteError").field(e.error).finish();
          },
          [](const IndexAlreadyExists&) { return std::string("IndexAlreadyExists"); },
          [](const LockFailure& e) {
            return DebugTuple("LockFailure").field(e.error).field(e.text).finish();
          },
          [](const IoError& e) { return DebugTuple("IoError").field(*e.io_error).finish(); },
          [](const DataCorruption& e) {
            return DebugTuple("DataCorruption").field(e.corruption).finish();
          },
          [](const Poisoned&) { return std::string("Poisoned"); },
          [](const FieldNotFound& e) {
            return DebugTuple("FieldNotFound").field(e.field).finish();
          },
          [](const InvalidArgument& e) {
            return DebugTuple("InvalidArgument").field(e.text).finish();
          },
          [](const ErrorInThread& e) { return DebugTuple("ErrorInThread").field(e.text).finish(); },
          [](const IndexBuilderMissingArgument& e) {
            return DebugTuple("IndexBuilderMissingArgument").field(e.argument).finish();
          },
          [](const SchemaError& e) { return DebugTuple("SchemaError").field(e.text).finish(); },
          [](const SystemError& e) { return DebugTuple("SystemError").field(e.text).finish(); },
          [](const IncompatibleIndex& e) {
            return DebugTuple("IncompatibleIndex").field(e.incompatibility).finish();
          },
          [](const InternalError& e) { return DebugTuple("InternalError").field(e.text).finish(); },
          [](const DeserializeError& e) {
            return DebugTuple("DeserializeError").field(e.error).finish();
          },
      },
      kind());
}

}  // namespace kestrix
