#pragma once
// The drive state of the service double as tests see and script it: devices,
// roots with their device entries, files with versions, snapshots and
// activity. Fields are in the order the service writes them in its replies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tervox::fake_service {

struct DeviceInfo {
  std::string id;  // the service's device id, answered by the registration
  std::string account_id;
  std::string name;
  std::string platform;
  std::string device_public_id;
};

// One device entry of a root. `device_id` is the registered device's id.
struct RootDeviceEntry {
  std::string device_id;
  std::string device_public_id;
  std::string name;
  std::string platform;
  std::string local_path;
  bool enabled = true;
  bool keep_local = true;
  std::optional<std::string> last_sync_at;
};

struct RootInfo {
  std::string id;  // without "shared-": sharing accounts see "shared-" + id
  std::string owner_account_id;
  std::string name;
  std::string mode;  // "mirror", "archive", "sync" or "backup"
  bool is_active = true;
  std::string created_at;
  std::string updated_at;
  std::vector<RootDeviceEntry> devices;
  std::vector<std::string> shared_with;  // account ids
};

// A file as a test adds it (`add_file`).
struct FileSpec {
  std::string root_id;         // a root id without "shared-"
  std::string area = "plain";  // "plain" or "encrypted"
  std::string path;            // relative to the root, '/'-separated
  std::uint64_t size = 0;
  std::optional<std::string> content_hash;
  // Content kept for the baseline verification to hash (it fills a missing
  // content_hash from it).
  std::optional<std::string> content;
  std::uint64_t stored_size = 0;  // 0: the same as `size`
};

struct FileVersion {
  std::string id;
  std::string root_id;
  std::uint64_t revision = 0;
  std::string path;
  std::uint64_t original_size = 0;
  std::uint64_t stored_size = 0;
  std::string created_at;
};

struct FileInfo {
  std::string id;
  std::string root_id;
  std::string area;
  std::string path;  // relative to the root; the manifest lists "<root name>/<path>"
  std::uint64_t original_size = 0;
  std::optional<std::string> content_hash;
  std::uint64_t revision = 1;
  std::optional<std::string> content;
  std::uint64_t stored_size = 0;
  bool deleted = false;               // tombstoned
  std::vector<FileVersion> versions;  // oldest first; the reply lists newest first
};

struct SnapshotInfo {
  std::string id;
  std::string account_id;
  std::string operation_id;
  std::string device_id;
  std::vector<std::string> root_ids;
  std::string label;
  std::string created_at;
};

struct ActivityInfo {
  std::string account_id;
  std::optional<std::string> root_id;
  std::optional<std::string> device_id;
  std::string action;
  std::string status;
  std::string message;
};

// What GET /api/v1/drive/capabilities answers.
enum class Capabilities {
  Announced,      // {"protocol":"sync-versions-repair-v1"}
  OtherProtocol,  // {"protocol":"sync-versions-v1"}
  NotFound,       // 404
};

// How a baseline verification of one root runs: the request that starts it
// answers "running" with no file checked; each later poll checks an equal
// share of the files, and the poll that checks the last one answers
// `final_status` ("done", "done_with_repairs", "failed" or "unavailable").
// "done" and "done_with_repairs" fill each missing content hash from the
// file's content, where a test gave one.
struct BaselineScript {
  int polls_until_done = 1;
  std::string final_status = "done";
};

}  // namespace tervox::fake_service
