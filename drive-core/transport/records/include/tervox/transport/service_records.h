#pragma once
// The records in which the service answers the storage and drive calls.
//
// They are only read: each reply body of a 2xx answer is handed whole to
// `json::read_record<T>`, which accepts a record as a JSON object or as a
// positional array in the declared field order below, skips unknown keys,
// fails on a repeated key, on an absent or null required field and on a value
// of the wrong type, and fails on anything but white space after the value.
// An optional field is none when its key is absent or its value is null, but
// the positional form must still hold its place. The reader checks shapes and
// types only: empty texts, zero sizes and unordered chunk lists are the
// business of the operations that use them.
//
// Reply bodies and their records:
//   GET  /api/v1/storage/roots, /api/v1/drive/shared-roots  bare array: ServerRootList
//   GET  /api/v1/storage/manifest                           ManifestResponse
//   POST /api/v1/devices                                    DeviceResponse
//   POST /api/v1/storage/roots                              RootResponse
//   POST /api/v1/storage/sync/batch                         BatchUploadResponse
//   POST /api/v1/storage/resumable/start                    StartUploadResponse
//   POST /api/v1/storage/resumable/fast, .../{}/complete    UploadReceipt
//   POST /api/v1/drive/snapshots                            SnapshotResponse
//   GET  /api/v1/drive/files/{}/versions                    FileVersionsResponse

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tervox/json/record.h"

namespace tervox::transport {

// One device entry of a root.
struct ServerRootDevice {
  std::string device_id;         // the service's id of this entry
  std::string device_public_id;  // the device the entry belongs to
  std::string name;
  std::string platform;
  std::string local_path;  // the folder on that device bound to the root
  bool enabled = false;
  bool keep_local = false;
  std::optional<std::string> last_sync_at;
  friend bool operator==(const ServerRootDevice&, const ServerRootDevice&) = default;
};

constexpr auto describe_record(json::Tag<ServerRootDevice>) {
  using R = ServerRootDevice;
  return json::record<R>("ServerRootDevice", json::field<&R::device_id>("device_id"),
                         json::field<&R::device_public_id>("device_public_id"), json::field<&R::name>("name"),
                         json::field<&R::platform>("platform"), json::field<&R::local_path>("local_path"),
                         json::field<&R::enabled>("enabled"), json::field<&R::keep_local>("keep_local"),
                         json::field<&R::last_sync_at>("last_sync_at"));
}

// One storage root of the account.
struct ServerRoot {
  std::string id;
  std::string name;
  std::string mode;  // the service's mode text
  bool is_active = false;
  std::string created_at;
  std::string updated_at;
  std::vector<ServerRootDevice> devices;
  friend bool operator==(const ServerRoot&, const ServerRoot&) = default;
};

constexpr auto describe_record(json::Tag<ServerRoot>) {
  using R = ServerRoot;
  return json::record<R>("ServerRoot", json::field<&R::id>("id"), json::field<&R::name>("name"),
                         json::field<&R::mode>("mode"), json::field<&R::is_active>("is_active"),
                         json::field<&R::created_at>("created_at"), json::field<&R::updated_at>("updated_at"),
                         json::field<&R::devices>("devices"));
}

// The root lists are bare JSON arrays; an object wrapping one fails.
using ServerRootList = std::vector<ServerRoot>;

// One file of the storage manifest.
struct ManifestItem {
  std::string path;
  std::uint64_t original_size = 0;
  std::optional<std::string> content_hash;
  std::optional<std::string> file_id;
  std::optional<std::uint64_t> revision;
  friend bool operator==(const ManifestItem&, const ManifestItem&) = default;
};

constexpr auto describe_record(json::Tag<ManifestItem>) {
  using R = ManifestItem;
  return json::record<R>("ManifestItem", json::field<&R::path>("path"), json::field<&R::original_size>("original_size"),
                         json::field<&R::content_hash>("content_hash"), json::field<&R::file_id>("file_id"),
                         json::field<&R::revision>("revision"));
}

// The storage manifest of one area and prefix, in the service's order.
struct ManifestResponse {
  std::vector<ManifestItem> items;
  friend bool operator==(const ManifestResponse&, const ManifestResponse&) = default;
};

constexpr auto describe_record(json::Tag<ManifestResponse>) {
  using R = ManifestResponse;
  return json::record<R>("ManifestResponse", json::field<&R::items>("items"));
}

// The answer to a device registration: the id under "id" or "device_id"
// (both at once is a repeated field).
struct DeviceResponse {
  std::string id;
  friend bool operator==(const DeviceResponse&, const DeviceResponse&) = default;
};

constexpr auto describe_record(json::Tag<DeviceResponse>) {
  using R = DeviceResponse;
  return json::record<R>("DeviceResponse", json::field<&R::id>("id").alias("device_id"));
}

// The answer to the creation of a root; only the key "id" is accepted.
struct RootResponse {
  std::string id;
  friend bool operator==(const RootResponse&, const RootResponse&) = default;
};

constexpr auto describe_record(json::Tag<RootResponse>) {
  using R = RootResponse;
  return json::record<R>("RootResponse", json::field<&R::id>("id"));
}

// The result for one file of a batch upload.
struct BatchUploadResult {
  std::string relative_path;  // as the batch manifest sent it
  std::string file_id;
  std::uint64_t revision = 0;
  std::optional<std::string> content_hash;
  std::string status;  // "stored" and "unchanged" are successes
  friend bool operator==(const BatchUploadResult&, const BatchUploadResult&) = default;
};

constexpr auto describe_record(json::Tag<BatchUploadResult>) {
  using R = BatchUploadResult;
  return json::record<R>("BatchUploadResult", json::field<&R::relative_path>("relative_path"),
                         json::field<&R::file_id>("file_id"), json::field<&R::revision>("revision"),
                         json::field<&R::content_hash>("content_hash"), json::field<&R::status>("status"));
}

// The answer to one batch upload.
struct BatchUploadResponse {
  bool ok = false;
  std::vector<BatchUploadResult> files;
  std::size_t count = 0;
  std::uint64_t stored_bytes = 0;
  friend bool operator==(const BatchUploadResponse&, const BatchUploadResponse&) = default;
};

constexpr auto describe_record(json::Tag<BatchUploadResponse>) {
  using R = BatchUploadResponse;
  return json::record<R>("BatchUploadResponse", json::field<&R::ok>("ok"), json::field<&R::files>("files"),
                         json::field<&R::count>("count"), json::field<&R::stored_bytes>("stored_bytes"));
}

// The answer to the start of a resumable upload session.
struct StartUploadResponse {
  std::string upload_id;  // used in the chunk, abort and complete paths
  std::size_t chunk_size = 0;
  std::size_t total_chunks = 0;
  std::vector<std::size_t> completed_chunks;  // as sent: order and repeats kept
  std::uint64_t received_bytes = 0;
  bool resumed = false;
  friend bool operator==(const StartUploadResponse&, const StartUploadResponse&) = default;
};

constexpr auto describe_record(json::Tag<StartUploadResponse>) {
  using R = StartUploadResponse;
  return json::record<R>("StartUploadResponse", json::field<&R::upload_id>("upload_id"),
                         json::field<&R::chunk_size>("chunk_size"), json::field<&R::total_chunks>("total_chunks"),
                         json::field<&R::completed_chunks>("completed_chunks"),
                         json::field<&R::received_bytes>("received_bytes"), json::field<&R::resumed>("resumed"));
}

// The answer to a single-request upload and to the completion of a session.
struct UploadReceipt {
  bool ok = false;
  std::string file_id;
  std::uint64_t revision = 0;
  std::optional<std::string> content_hash;
  friend bool operator==(const UploadReceipt&, const UploadReceipt&) = default;
};

constexpr auto describe_record(json::Tag<UploadReceipt>) {
  using R = UploadReceipt;
  return json::record<R>("UploadReceipt", json::field<&R::ok>("ok"), json::field<&R::file_id>("file_id"),
                         json::field<&R::revision>("revision"), json::field<&R::content_hash>("content_hash"));
}

// The answer to a snapshot request. Its failure texts name it "Response".
struct SnapshotResponse {
  std::string snapshot_id;
  friend bool operator==(const SnapshotResponse&, const SnapshotResponse&) = default;
};

constexpr auto describe_record(json::Tag<SnapshotResponse>) {
  using R = SnapshotResponse;
  return json::record<R>("Response", json::field<&R::snapshot_id>("snapshot_id"));
}

// One stored version of a drive file; every field is required.
struct DriveFileVersion {
  std::string id;
  std::string root_id;
  std::uint64_t revision = 0;
  std::string path;  // inside its root
  std::uint64_t original_size = 0;
  std::uint64_t stored_size = 0;  // of the blob the service keeps
  std::string created_at;         // the service's own form, not parsed
  friend bool operator==(const DriveFileVersion&, const DriveFileVersion&) = default;
};

constexpr auto describe_record(json::Tag<DriveFileVersion>) {
  using R = DriveFileVersion;
  return json::record<R>("DriveFileVersion", json::field<&R::id>("id"), json::field<&R::root_id>("root_id"),
                         json::field<&R::revision>("revision"), json::field<&R::path>("path"),
                         json::field<&R::original_size>("original_size"), json::field<&R::stored_size>("stored_size"),
                         json::field<&R::created_at>("created_at"));
}

// The version list of one file, in the service's order. Its failure texts
// name it "Response".
struct FileVersionsResponse {
  std::vector<DriveFileVersion> items;
  friend bool operator==(const FileVersionsResponse&, const FileVersionsResponse&) = default;
};

constexpr auto describe_record(json::Tag<FileVersionsResponse>) {
  using R = FileVersionsResponse;
  return json::record<R>("Response", json::field<&R::items>("items"));
}

}  // namespace tervox::transport
