#pragma once
// The error of the account operations (sign-in, the Master Key, the recovery
// code): their own refusal, or the typed error of the service, the credential
// store, the key bundles or a record's writing that they pass on. Shown to
// the user by `text()`.

#include "tervox/account_session/auth_error.h"
#include "tervox/foundation/error_text.h"
#include "tervox/json/record.h"
#include "tervox/keys/key_bundles.h"
#include "tervox/secrets/secret_store.h"

namespace tervox::account {

using AccountError =
    ModuleError<account_session::AuthError, secrets::SecretStoreError, keys::KeyBundleError, json::WriteError>;

}  // namespace tervox::account
