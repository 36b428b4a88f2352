#pragma once
// The error of the updater's steps: its own refusal (the texts of manifest.h,
// staging.h, handover.h and update_command.h, and a lower failure's text
// behind one of its prefixes), or the typed error of the HTTP client, the
// file system and processes, or a record's reading or writing that a step
// passes on. Shown by `text()`, which is taken only where the error is shown:
// the update command's answer, last-update.json, a line of the installer.

#include "tervox/foundation/error_text.h"
#include "tervox/http/http.h"
#include "tervox/json/record.h"
#include "tervox/platform/io_error.h"

namespace tervox::updater {

using UpdateError = ModuleError<http::HttpError, IoError, json::ReadError, json::WriteError>;

}  // namespace tervox::updater
