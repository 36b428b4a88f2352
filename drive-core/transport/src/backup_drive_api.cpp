/*
 * Creates snapshots, posts activity entries and lists the versions of a file through a
 * DriveClient. The snapshot and version calls go through the retry helper, which also decodes the
 * reply into a record, and their failures come back as message text. The activity call is sent
 * directly and keeps its failure as an HTTP error.
 */
#include "tervox/transport/backup_drive_api.h"

#include <utility>

#include "request_body.h"
#include "tervox/json/record.h"
#include "tervox/retry/transport_error.h"

namespace tervox::transport {
namespace {

// Keeps only the text of a retry failure, so callers cannot tell a status error from a connection
// error by its kind.
DriveApiError as_message(const retry::TransportError& error) {
  return DriveApiError(DriveApiError::Message{error.text()});
}

// An absent value stays absent and does not become an empty string, so the body can tell the two
// apart.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

std::expected<std::string, DriveApiError> post_snapshot(const DriveClient& client, std::string_view operation_id,
                                                        std::string_view device_id,
                                                        std::span<const std::string> root_ids, std::string_view label) {
  // The body owns copies of the arguments and is built once, before the retry helper starts, so
  // the operation_id is the caller's for the whole call.
  const SnapshotBody body{std::string(operation_id), std::string(device_id),
                          std::vector<std::string>(root_ids.begin(), root_ids.end()), std::string(label)};
  auto reply =
      retry::request_json_with_retry(with_json_body(drive_request(client, "POST", "/api/v1/drive/snapshots"), body),
                                     [](std::string_view b) { return json::read_record<SnapshotResponse>(b); });
  if (!reply) return std::unexpected(as_message(reply.error()));
  return std::move(reply->snapshot_id);
}

std::expected<void, DriveApiError> post_activity(const DriveClient& client, std::optional<std::string_view> root_id,
                                                 std::optional<std::string_view> device_id, std::string_view action,
                                                 std::string_view status, std::string_view message) {
  const ActivityBody body{owned(root_id), owned(device_id), std::string(action), std::string(status),
                          std::string(message)};
  // Sent without the retry helper; this body holds no operation id by which a repeat could be
  // recognised.
  auto reply = with_json_body(drive_request(client, "POST", "/api/v1/drive/activity"), body).send();
  // Two failures are possible: no reply at all, or a reply with an error status, which send() does
  // not report itself.
  if (!reply) return std::unexpected(DriveApiError(DriveApiError::Http{std::move(reply.error())}));
  if (auto failure = reply->error_for_status()) {
    return std::unexpected(DriveApiError(DriveApiError::Http{std::move(*failure)}));
  }
  // The reply is dropped unread; only its status counts.
  return {};
}

std::expected<std::vector<DriveFileVersion>, DriveApiError> list_versions(const DriveClient& client,
                                                                          std::string_view file_id) {
  // The file_id is encoded as a single path segment by the drive_request overload that takes ids.
  auto reply =
      retry::request_json_with_retry(drive_request(client, "GET", "/api/v1/drive/files/{}/versions", {file_id}),
                                     [](std::string_view b) { return json::read_record<FileVersionsResponse>(b); });
  if (!reply) return std::unexpected(as_message(reply.error()));
  return std::move(reply->items);
}

}  // namespace tervox::transport
