// The error kinds of the directory operations. They have no display text of
// their own: wherever they are shown, their debug form is used, so to_string()
// returns it too (the base's default). Plain values; copies share the I/O error.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "kestrix/incompatibility.h"
#include "kx/io_error.h"
#include "kx/variant_error.h"

namespace kestrix::directory {

using SharedIoError = std::shared_ptr<const kx::IoError>;

// Moves the error into one immutable heap object, so every copy of the variant that holds it
// points at the same error and none can alter it for the others.
inline SharedIoError share(kx::IoError error) {
  return std::make_shared<const kx::IoError>(std::move(error));
}

// The payloads sit outside the error class because its base takes them as a template argument, and
// a class's own nested types cannot be named in its base list.
struct OpenDirectoryErrorVariants {
  struct DoesNotExist {
    std::filesystem::path path;
  };
  struct NotADirectory {
    std::filesystem::path path;
  };
  struct FailedToCreateTempDir {
    SharedIoError io_error;
  };
  // Inside this struct the name hides kx::IoError, so the payload uses the SharedIoError alias.
  struct IoError {
    SharedIoError io_error;
    std::filesystem::path directory_path;
  };
  using Kind = std::variant<DoesNotExist, NotADirectory, FailedToCreateTempDir, IoError>;
};

class OpenDirectoryError : public kx::VariantError<OpenDirectoryError, OpenDirectoryErrorVariants> {
 public:
  using VariantError::VariantError;
  std::string debug() const;
};

struct OpenReadErrorVariants {
  // Kept apart from IoError so a caller can treat absence as normal, as ManagedDirectory::wrap
  // does when it takes a missing list for an empty one.
  struct FileDoesNotExist {
    std::filesystem::path path;
  };
  struct IoError {
    SharedIoError io_error;
    std::filesystem::path filepath;
  };
  // Carries no path, unlike its siblings; a caller that wants to name the file must add it.
  struct IncompatibleIndex {
    Incompatibility incompatibility;
  };
  using Kind = std::variant<FileDoesNotExist, IoError, IncompatibleIndex>;
};

class OpenReadError : public kx::VariantError<OpenReadError, OpenReadErrorVariants> {
 public:
  using VariantError::VariantError;
  std::string debug() const;
};

struct OpenWriteErrorVariants {
  struct FileAlreadyExists {
    std::filesystem::path path;
  };
  struct IoError {
    SharedIoError io_error;
    std::filesystem::path filepath;
  };
  using Kind = std::variant<FileAlreadyExists, IoError>;
};

class OpenWriteError : public kx::VariantError<OpenWriteError, OpenWriteErrorVariants> {
 public:
  using VariantError::VariantError;
  std::string debug() const;
};

struct DeleteErrorVariants {
  // Lets garbage collection count an already missing file as deleted rather than failed.
  struct FileDoesNotExist {
    std::filesystem::path path;
  };
  struct IoError {
    SharedIoError io_error;
    std::filesystem::path filepath;
  };
  using Kind = std::variant<FileDoesNotExist, IoError>;
};

// KestrixError has no variant for this type, so code returning KestrixResult must handle or
// translate it.
class DeleteError : public kx::VariantError<DeleteError, DeleteErrorVariants> {
 public:
  using VariantError::VariantError;
  std::string debug() const;
};

struct LockErrorVariants {
  struct LockBusy {};
  // Holds no path; the lock file's name is known only from the Lock that was requested.
  struct IoError {
    SharedIoError io_error;
  };
  using Kind = std::variant<LockBusy, IoError>;
};

class LockError : public kx::VariantError<LockError, LockErrorVariants> {
 public:
  using VariantError::VariantError;
  // False means an I/O failure, not that the lock is free.
  bool is_busy() const { return is<LockBusy>(); }
  std::string debug() const;
};

}  // namespace kestrix::directory
