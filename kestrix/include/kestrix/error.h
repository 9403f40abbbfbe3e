// KestrixError: what every fallible index-level operation of the engine
// reports. Its display text reaches the service's clients, so the texts are
// part of the external behaviour. DataCorruption describes a damaged file.
// Plain values; copies share the I/O errors they hold.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kestrix/directory/error.h"
#include "kestrix/incompatibility.h"
#include "kestrix/schema/document/deserialize_error.h"
#include "kx/io_error.h"
#include "kx/result.h"
#include "kx/variant_error.h"

namespace kestrix {

class DataCorruption {
 public:
  DataCorruption(std::filesystem::path filepath, std::string comment)
      : filepath_(std::move(filepath)), comment_(std::move(comment)) {}
  static DataCorruption comment_only(std::string comment) {
    DataCorruption d;
    d.comment_ = std::move(comment);
    return d;
  }

  const std::optional<std::filesystem::path>& filepath() const { return filepath_; }
  const std::string& comment() const { return comment_; }
  // Data corruption (in file `"path"`): comment.
  std::string debug() const;
  std::string to_string() const { return debug(); }

 private:
  DataCorruption() = default;
  std::optional<std::filesystem::path> filepath_;
  std::string comment_;
};

struct KestrixErrorVariants {
  struct OpenDirectoryError {
    directory::OpenDirectoryError error;
  };
  struct OpenReadError {
    directory::OpenReadError error;
  };
  struct OpenWriteError {
    directory::OpenWriteError error;
  };
  struct IndexAlreadyExists {};
  struct LockFailure {
    directory::LockError error;
    std::optional<std::string> text;
  };
  struct IoError {
    std::shared_ptr<const kx::IoError> io_error;
  };
  struct DataCorruption {
    kestrix::DataCorruption corruption;
  };
  struct Poisoned {};
  struct FieldNotFound {
    std::string field;
  };
  struct InvalidArgument {
    std::string text;
  };
  struct ErrorInThread {
    std::string text;
  };
  struct IndexBuilderMissingArgument {
    std::string argument;
  };
  struct SchemaError {
    std::string text;
  };
  struct SystemError {
    std::string text;
  };
  struct IncompatibleIndex {
    Incompatibility incompatibility;
  };
  struct InternalError {
    std::string text;
  };
  struct DeserializeError {
    schema::document::DeserializeError error;
  };
  using Kind =
      std::variant<OpenDirectoryError, OpenReadError, OpenWriteError, IndexAlreadyExists,
                   LockFailure, IoError, DataCorruption, Poisoned, FieldNotFound, InvalidArgument,
                   ErrorInThread, IndexBuilderMissingArgument, SchemaError, SystemError,
                   IncompatibleIndex, InternalError, DeserializeError>;
};

class KestrixError : public kx::VariantError<KestrixError, KestrixErrorVariants> {
 public:
  using VariantError::VariantError;
  // Conversions where an error crosses into the engine layer.
  KestrixError(kx::IoError io_error);                      // NOLINT: IoError
  KestrixError(std::shared_ptr<const kx::IoError> error);  // NOLINT: IoError
  KestrixError(directory::OpenDirectoryError error);       // NOLINT
  KestrixError(directory::OpenReadError error);            // NOLINT
  KestrixError(directory::OpenWriteError error);           // NOLINT
  KestrixError(directory::LockError error);                // NOLINT: LockFailure, no text
  KestrixError(kestrix::DataCorruption corruption);        // NOLINT
  KestrixError(Incompatibility incompatibility);           // NOLINT: IncompatibleIndex
  KestrixError(schema::document::DeserializeError error);  // NOLINT

  std::string to_string() const;  // the display text
  std::string debug() const;      // the variant name and its payloads
};

template <class T>
using KestrixResult = kx::Result<T, KestrixError>;

}  // namespace kestrix
