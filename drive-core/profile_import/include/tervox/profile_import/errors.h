#pragma once
// The error of the previous profile's preview and import: their own refusal,
// or the typed error that they pass on of the store (the old database's reads,
// the import's write), of the file system (a profile path that does not
// resolve) or of the fingerprint's record writer. Shown to the user by
// `text()`.

#include "tervox/foundation/error_text.h"
#include "tervox/json/record.h"
#include "tervox/platform/io_error.h"
#include "tervox/store/store_error.h"

namespace tervox::profile_import {

using ProfileImportError = ModuleError<store::StoreError, IoError, json::WriteError>;

}  // namespace tervox::profile_import
