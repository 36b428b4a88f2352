#include "tervox/profile_import/commands.h"

#include <set>

#include "tervox/foundation/expected.h"
#include "tervox/store/jobs.h"

namespace tervox::profile_import {
namespace {

constexpr const char* kQueueRunningText = "Остановите очередь перед импортом настроек";
constexpr const char* kSelectFoldersText = "Выберите папки для импорта";
constexpr const char* kSettingsChangedText =
    "Настройки прежнего профиля изменились. Повторите просмотр перед импортом.";
constexpr const char* kSelectionMismatchText = "Список выбранных папок не совпадает с просмотренным профилем";

}  // namespace

std::expected<ProfileInfo, std::string> profile_info(const app_state::AppState& app) {
  return profile_info_of(app.data_dir);
}

std::expected<ProfilePreview, std::string> preview_profile_folders(const app_state::AppState& app,
                                                                   const std::optional<std::string>& source_path) {
  auto path = TERVOX_TRY(validate_previous_profile(app.data_dir, source_path));
  return preview_old_profile(path);
}

std::expected<ImportResult, std::string> import_profile_folders(app_state::AppState& app, runtime::SyncRuntime& runtime,
                                                                const ImportProfileRequest& request) {
  {
    auto queue = runtime.state.lock();
    if (!queue) return std::unexpected(std::string(runtime::kQueueUnavailableText));
    if ((*queue)->running) return std::unexpected(std::string(kQueueRunningText));
  }
  if (request.selected_ids.empty() || request.selected_ids.size() > kMaxPreviewFolders) {
    return std::unexpected(std::string(kSelectFoldersText));
  }
  auto path = TERVOX_TRY(validate_previous_profile(app.data_dir, request.source_path));
  auto preview = TERVOX_TRY(preview_old_profile(path));
  if (preview.fingerprint != request.fingerprint) return std::unexpected(std::string(kSettingsChangedText));

  const std::set<std::string> selected(request.selected_ids.begin(), request.selected_ids.end());
  std::vector<ProfilePreviewFolder> kept;
  for (auto& folder : preview.folders) {
    if (selected.contains(folder.id)) kept.push_back(std::move(folder));
  }
  if (kept.size() != selected.size()) return std::unexpected(std::string(kSelectionMismatchText));

  auto store = TERVOX_TRY(app_state::lock_store(app));
  auto counts = TERVOX_TRY(store::import_profile_jobs(*store, kept));
  return ImportResult{counts.imported, counts.skipped};
}

}  // namespace tervox::profile_import
