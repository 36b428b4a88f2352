#pragma once
// The errors of the drive-API, storage and backup drive clients, with their
// display texts, transient tests and the last-error text that a waiting retry
// loop leaves for its observer.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tervox/foundation/variant_error.h"
#include "tervox/http/http.h"
#include "tervox/platform/io_error.h"
#include "tervox/retry/retry.h"
#include "tervox/retry/transport_error.h"

namespace tervox::transport {

// The body text that stands in every drive-API error in place of the reply body.
inline constexpr std::string_view kHiddenBodyText = "тело ответа скрыто";

// The refusal of a name that may not become a server folder's name
// (`InvalidFolderName`), and of a sync path that two-way's path rules refuse
// (two_way::validate_sync_path). A stored key: it opens the reason of a
// blocked file whose name those rules refuse, and that reason is hashed into
// the fingerprint stored with the file's row (two_way::invalid_name_text), so
// a rewording would drop every stored answer to such a row. Never reword it.
inline constexpr std::string_view kInvalidSyncPathText = "Недопустимый путь синхронизации";

struct ApiErrorKinds {
  struct BindingMismatch {
    std::string text;
  };
  // A name that may not become a server folder's name
  // (`check_server_folder_name`, drive_api.h), refused before anything is
  // sent; its text is kInvalidSyncPathText.
  struct InvalidFolderName {};
  struct MissingIntegrityContract {};
  struct UnavailableIntegrityContract {
    std::string diagnostic;
  };
  struct InsecureBaseUrl {};
  struct Http {
    http::HttpError error;
  };
  struct Body {
    IoError error;
  };
  struct ServerResponse {
    std::uint16_t status = 0;
    std::string method;
    std::string url;
    std::string content_type;
    std::optional<std::string> request_id;
    std::string body;
  };
  struct InvalidResponse {
    std::string message;
    std::string body;
  };
  using Value = std::variant<BindingMismatch, InvalidFolderName, MissingIntegrityContract, UnavailableIntegrityContract,
                             InsecureBaseUrl, Http, Body, ServerResponse, InvalidResponse>;
};

class ApiError : public VariantError<ApiErrorKinds> {
 public:
  using VariantError::VariantError;

  std::string text() const;
  bool is_transient() const;
  // The user's stop: `Body` with an I/O error of kind Interrupted.
  bool is_stop() const;
};

std::string api_error_text(const ApiError& error);
// `request_id` in its debug form: None, or Some("id").
std::string request_id_debug(const std::optional<std::string>& request_id);

struct StorageErrorKinds {
  struct InsecureBaseUrl {};
  struct Http {
    http::HttpError error;
  };
  struct ServerResponse {
    std::uint16_t status = 0;
    std::string body;  // kHiddenBodyText or a fixed text of ours, never the reply body
  };
  struct InvalidResponse {
    std::string message;
    std::string body;
  };
  struct Body {
    IoError error;
  };
  // A local file that an upload sends could not be opened or read (it
  // vanished, became unreadable or a folder, shrank, its share went away).
  // Not a network failure: never transient, so the operation fails at once
  // with a text naming the file, and the caller can go on with other files.
  struct LocalFile {
    std::string path;
    IoError error;
  };
  using Value = std::variant<InsecureBaseUrl, Http, ServerResponse, InvalidResponse, Body, LocalFile>;
};

class StorageError : public VariantError<StorageErrorKinds> {
 public:
  using VariantError::VariantError;

  std::string text() const;
  bool is_transient() const;
  // The user's stop: `Body` with an I/O error of kind Interrupted. Such a
  // failure is no failed attempt of the operation.
  bool is_stop() const;
};

std::string storage_error_text(const StorageError& error);
// The one-line text of a transient storage failure, for the last-error slot.
std::string describe_storage_failure(const StorageError& error);

struct DriveApiErrorKinds {
  struct Message {
    std::string text;
  };
  struct InsecureBaseUrl {};
  struct Http {
    http::HttpError error;
  };
  using Value = std::variant<Message, InsecureBaseUrl, Http>;
};

class DriveApiError : public VariantError<DriveApiErrorKinds> {
 public:
  using VariantError::VariantError;

  std::string text() const;
};

std::string drive_api_error_text(const DriveApiError& error);

}  // namespace tervox::transport

namespace tervox::retry {

// For both, a stop (also during a back-off) is `Body` with the stop error.
template <>
struct RetryTraits<transport::ApiError> {
  static bool is_transient(const transport::ApiError& e) { return e.is_transient(); }
  static std::string last_error_text(const transport::ApiError&) { return std::string(kTransientTransferText); }
  static transport::ApiError stopped() {
    return transport::ApiError(transport::ApiError::Body{stopped_by_user_error()});
  }
};

template <>
struct RetryTraits<transport::StorageError> {
  static bool is_transient(const transport::StorageError& e) { return e.is_transient(); }
  static std::string last_error_text(const transport::StorageError& e) {
    return transport::describe_storage_failure(e);
  }
  static transport::StorageError stopped() {
    return transport::StorageError(transport::StorageError::Body{stopped_by_user_error()});
  }
};

}  // namespace tervox::retry
