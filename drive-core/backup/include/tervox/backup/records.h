#pragma once
// The records the full backup shares between its pieces: the service replies
// read while a plan is built, the plan file that fixes the list of files of
// one backup folder, and the status record's JSON form.
//
// Plan file ".tervox-backup-plan.json", directly inside the backup folder.
// Its presence marks the folder as a backup that can be resumed. Content: the
// compact JSON of `BackupPlan`, UTF-8, keys in declaration order:
//
//   {"owner_id":s,"include_photos":b,"include_data":b,"encrypted_containers":b,
//    "roots":[s...],
//    "data_items":[[area,{"path":s,"original_size":u,"content_hash":s|null,"stored_size":u,"revision":u}]...],
//    "photo_items":[{"file_id":s,"path":s,"original_size":u}...]}
//
// All seven keys are required when read, unknown keys are ignored. It is
// written once, when a new plan is built (temporary sibling
// ".tervox-backup-plan.<32 hex>.tmp" created new, flushed, renamed over the
// plan); a resumed backup reads it and never rewrites it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/app_state/full_backup_runtime.h"
#include "tervox/json/record.h"
#include "tervox/platform/io_error.h"

namespace tervox::backup {

inline constexpr std::string_view kPlanFileName = ".tervox-backup-plan.json";

// One drive file of the storage manifest.
struct StorageBackupItem {
  std::string path;  // as the service sent it
  std::uint64_t original_size = 0;
  std::optional<std::string> content_hash;
  std::uint64_t stored_size = 0;  // 0 when the reply has none
  std::uint64_t revision = 0;     // 0 when the reply has none
  friend bool operator==(const StorageBackupItem&, const StorageBackupItem&) = default;
};

constexpr auto describe_record(json::Tag<StorageBackupItem>) {
  using R = StorageBackupItem;
  return json::record<R>("StorageBackupItem", json::field<&R::path>("path"),
                         json::field<&R::original_size>("original_size"),
                         json::field<&R::content_hash>("content_hash"),
                         json::field<&R::stored_size>("stored_size").or_default(),
                         json::field<&R::revision>("revision").or_default());
}

struct PhotoBackupItem {
  std::string file_id;
  std::string path;  // inside the photo library
  std::uint64_t original_size = 0;
  friend bool operator==(const PhotoBackupItem&, const PhotoBackupItem&) = default;
};

constexpr auto describe_record(json::Tag<PhotoBackupItem>) {
  using R = PhotoBackupItem;
  return json::record<R>("PhotoBackupItem", json::field<&R::file_id>("file_id"), json::field<&R::path>("path"),
                         json::field<&R::original_size>("original_size"));
}

struct PhotoBackupPage {
  std::vector<PhotoBackupItem> items;
  std::uint64_t next_offset = 0;
  bool done = false;
};

constexpr auto describe_record(json::Tag<PhotoBackupPage>) {
  using R = PhotoBackupPage;
  return json::record<R>("PhotoBackupPage", json::field<&R::items>("items"),
                         json::field<&R::next_offset>("next_offset"), json::field<&R::done>("done"));
}

struct StorageBackupManifest {
  std::vector<StorageBackupItem> items;
};

constexpr auto describe_record(json::Tag<StorageBackupManifest>) {
  using R = StorageBackupManifest;
  return json::record<R>("StorageBackupManifest", json::field<&R::items>("items"));
}

// The signed-in account; the backup uses `id` only.
struct Account {
  std::string id;
  std::string email;
};

constexpr auto describe_record(json::Tag<Account>) {
  using R = Account;
  return json::record<R>("Account", json::field<&R::id>("id"), json::field<&R::email>("email"));
}

// One element of the plan's data list: the area ("encrypted" or "plain") and
// the item; in JSON an array of exactly these two values.
struct DataItem {
  std::string area;
  StorageBackupItem item;
  friend bool operator==(const DataItem&, const DataItem&) = default;
};

constexpr auto describe_record(json::Tag<DataItem>) {
  using R = DataItem;
  return json::record<R>("DataItem", json::field<&R::area>("area"), json::field<&R::item>("item"));
}

struct BackupPlan {
  std::string owner_id;
  bool include_photos = false;
  bool include_data = false;
  bool encrypted_containers = false;
  std::vector<std::string> roots;
  std::vector<DataItem> data_items;  // all "encrypted" items, then all "plain" ones
  std::vector<PhotoBackupItem> photo_items;
  friend bool operator==(const BackupPlan&, const BackupPlan&) = default;
};

constexpr auto describe_record(json::Tag<BackupPlan>) {
  using R = BackupPlan;
  return json::record<R>("BackupPlan", json::field<&R::owner_id>("owner_id"),
                         json::field<&R::include_photos>("include_photos"),
                         json::field<&R::include_data>("include_data"),
                         json::field<&R::encrypted_containers>("encrypted_containers"),
                         json::field<&R::roots>("roots"), json::field<&R::data_items>("data_items"),
                         json::field<&R::photo_items>("photo_items"));
}

// The compact plan text (data items as two-element arrays).
[[nodiscard]] std::expected<std::string, json::WriteError> write_plan(const BackupPlan& plan);
[[nodiscard]] std::expected<BackupPlan, json::ReadError> read_plan(std::string_view text);

// Writes the plan file of `folder` through its temporary sibling named with
// `temp_id` (32 lower-case hex). On failure the temporary file stays.
[[nodiscard]] std::expected<void, IoError> write_plan_file(const std::filesystem::path& folder, std::string_view text,
                                                           std::string_view temp_id);

// The data part of `total_bytes`: `stored_size` of the "encrypted" items when
// they are copied as containers, else `original_size`.
std::uint64_t backup_plan_total_bytes(const std::vector<DataItem>& data_items, bool encrypted_containers);

// The status record as the status command answers it: nine keys in order.
nlohmann::ordered_json status_json(const app_state::FullBackupStatus& status);

}  // namespace tervox::backup
