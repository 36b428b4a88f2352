#pragma once
// The backup drive API of `DriveClient`: snapshots of a set of roots, activity
// reports and the stored versions of a file.
//
//   auto drive = TERVOX_TRY(new_drive_client(base_url, session));
//   auto snapshot_id = TERVOX_TRY(post_snapshot(drive, operation_id, device_id, root_ids, "nightly"));
//
// Requests carry the session Cookie and Accept "application/json"; bodies are
// compact JSON with their members in the declared order, absent values written
// as null. `post_snapshot` and `list_versions` retry transient failures and
// fail with `DriveApiError::Message` holding the display text of the last
// `TransportError`; `post_activity` sends once, does not read the reply and
// fails with `DriveApiError::Http`. A file id is percent-encoded as one path
// segment.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/transport/clients.h"
#include "tervox/transport/errors.h"
#include "tervox/transport/service_records.h"

namespace tervox::transport {

struct SnapshotBody {
  std::string operation_id;  // the caller's, so that a repeated call names the same snapshot
  std::string device_id;
  std::vector<std::string> root_ids;  // in the caller's order
  std::string label;
};

constexpr auto describe_record(json::Tag<SnapshotBody>) {
  using R = SnapshotBody;
  return json::record<R>("SnapshotBody", json::field<&R::operation_id>("operation_id"),
                         json::field<&R::device_id>("device_id"), json::field<&R::root_ids>("root_ids"),
                         json::field<&R::label>("label"));
}

struct ActivityBody {
  std::optional<std::string> root_id;    // null when none
  std::optional<std::string> device_id;  // null when none
  std::string action;                    // for example "folder_connected", "sync_cycle"
  std::string status;                    // for example "success"
  std::string message;
};

constexpr auto describe_record(json::Tag<ActivityBody>) {
  using R = ActivityBody;
  return json::record<R>("ActivityBody", json::field<&R::root_id>("root_id"), json::field<&R::device_id>("device_id"),
                         json::field<&R::action>("action"), json::field<&R::status>("status"),
                         json::field<&R::message>("message"));
}

// POST /api/v1/drive/snapshots; answers the snapshot id.
[[nodiscard]] std::expected<std::string, DriveApiError> post_snapshot(const DriveClient& client,
                                                                      std::string_view operation_id,
                                                                      std::string_view device_id,
                                                                      std::span<const std::string> root_ids,
                                                                      std::string_view label);

// POST /api/v1/drive/activity, sent once; a status of 400 to 599 fails.
[[nodiscard]] std::expected<void, DriveApiError> post_activity(const DriveClient& client,
                                                               std::optional<std::string_view> root_id,
                                                               std::optional<std::string_view> device_id,
                                                               std::string_view action, std::string_view status,
                                                               std::string_view message);

// GET /api/v1/drive/files/{file}/versions; the versions in the service's order.
[[nodiscard]] std::expected<std::vector<DriveFileVersion>, DriveApiError> list_versions(const DriveClient& client,
                                                                                        std::string_view file_id);

}  // namespace tervox::transport
