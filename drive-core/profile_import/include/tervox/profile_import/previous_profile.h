#pragma once
// The folder settings of a previous profile, read strictly read-only and bound
// to what the user saw by a fingerprint.
//
// The previous profile is the index database "drive.sqlite" of the sibling
// data directory "com.tervox.drive" (or a database the user picks). Its
// `sync_jobs` rows of the device 'local-device' are previewed; the import runs
// the same validation and preview again and proceeds only when the fingerprint
// is unchanged, so it imports exactly what was shown.
//
// None of these operations writes anywhere: the old database is opened
// read-only, with query_only set, inside a transaction that always ends in a
// rollback. They take no lock of the current store or queue and may run on any
// thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tervox/json/record.h"
#include "tervox/profile_import/errors.h"
#include "tervox/profile_settings/profile_fields.h"

namespace tervox::profile_settings {

// Field order = JSON key order, both in results and in the fingerprint input.
constexpr auto describe_record(json::Tag<ProfilePreviewFolder>) {
  return json::record<ProfilePreviewFolder>(
      "ProfilePreviewFolder", json::field<&ProfilePreviewFolder::id>("id"),
      json::field<&ProfilePreviewFolder::local_path>("local_path"),
      json::field<&ProfilePreviewFolder::remote_root_id>("remote_root_id"),
      json::field<&ProfilePreviewFolder::root_name>("root_name"),
      json::field<&ProfilePreviewFolder::mode>("mode"), json::field<&ProfilePreviewFolder::encryption>("encryption"),
      json::field<&ProfilePreviewFolder::priority>("priority"));
}

}  // namespace tervox::profile_settings

namespace tervox::profile_import {

using profile_settings::ProfilePreviewFolder;

// The most folders one preview (and so one import) takes.
inline constexpr std::size_t kMaxPreviewFolders = 2000;
// How long the preview waits for an old database locked by another process.
inline constexpr int kPreviousProfileBusyTimeoutMs = 2000;

inline constexpr const char* kPreviousProfileDirName = "com.tervox.drive";
inline constexpr const char* kProfileDatabaseName = "drive.sqlite";

struct ProfileInfo {
  std::string current_profile;
  std::string previous_profile;
  bool previous_exists = false;
};
constexpr auto describe_record(json::Tag<ProfileInfo>) {
  return json::record<ProfileInfo>("ProfileInfo", json::field<&ProfileInfo::current_profile>("current_profile"),
                                   json::field<&ProfileInfo::previous_profile>("previous_profile"),
                                   json::field<&ProfileInfo::previous_exists>("previous_exists"));
}

struct ProfilePreview {
  std::string source_path;  // canonical absolute path of the previewed database
  std::string fingerprint;  // 64 lower-case hexadecimal digits
  std::vector<ProfilePreviewFolder> folders;  // ascending id
};
constexpr auto describe_record(json::Tag<ProfilePreview>) {
  return json::record<ProfilePreview>("ProfilePreview", json::field<&ProfilePreview::source_path>("source_path"),
                                      json::field<&ProfilePreview::fingerprint>("fingerprint"),
                                      json::field<&ProfilePreview::folders>("folders"));
}

// parent(data_dir) / "com.tervox.drive" / "drive.sqlite"; "Не найден каталог
// профилей" when the data directory has no parent.
[[nodiscard]] std::expected<std::filesystem::path, ProfileImportError> previous_profile_database(
    const std::filesystem::path& data_dir);

// The paths of both profiles and whether the previous one is a regular file.
[[nodiscard]] std::expected<ProfileInfo, ProfileImportError> profile_info_of(const std::filesystem::path& data_dir);

// The canonical path of the database to preview: `chosen` when it is given and
// not blank (untrimmed), else the default previous profile. The current
// profile itself, however spelt, is refused.
[[nodiscard]] std::expected<std::filesystem::path, ProfileImportError> validate_previous_profile(
    const std::filesystem::path& data_dir, const std::optional<std::string>& chosen);

// Reads the folder settings of `path` (at most 2000, each checked by
// parse_profile_fields) and their fingerprint.
[[nodiscard]] std::expected<ProfilePreview, ProfileImportError> preview_old_profile(const std::filesystem::path& path);

// SHA-256 of the compact JSON text of `folders`, as 64 lower-case hex digits.
[[nodiscard]] std::expected<std::string, json::WriteError> profile_fingerprint(
    const std::vector<ProfilePreviewFolder>& folders);

}  // namespace tervox::profile_import
