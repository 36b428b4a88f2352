#pragma once
// The error of every two-way operation: a kind that callers tell apart and
// the user-facing text, which is what callers show.

#include <string>
#include <utility>

#include "tervox/platform/io_error.h"
#include "tervox/store/store_error.h"

namespace tervox::two_way {

enum class TwoWayErrorKind {
  Store,      // an index-store call failed; `store_busy` tells busy/locked apart
  NoRow,      // a single-row query found no row where one is required
  Io,         // a file-system or hashing failure
  Service,    // a request to the service failed (transport, status, reply)
  Stopped,    // a user's stop
  Refused,    // the operation's own check refused (a path, a changed file, ...)
};

class TwoWayError {
 public:
  TwoWayError(TwoWayErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static TwoWayError refused(std::string message) { return {TwoWayErrorKind::Refused, std::move(message)}; }
  static TwoWayError from_store(const store::StoreError& e) {
    TwoWayError out(e.is(store::StoreErrorKind::QueryReturnedNoRows) ? TwoWayErrorKind::NoRow
                                                                    : TwoWayErrorKind::Store,
                    e.text());
    out.store_busy_ = e.is_busy();
    return out;
  }
  static TwoWayError from_io(const IoError& e) {
    return {e.kind() == IoErrorKind::Interrupted ? TwoWayErrorKind::Stopped : TwoWayErrorKind::Io, e.text()};
  }

  TwoWayErrorKind kind() const { return kind_; }
  bool is(TwoWayErrorKind kind) const { return kind_ == kind; }
  // True for a store failure with a busy or locked result.
  bool store_busy() const { return store_busy_; }
  const std::string& text() const { return message_; }

 private:
  TwoWayErrorKind kind_;
  std::string message_;
  bool store_busy_ = false;
};

}  // namespace tervox::two_way
