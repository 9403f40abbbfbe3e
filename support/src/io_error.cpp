/*
 * Turns OS error codes into portable kinds and renders errors as text. from_errno() stores the
 * code, its kind and the system's message; to_string() and debug() later look at the stored code
 * to choose between the OS form and the custom one.
 */
#include "kx/io_error.h"

#include <cerrno>
#include <cstring>

#include "kx/debug.h"

namespace kx {

std::string_view kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind lacks a name.
  return "Other";
}

// Several codes may share a kind, as EACCES and EPERM do, so the kind cannot be turned back into
// the code. InvalidData, WriteZero and UnexpectedEof have no code here and arise only where a
// caller names them.
IoErrorKind kind_from_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case ENOSPC: return IoErrorKind::StorageFull;
    default: return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int code) {
  IoError e(kind_from_errno(code), std::strerror(code));
  e.os_code_ = code;
  return e;
}

IoError IoError::from_errno(int code, std::string_view context) {
  IoError e = from_errno(code);
  // Only the message changes; kind and code stay. With the context "open" and ENOENT, to_string()
  // gives "open: No such file or directory (os error 2)".
  e.message_ = std::string(context) + ": " + e.message_;
  return e;
}

std::string IoError::to_string() const {
  // A code of 0 marks an error that did not come from the OS.
  if (os_code_ != 0) return message_ + " (os error " + std::to_string(os_code_) + ")";
  return message_;
}

std::string IoError::debug() const {
  if (os_code_ != 0) {
    // The kind goes in through raw_field() so that it prints without quotes.
    return DebugStruct("Os")
        .field("code", os_code_)
        .raw_field("kind", kind_name(kind_))
        .field("message", message_)
        .finish();
  }
  return DebugStruct("Custom")
      .raw_field("kind", kind_name(kind_))
      .field("error", message_)
      .finish();
}

}  // namespace kx
