#pragma once
// The error of the folder tree's commands: their own refusal, or the typed
// error of the store, the service, the file system or the credential store
// that they pass on.
// Shown to the user by `text()`.

#include "tervox/foundation/error_text.h"
#include "tervox/platform/io_error.h"
#include "tervox/secrets/secret_store.h"
#include "tervox/store/store_error.h"
#include "tervox/transport/errors.h"

namespace tervox::folder_tree {

using FolderTreeError = ModuleError<store::StoreError, transport::ApiError, IoError, secrets::SecretStoreError>;

}  // namespace tervox::folder_tree
