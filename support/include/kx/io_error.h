// The I/O error of the engine: a kind and a message, optionally the OS error
// code it came from. Every codec reports damaged or truncated input with it.
// Plain value; copying copies the message.
#pragma once

#include <string>
#include <string_view>

#include "kx/result.h"

namespace kx {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  StorageFull,
  Other,
};

std::string_view kind_name(IoErrorKind kind);  // "InvalidData", ...

class IoError {
 public:
  IoError() = default;
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // The error of a failed system call, from its errno value.
  static IoError from_errno(int code);
  // The same with a context prefixed to the OS message ("open \"a\": ...").
  static IoError from_errno(int code, std::string_view context);

  IoErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  int os_code() const { return os_code_; }  // 0 when not from the OS

  // Display text: the message, followed by " (os error N)" for OS errors.
  std::string to_string() const;
  // Debug form: Os { code: 2, kind: NotFound, message: "..." } for OS errors,
  // Custom { kind: InvalidData, error: "..." } for the others.
  std::string debug() const;

  bool operator==(const IoError&) const = default;

 private:
  IoErrorKind kind_ = IoErrorKind::Other;
  std::string message_;
  int os_code_ = 0;
};

template <class T>
using IoResult = Result<T, IoError>;

// The kind for an errno value.
IoErrorKind kind_from_errno(int code);

}  // namespace kx
