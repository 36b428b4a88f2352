#pragma once
// The page's commands for the folder settings of a previous profile: where the
// profiles are, the preview, and the import of the previewed folders as jobs
// of this device awaiting confirmation of their server folders.
//
// Lock order: the queue state is locked only for the check that no queue runs
// and released at once; the store is locked only around the import's write.
// The old database is read through its own read-only connection, outside both.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tervox/app_state/app_state.h"
#include "tervox/json/record.h"
#include "tervox/profile_import/errors.h"
#include "tervox/profile_import/previous_profile.h"
#include "tervox/runtime/sync_runtime.h"

namespace tervox::profile_import {

struct ImportProfileRequest {
  std::string source_path;  // of the preview the user saw; blank: the default previous profile
  std::string fingerprint;  // of that preview
  std::vector<std::string> selected_ids;
};
constexpr auto describe_record(json::Tag<ImportProfileRequest>) {
  return json::record<ImportProfileRequest>(
      "ImportProfileRequest", json::field<&ImportProfileRequest::source_path>("source_path"),
      json::field<&ImportProfileRequest::fingerprint>("fingerprint"),
      json::field<&ImportProfileRequest::selected_ids>("selected_ids"));
}

struct ImportResult {
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  bool operator==(const ImportResult&) const = default;
};
constexpr auto describe_record(json::Tag<ImportResult>) {
  return json::record<ImportResult>("ImportResult", json::field<&ImportResult::imported>("imported"),
                                    json::field<&ImportResult::skipped>("skipped"));
}

[[nodiscard]] std::expected<ProfileInfo, ProfileImportError> profile_info(const app_state::AppState& app);

// Validates `source_path` (absent or blank: the default previous profile) and
// previews it.
[[nodiscard]] std::expected<ProfilePreview, ProfileImportError> preview_profile_folders(
    const app_state::AppState& app, const std::optional<std::string>& source_path);

// Imports the selected folders of a fresh preview whose fingerprint equals the
// request's; nothing is written on any refusal.
[[nodiscard]] std::expected<ImportResult, ProfileImportError> import_profile_folders(
    app_state::AppState& app, runtime::SyncRuntime& runtime, const ImportProfileRequest& request);

}  // namespace tervox::profile_import
