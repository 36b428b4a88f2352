#pragma once
// The drive state of the service double as tests see and script it: devices,
// roots with their device entries, files with versions, snapshots and
// activity. Fields are in the order the service writes them in its replies.
//
// One account state: a drive file (`FileInfo`) is what every completed upload
// (fast, batch, resumable) creates or updates, and what the manifest,
// tombstones, versions and downloads read. Its stored bytes live in a file of
// the double's state folder (`blob`), never in memory.

#include <cstdint>
#include <filesystem>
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
  // The stored bytes, written to the state folder (downloads serve them, and
  // the baseline verification fills a missing content_hash from them). None:
  // the file has no stored bytes, and downloads answer 404.
  std::optional<std::string> content;
  std::uint64_t stored_size = 0;  // 0: the same as `size`; with `content`, always its length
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

// A drive file. An upload names it by a storage path: "<root name>/<rest>"
// places it in the account's root of that name (its own root first, else one
// shared with it) at path <rest>; a storage path whose first segment names no
// such root keeps a file outside every root (`root_id` empty, `path` the
// whole storage path), which downloads see but the manifest does not list.
struct FileInfo {
  std::string id;
  std::string root_id;
  std::string area;
  std::string path;  // relative to the root; the manifest lists "<root name>/<path>"
  std::uint64_t original_size = 0;
  std::optional<std::string> content_hash;
  std::uint64_t revision = 1;  // grows with every new content and with a tombstone
  std::uint64_t stored_size = 0;
  bool deleted = false;               // tombstoned
  std::vector<FileVersion> versions;  // oldest first; the reply lists newest first
  std::string account_id;             // the account that owns the file (the root's owner)
  std::string blob_sha256;            // SHA-256 of the stored bytes; empty without them
  std::filesystem::path blob;         // the file holding the stored bytes; empty without them
};

// A photo of an account's photo library (`add_photo`); its bytes live in a
// file of the state folder.
struct PhotoInfo {
  std::string id;
  std::string account_id;
  std::string path;  // inside the photo library, as the backup manifest lists it
  std::uint64_t original_size = 0;
  std::string blob_sha256;
  std::filesystem::path blob;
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
