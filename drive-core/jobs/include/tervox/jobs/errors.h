#pragma once
// The error of the folder-list commands: their own refusal, or the typed
// error of the store, the service or the credential store that they pass on. Shown to the user by
// `text()`.

#include "tervox/foundation/error_text.h"
#include "tervox/secrets/secret_store.h"
#include "tervox/store/store_error.h"
#include "tervox/transport/errors.h"

namespace tervox::jobs {

using JobsError =
    ModuleError<store::StoreError, transport::ApiError, transport::DriveApiError, secrets::SecretStoreError>;

}  // namespace tervox::jobs
