/*
 * Gives each service failure the numeric code and display text reported for it. The converting
 * constructors wrap engine, IO and JSON errors whole, so their own text is still there when the
 * message is built. The code comes from the held kind's position in the variant, the text from its
 * type.
 */
#include "velk_indexer/error/error.h"

#include "kx/overloaded.h"

namespace velk_indexer {

namespace {

// The engine's text, except where it would show a client only debug forms.
std::string index_error_text(const kestrix::KestrixError& error) {
  // A lock failure that is not busy falls through and keeps the engine's text.
  if (const auto* lock = std::get_if<kestrix::KestrixError::LockFailure>(&error.kind());
      lock != nullptr && lock->error.is_busy()) {
    return std::string(DATABASE_LOCKED_TEXT);
  }
  return error.to_string();
}

}  // namespace

AppError::AppError(kestrix::KestrixError error) : VariantError(Index{std::move(error)}) {}
AppError::AppError(kx::IoError error) : VariantError(Io{std::move(error)}) {}
AppError::AppError(JsonError error) : VariantError(Parse{std::move(error)}) {}

AppError AppError::task_failed(std::string description) {
  return AppError(kx::IoError(kx::IoErrorKind::Other, std::move(description)));
}

int32_t AppError::code() const {
  // Index 0 (DatabaseNotFound) gives -32001 and index 6 (FieldNotFound) gives -32007; later kinds
  // share -32603. Reordering the first seven kinds therefore changes the codes.
  const auto number = static_cast<int32_t>(kind().index());
  return number <= 6 ? -32001 - number : -32603;
}

std::string AppError::to_string() const {
  // std::visit needs one return type from all the lambdas, hence the explicit std::string for the
  // fixed text.
  return std::visit(
      kx::Overloaded{
          [](const DatabaseNotFound& e) { return "Database not found: " + e.name; },
          [](const DatabaseAlreadyExists& e) { return "Database already exists: " + e.name; },
          [](const NoDatabaseSelected&) { return std::string("No database selected"); },
          [](const InvalidSchema& e) { return "Invalid schema: " + e.text; },
          [](const InvalidQuery& e) { return "Invalid query: " + e.text; },
          [](const InvalidDocument& e) { return "Invalid document: " + e.text; },
          [](const FieldNotFound& e) { return "Field not found: " + e.name; },
          [](const Index& e) { return "Index error: " + index_error_text(e.error); },
          [](const QueryParse& e) { return "Query parse error: " + e.text; },
          [](const Io& e) { return "IO error: " + e.error.to_string(); },
          [](const Parse& e) { return "Parse error: " + e.error.to_string(); },
      },
      kind());
}

}  // namespace velk_indexer
