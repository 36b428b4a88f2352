/*
 * Turns system error numbers into IoError values that carry a portable kind, a readable text and
 * the number itself. Callers pass errno to from_errno, which picks the kind from one switch and
 * builds the text from strerror. Kind names come from a second switch, so a new kind needs an
 * entry there, and one in the errno switch if a system error should produce it.
 */
#include "tervox/platform/io_error.h"

#include <cerrno>
#include <cstring>

namespace tervox {

// The view points at a string literal, so it stays valid for the whole run and needs no owner.
std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::AddrInUse: return "AddrInUse";
    case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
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
  // Reached only by a value outside the listed enumerators. With no default label above, compilers
  // can warn when a new kind is left out.
  return "Other";
}

// Several numbers may share one kind, so the kind alone does not give the number back: EACCES and
// EPERM both become PermissionDenied.
IoErrorKind io_error_kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    // On Linux EWOULDBLOCK is the same number as EAGAIN, and a second label for it would not
    // compile.
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case ENOSPC:
    case EDQUOT: return IoErrorKind::StorageFull;
    // Numbers without a case, such as ELOOP, still keep their own text and code in the IoError.
    default: return IoErrorKind::Other;
  }
}

// On Linux, EEXIST (17) gives "File exists (os error 17)". Tests compare this text exactly, so
// changing the format breaks them.
std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

IoError IoError::from_errno(int err) {
  IoError e(io_error_kind_from_errno(err), os_error_text(err));
  // The constructor takes only kind and text, so an error built directly through it does not get
  // its number from here.
  e.os_code_ = err;
  return e;
}

}  // namespace tervox
