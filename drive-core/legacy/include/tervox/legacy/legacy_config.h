#pragma once
// The import of an older backup client's folder list, "config_backup.ini" in
// a folder "TervoxBackupV2" next to the program or in the working directory.
// Only that file is read; nothing else of the older client's folder (its
// key, device or session files) is read or copied.
//
// File format, as read here (UTF-8 text; anything else fails the read):
//   - lines end at LF, a CR right before the LF is dropped, each line is
//     trimmed of Unicode White_Space; empty lines are skipped;
//   - "[NAME]" (first character '[', last ']') opens a section; NAME is not
//     trimmed and compared ASCII-upper-cased: BACKUP holds encrypted folders,
//     PLAIN_BACKUP plain ones, any other section's lines are ignored;
//   - other lines starting with '#' or ';' are comments;
//   - every other line inside BACKUP or PLAIN_BACKUP is one folder path, with
//     its trailing '/' and '\' removed (a line of separators only is
//     skipped); nothing else is interpreted (no key=value, no quotes, no
//     inline comments); lines before the first header are ignored;
//   - a byte-order mark is not removed, so a first line starting with one is
//     neither a header nor a comment.
// Entries keep the file's order; duplicates stay separate entries.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/app_state/app_state.h"
#include "tervox/foundation/error_text.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"
#include "tervox/store/store_error.h"

namespace tervox::legacy {

// A failure of the local index during the import: "Ошибка локальной базы: {}"
// with the store's text.
struct LegacyStoreError {
  store::StoreError error;
  std::string text() const;
};
// The import's error: its refusal, or the index's failure.
using LegacyError = ModuleError<LegacyStoreError>;

inline constexpr std::string_view kLegacyFolderName = "TervoxBackupV2";
inline constexpr std::string_view kLegacyConfigName = "config_backup.ini";
// Program folder and its ancestors searched, the program folder included.
inline constexpr int kProgramFolderLevels = 5;

struct LegacyFolder {
  std::string local_path;  // as written (trimmed), without trailing separators
  std::string root_name;   // after the last '/' or '\', else the whole path
  bool plain = false;      // listed under PLAIN_BACKUP; every job is mode archive
  bool operator==(const LegacyFolder&) const = default;
};

std::vector<LegacyFolder> parse_legacy_folders(std::string_view text);

// "legacy-" + SHA-256 hex of "local-device", one NUL byte and the path: the
// same folder always gives the same job.
std::string legacy_job_id(std::string_view local_path);

// Writes the devices row, then one paused archive job per entry unless the
// entry's job (by id) exists, or a job of this device already holds its
// exact path, which is then the entry's job. Answers one job id per entry,
// in order. Each statement commits by itself; the first store error ends the
// walk and keeps what was written before it.
[[nodiscard]] std::expected<std::vector<std::string>, store::StoreError> import_legacy_config(
    store::StoreConnection& conn, const store::DeviceRecord& device, const std::vector<LegacyFolder>& folders);

// Whether the entries that `import_legacy_config` would add as new jobs may
// be added: an entry whose folder is not a usable job folder
// (profile_settings::is_usable_job_folder) is refused naming its place in the
// file; one whose folder overlaps another job's folder (or an earlier new
// entry's), or whose name another job has (or an earlier new entry), is
// refused with store::kNestedFolderText or store::kServerNameTakenText.
// Writes nothing.
[[nodiscard]] std::expected<void, LegacyError> check_legacy_folders(store::StoreConnection& conn,
                                                                    const std::vector<LegacyFolder>& folders);

// Where the command looks: the running program's file and the working
// directory, each none when unknown.
struct LegacyLocations {
  std::optional<std::filesystem::path> program;
  std::optional<std::filesystem::path> working_dir;
};
LegacyLocations current_legacy_locations();

// The folders "TervoxBackupV2" below the program's folder and its ancestors
// (at most five folders) and below the working directory, sorted by path
// components, each once.
std::vector<std::filesystem::path> legacy_candidates(const LegacyLocations& locations);

// Imports the first candidate whose configuration lists at least one folder;
// answers the number of its entries (existing jobs included), 0 when none
// qualifies. An unreadable configuration ends the search with "Не удалось
// прочитать legacy-конфигурацию: {}", a store failure with "Ошибка локальной
// базы: {}"; entries that `check_legacy_folders` refuses refuse the import,
// and nothing is written.
[[nodiscard]] std::expected<std::uint64_t, LegacyError> import_legacy_configuration(
    app_state::AppState& app, const LegacyLocations& locations = current_legacy_locations());

}  // namespace tervox::legacy
