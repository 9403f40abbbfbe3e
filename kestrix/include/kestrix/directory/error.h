// The error kinds of the directory operations. They have no display text of
// their own: wherever they are shown, their debug form is used, so to_string()
// returns it too. Plain values; copies share the I/O error.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "kestrix/incompatibility.h"
#include "kx/io_error.h"

namespace kestrix::directory {

using SharedIoError = std::shared_ptr<const kx::IoError>;

inline SharedIoError share(kx::IoError error) {
  return std::make_shared<const kx::IoError>(std::move(error));
}

class OpenDirectoryError {
 public:
  struct DoesNotExist {
    std::filesystem::path path;
  };
  struct NotADirectory {
    std::filesystem::path path;
  };
  struct FailedToCreateTempDir {
    SharedIoError io_error;
  };
  struct IoError {
    SharedIoError io_error;
    std::filesystem::path directory_path;
  };
  using Kind = std::variant<DoesNotExist, NotADirectory, FailedToCreateTempDir, IoError>;

  OpenDirectoryError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT
  // Any one variant converts into the error.
  template <class V,
            class = std::enable_if_t<std::is_constructible_v<Kind, V&&> &&
                                     !std::is_same_v<std::decay_t<V>, OpenDirectoryError> &&
                                     !std::is_same_v<std::decay_t<V>, Kind>>>
  OpenDirectoryError(V&& variant) : kind_(std::forward<V>(variant)) {}  // NOLINT
  const Kind& kind() const { return kind_; }
  std::string debug() const;
  std::string to_string() const { return debug(); }

 private:
  Kind kind_;
};

class OpenReadError {
 public:
  struct FileDoesNotExist {
    std::filesystem::path path;
  };
  struct IoError {
    SharedIoError io_error;
    std::filesystem::path filepath;
  };
  struct IncompatibleIndex {
    Incompatibility incompatibility;
  };
  using Kind = std::variant<FileDoesNotExist, IoError, IncompatibleIndex>;

  OpenReadError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT
  // Any one variant converts into the error.
  template <class V, class = std::enable_if_t<std::is_constructible_v<Kind, V&&> &&
                                              !std::is_same_v<std::decay_t<V>, OpenReadError> &&
                                              !std::is_same_v<std::decay_t<V>, Kind>>>
  OpenReadError(V&& variant) : kind_(std::forward<V>(variant)) {}  // NOLINT
  const Kind& kind() const { return kind_; }
  std::string debug() const;
  std::string to_string() const { return debug(); }

 private:
  Kind kind_;
};

class OpenWriteError {
 public:
  struct FileAlreadyExists {
    std::filesystem::path path;
  };
  struct IoError {
    SharedIoError io_error;
    std::filesystem::path filepath;
  };
  using Kind = std::variant<FileAlreadyExists, IoError>;

  OpenWriteError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT
  // Any one variant converts into the error.
  template <class V, class = std::enable_if_t<std::is_constructible_v<Kind, V&&> &&
                                              !std::is_same_v<std::decay_t<V>, OpenWriteError> &&
                                              !std::is_same_v<std::decay_t<V>, Kind>>>
  OpenWriteError(V&& variant) : kind_(std::forward<V>(variant)) {}  // NOLINT
  const Kind& kind() const { return kind_; }
  std::string debug() const;
  std::string to_string() const { return debug(); }

 private:
  Kind kind_;
};

class DeleteError {
 public:
  struct FileDoesNotExist {
    std::filesystem::path path;
  };
  struct IoError {
    SharedIoError io_error;
    std::filesystem::path filepath;
  };
  using Kind = std::variant<FileDoesNotExist, IoError>;

  DeleteError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT
  // Any one variant converts into the error.
  template <class V, class = std::enable_if_t<std::is_constructible_v<Kind, V&&> &&
                                              !std::is_same_v<std::decay_t<V>, DeleteError> &&
                                              !std::is_same_v<std::decay_t<V>, Kind>>>
  DeleteError(V&& variant) : kind_(std::forward<V>(variant)) {}  // NOLINT
  const Kind& kind() const { return kind_; }
  std::string debug() const;
  std::string to_string() const { return debug(); }

 private:
  Kind kind_;
};

class LockError {
 public:
  struct LockBusy {};
  struct IoError {
    SharedIoError io_error;
  };
  using Kind = std::variant<LockBusy, IoError>;

  LockError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT
  // Any one variant converts into the error.
  template <class V, class = std::enable_if_t<std::is_constructible_v<Kind, V&&> &&
                                              !std::is_same_v<std::decay_t<V>, LockError> &&
                                              !std::is_same_v<std::decay_t<V>, Kind>>>
  LockError(V&& variant) : kind_(std::forward<V>(variant)) {}  // NOLINT
  const Kind& kind() const { return kind_; }
  bool is_busy() const { return std::holds_alternative<LockBusy>(kind_); }
  std::string debug() const;
  std::string to_string() const { return debug(); }

 private:
  Kind kind_;
};

}  // namespace kestrix::directory
