#pragma once
// The error of the full backup: its own refusal (the texts of commands.h,
// runner.h and service.h), or the typed error of the module below that
// failed, passed on unchanged. Shown to the user by `text()`, which is also
// the text the status record keeps when a run ends "error".

#include <string>
#include <variant>

#include "tervox/foundation/error_text.h"
#include "tervox/foundation/variant_error.h"
#include "tervox/http/http.h"
#include "tervox/json/record.h"
#include "tervox/platform/io_error.h"
#include "tervox/retry/transport_error.h"
#include "tervox/secrets/secret_store.h"
#include "tervox/two_way/errors.h"
#include "tervox/url/url.h"

namespace tervox::backup {

// A failed listing of the service: the request failed ("Ошибка
// HTTP-транспорта: {}", the prefix written once), or its reply is no valid
// record ("Сервер вернул некорректный manifest: {}").
struct ListingErrorKinds {
  struct Transport {
    retry::TransportError error;
  };
  struct BadReply {
    json::ReadError error;
  };
  using Value = std::variant<Transport, BadReply>;
};
class ListingError : public VariantError<ListingErrorKinds> {
 public:
  using VariantError::VariantError;
  std::string text() const;
};

using BackupError = ModuleError<ListingError, IoError, http::HttpError, json::ReadError, json::WriteError,
                                two_way::TwoWayError, url::UrlError, secrets::SecretStoreError>;

}  // namespace tervox::backup
