/*
 * Serves the page's three requests about a previous profile: where it is, what it holds, and
 * importing chosen folders from it. The import does not rely on what the page sends back: it
 * validates the path and previews the database again, compares fingerprints, and takes folder
 * settings from the new preview, using only ids from the request. All checks come before the store
 * is locked, so a refusal leaves nothing to undo.
 */
#include "tervox/profile_import/commands.h"

#include <set>

#include "tervox/foundation/expected.h"
#include "tervox/profile_settings/job_folder.h"
#include "tervox/store/jobs.h"

namespace tervox::profile_import {
namespace {

constexpr const char* kQueueRunningText = "Остановите очередь перед импортом настроек";
constexpr const char* kSelectFoldersText = "Выберите папки для импорта";
constexpr const char* kSettingsChangedText =
    "Настройки прежнего профиля изменились. Повторите просмотр перед импортом.";
constexpr const char* kSelectionMismatchText = "Список выбранных папок не совпадает с просмотренным профилем";
constexpr std::string_view kProfileSource = "Старый профиль";

}  // namespace

std::expected<ProfileInfo, ProfileImportError> profile_info(const app_state::AppState& app) {
  return profile_info_of(app.data_dir);
}

std::expected<ProfilePreview, ProfileImportError> preview_profile_folders(
    const app_state::AppState& app, const std::optional<std::string>& source_path) {
  auto path = TERVOX_TRY(validate_previous_profile(app.data_dir, source_path));
  return preview_old_profile(path);
}

std::expected<ImportResult, ProfileImportError> import_profile_folders(app_state::AppState& app,
                                                                       runtime::SyncRuntime& runtime,
                                                                       const ImportProfileRequest& request) {
  {
    auto queue = runtime.state.lock();
    if (!queue) return std::unexpected(std::string(runtime::kQueueUnavailableText));
    if ((*queue)->running) return std::unexpected(std::string(kQueueRunningText));
  }
  // Counts the ids as sent, before duplicates are merged.
  if (request.selected_ids.empty() || request.selected_ids.size() > kMaxPreviewFolders) {
    return std::unexpected(std::string(kSelectFoldersText));
  }
  auto path = TERVOX_TRY(validate_previous_profile(app.data_dir, request.source_path));
  auto preview = TERVOX_TRY(preview_old_profile(path));
  if (preview.fingerprint != request.fingerprint) return std::unexpected(std::string(kSettingsChangedText));

  // Merges repeated ids, so a, a, b asks for two folders and the size comparison below still
  // holds.
  const std::set<std::string> selected(request.selected_ids.begin(), request.selected_ids.end());
  std::vector<ProfilePreviewFolder> kept;
  std::optional<std::size_t> unusable;  // the first kept folder's place in the preview, from 1
  for (std::size_t i = 0; i < preview.folders.size(); ++i) {
    auto& folder = preview.folders[i];
    if (!selected.contains(folder.id)) continue;
    // Must run before the move below empties the folder. The number is the place in the whole
    // preview, not among the selected folders.
    if (!unusable && !profile_settings::is_usable_job_folder(folder.local_path)) unusable = i + 1;
    kept.push_back(std::move(folder));
  }
  // An id absent from the preview leaves `kept` smaller than `selected`. This is reported ahead of
  // an unusable folder.
  if (kept.size() != selected.size()) return std::unexpected(std::string(kSelectionMismatchText));
  if (unusable) return std::unexpected(profile_settings::unusable_listed_folder_text(kProfileSource, *unusable));

  auto store = TERVOX_TRY(app_state::lock_store(app));
  auto counts = TERVOX_TRY(store::import_profile_jobs(*store, kept));
  return ImportResult{counts.imported, counts.skipped};
}

}  // namespace tervox::profile_import
