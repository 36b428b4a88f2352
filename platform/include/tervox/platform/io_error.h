#pragma once
// The I/O error that every file, socket and stream operation of the client
// reports. `kind` follows the standard list of I/O error kinds; `Interrupted`
// always means a user's stop (EINTR is retried inside the layer and never
// reported). An error may carry an inner error of another module (an HTTP
// client failure, a transport error) that callers inspect with `inner_as`.

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace tervox {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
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

std::string_view io_error_kind_name(IoErrorKind kind);

// Type-erased holder of an inner error. `T` must offer `std::string text() const`.
class InnerError {
 public:
  virtual ~InnerError() = default;
  virtual std::string text() const = 0;
  virtual const std::type_info& type() const = 0;
  virtual const void* get() const = 0;
};

template <class T>
class BoxedInnerError final : public InnerError {
 public:
  explicit BoxedInnerError(T value) : value_(std::move(value)) {}
  std::string text() const override { return value_.text(); }
  const std::type_info& type() const override { return typeid(T); }
  const void* get() const override { return &value_; }

 private:
  T value_;
};

class IoError {
 public:
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // An error of `kind` that carries `inner`; its text is the inner error's text
  // unless `message` is given.
  template <class T>
  static IoError wrapping(IoErrorKind kind, T inner, std::string message = {}) {
    IoError e(kind, std::move(message));
    e.inner_ = std::make_shared<BoxedInnerError<T>>(std::move(inner));
    if (e.message_.empty()) e.message_ = e.inner_->text();
    return e;
  }

  // From an errno value; the text is os_error_text of it.
  static IoError from_errno(int err);

  IoErrorKind kind() const { return kind_; }
  // The errno value of an error that `from_errno` made, else 0: for the
  // platform layer, where a cause the kinds do not tell apart (a link met
  // where none is followed, another file system) decides what a call does.
  int os_code() const { return os_code_; }
  const std::string& message() const { return message_; }
  std::string text() const { return message_; }
  bool has_inner() const { return inner_ != nullptr; }
  const InnerError* inner() const { return inner_.get(); }

  template <class T>
  const T* inner_as() const {
    if (!inner_ || inner_->type() != typeid(T)) return nullptr;
    return static_cast<const T*>(inner_->get());
  }

 private:
  IoErrorKind kind_;
  std::string message_;
  int os_code_ = 0;
  std::shared_ptr<const InnerError> inner_;
};

IoErrorKind io_error_kind_from_errno(int err);

// The text of a failure that the operating system reported with the errno
// value `code`: the system's message, then the code, as in
// "No such file or directory (os error 2)". Every text of such a failure is
// made here; a text that names a path puts the path around this one.
std::string os_error_text(int code);

}  // namespace tervox
