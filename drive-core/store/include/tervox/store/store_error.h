#pragma once
// The error of every index-store call: a kind that callers tell apart plus
// its details. Shown to users by `text()`.

#include <cstdint>
#include <string>
#include <utility>

#include "tervox/foundation/error_text.h"

namespace tervox::store {

enum class StoreErrorKind {
  // The engine failed; `code` holds its extended result code.
  SqliteFailure,
  // A statement that must yield one row yielded none.
  QueryReturnedNoRows,
  // The store's own validation failed: an unknown mode, encryption or
  // priority text, or a recorded migration checksum that differs.
  InvalidQuery,
  // A statement's parameter count differs from the values given.
  InvalidParameterCount,
  // A column value cannot be read as the requested type.
  InvalidColumnType,
  // An unsigned value above the signed 64-bit range cannot be bound.
  ToSqlConversionFailure,
  // A stored integer does not fit the requested unsigned type.
  IntegralValueOutOfRange,
};

class StoreError {
 public:
  StoreError(StoreErrorKind kind, std::string message, int code = 0)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  static StoreError sqlite(int code, std::string message) {
    return StoreError(StoreErrorKind::SqliteFailure, std::move(message), code);
  }
  static StoreError no_rows() { return StoreError(StoreErrorKind::QueryReturnedNoRows, "Query returned no rows"); }
  static StoreError invalid_query(std::string what) {
    return StoreError(StoreErrorKind::InvalidQuery, std::move(what));
  }

  StoreErrorKind kind() const { return kind_; }
  // The engine's extended result code for SqliteFailure, else 0.
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  bool is(StoreErrorKind kind) const { return kind_ == kind; }
  // True for SqliteFailure with a busy or locked result.
  bool is_busy() const;

  std::string text() const;

 private:
  StoreErrorKind kind_;
  int code_;
  std::string message_;
};

// The answer of a store call that may refuse in the user's words (a job that
// waits for its binding, a folder another job holds): the refusal's text, or
// the StoreError of the statement that failed, kept with its type.
using StoreCheckError = ModuleError<StoreError>;

}  // namespace tervox::store
