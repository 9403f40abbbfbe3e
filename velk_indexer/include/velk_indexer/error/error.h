// The service's errors: AppError, whose variant fixes the JSON-RPC code and
// whose display text is the message a client reads, and JsonError, what the
// JSON reader (text parsing and record reading) reports. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "kestrix/error.h"
#include "kx/io_error.h"
#include "kx/result.h"
#include "kx/variant_error.h"

namespace velk_indexer {

// A JSON text that does not parse, or a JSON value that is not the record
// expected; the message names the member, what was found and what was
// expected.
class JsonError {
 public:
  explicit JsonError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  std::string to_string() const { return message_; }
  bool operator==(const JsonError&) const = default;

 private:
  std::string message_;
};

template <class T>
using JsonResult = kx::Result<T, JsonError>;

// What an Index error says when another writer holds the database's lock:
// in practice another server process over the same base directory.
inline constexpr std::string_view DATABASE_LOCKED_TEXT =
    "the database is open in another server process (lock held)";

struct AppErrorVariants {
  struct DatabaseNotFound {
    std::string name;
  };
  struct DatabaseAlreadyExists {
    std::string name;
  };
  struct NoDatabaseSelected {};
  struct InvalidSchema {
    std::string text;
  };
  struct InvalidQuery {
    std::string text;
  };
  struct InvalidDocument {
    std::string text;
  };
  struct FieldNotFound {
    std::string name;
  };
  struct Index {
    kestrix::KestrixError error;
  };
  // The engine has no query parser yet; its error's text stands for it.
  struct QueryParse {
    std::string text;
  };
  struct Io {
    kx::IoError error;
  };
  struct Parse {
    JsonError error;
  };
  // The order fixes the variant numbers 0 to 10, and so the codes.
  using Kind =
      std::variant<DatabaseNotFound, DatabaseAlreadyExists, NoDatabaseSelected, InvalidSchema,
                   InvalidQuery, InvalidDocument, FieldNotFound, Index, QueryParse, Io, Parse>;
};

class AppError : public kx::VariantError<AppError, AppErrorVariants> {
 public:
  using VariantError::VariantError;
  // Conversions where a lower failure passes upwards.
  AppError(kestrix::KestrixError error);  // NOLINT: Index
  AppError(kx::IoError error);            // NOLINT: Io
  AppError(JsonError error);              // NOLINT: Parse

  // The error of a task on the pool for blocking work that ended as a task
  // (it threw or was cancelled): an I/O error of kind Other whose message is
  // the runtime's description of that failure.
  static AppError task_failed(std::string description);

  // -32001 to -32007 for the variants 0 to 6, else -32603.
  int32_t code() const;
  // The message a client reads: the variant's prefix and its payload's text.
  std::string to_string() const;
};

template <class T>
using AppResult = kx::Result<T, AppError>;

}  // namespace velk_indexer
