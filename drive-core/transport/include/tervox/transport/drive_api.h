#pragma once
// The drive-API operations through which the server side of a sync job is set
// up and checked: devices, roots (own and shared), the binding and protocol
// checks, the storage manifest, tombstones, root modes and the baseline
// verification.
//
//   auto api = TERVOX_TRY(new_api_client(base_url, session));
//   TERVOX_TRY(ensure_protocol(api));
//   auto device_id = TERVOX_TRY(verify_remote_binding(api, job.root_id, job.root_name,
//                                                     device_public_id, job.local_path, job.mode));
//
// Every request is one attempt under the retry policy: transient failures
// (408, 425, 429, 500, 502, 503, 504, broken connections, time-outs) are
// retried with the fixed back-off, anything else ends the operation at once
// with its `ApiError`. A composite operation gives each step its own retry
// loop and starts a step only when the one before succeeded; nothing done by
// an earlier step is undone when a later one fails.
//
// Identifiers put into a path (root ids, file ids) are percent-encoded as one
// path segment, so an id holding "/", "?", "#" or "%" names only its own
// resource; an id that cannot be a segment ("", "." or "..") fails as a
// builder error before anything is sent. Record bodies are compact JSON in the
// declared member order; the tombstone and mode bodies have their keys in
// ascending order. Requests carry the session Cookie and no Accept header of
// their own.
//
// The operations keep no state and block the calling thread, back-off waits
// included; the only per-thread state they touch is the thread's retry
// observer and last-error slot.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tervox/profile_settings/job_modes.h"
#include "tervox/transport/clients.h"
#include "tervox/transport/errors.h"
#include "tervox/transport/service_records.h"

namespace tervox::transport {

using profile_settings::SyncMode;

// The protocol the service must announce before any transfer.
inline constexpr std::string_view kSyncProtocol = "sync-versions-repair-v1";
// Root ids of roots that another user shares with the account start with this
// (compared exactly, case-sensitively).
inline constexpr std::string_view kSharedRootPrefix = "shared-";

inline constexpr std::string_view kRootNotFoundText =
    "Сохранённая папка не принадлежит текущему аккаунту или больше недоступна. Подтвердите связь заново";
inline constexpr std::string_view kRootChangedText =
    "Имя или режим серверной папки изменились. Подтвердите связь заново";
inline constexpr std::string_view kDeviceNotBoundText =
    "Связь этого устройства с серверной папкой не подтверждена или отключена";
inline constexpr std::string_view kLocalPathChangedText = "Локальный путь отличается от подтверждённой серверной связи";
inline constexpr std::string_view kSharedModeRefusedText = "Режим общей папки задаёт владелец";

// The service's text of a job mode: "mirror", "archive", "sync", "backup".
std::string_view service_mode_text(SyncMode mode);
bool is_shared_root_id(std::string_view root_id);

// Body of the device registration.
struct DeviceRequest {
  std::string name;
  std::string platform;
  std::string device_public_id;
};

constexpr auto describe_record(json::Tag<DeviceRequest>) {
  using R = DeviceRequest;
  return json::record<R>("DeviceRequest", json::field<&R::name>("name"), json::field<&R::platform>("platform"),
                         json::field<&R::device_public_id>("device_public_id"));
}

// Body of the creation of a root; `mode` is a service mode text.
struct RootRequest {
  std::string name;
  std::string mode;
};

constexpr auto describe_record(json::Tag<RootRequest>) {
  using R = RootRequest;
  return json::record<R>("RootRequest", json::field<&R::name>("name"), json::field<&R::mode>("mode"));
}

// Body of both ways of attaching a device to a root.
struct RootDeviceRequest {
  std::string device_public_id;
  std::string local_path;
  bool enabled = true;
  bool keep_local = true;
};

constexpr auto describe_record(json::Tag<RootDeviceRequest>) {
  using R = RootDeviceRequest;
  return json::record<R>("RootDeviceRequest", json::field<&R::device_public_id>("device_public_id"),
                         json::field<&R::local_path>("local_path"), json::field<&R::enabled>("enabled"),
                         json::field<&R::keep_local>("keep_local"));
}

// The identity of this computer as the service registers it. The texts are
// borrowed for the call and sent unchanged.
struct DeviceIdentity {
  std::string_view device_public_id;
  std::string_view name;      // for example "Tervox Sync"
  std::string_view platform;  // for example "linux"
};

struct BootstrappedRoot {
  std::string device_id;
  std::string root_id;
  friend bool operator==(const BootstrappedRoot&, const BootstrappedRoot&) = default;
};

// The one rule for a name that becomes a server folder's name, whatever
// gives it (a job's folder name, one stored by an earlier version, a
// subfolder's name built from its path): it holds no control character (C0,
// DEL, C1, U+2028 or U+2029; `holds_control_character`), which would break
// the name into lines or hide part of it wherever it is shown. Any other
// name fails with `InvalidFolderName`. `create_root` and
// `bootstrap_remote_root` apply it before they send anything, so no road
// makes such a folder; a root that already exists is used under its name as
// it is.
[[nodiscard]] std::expected<void, ApiError> check_server_folder_name(std::string_view name);

// Single retried requests.

// POST /api/v1/devices: registers (or updates) this device; answers its id.
[[nodiscard]] std::expected<std::string, ApiError> register_device(const ApiClient& client,
                                                                   const DeviceIdentity& device);
// POST /api/v1/storage/roots: answers the new root's id. A name that
// `check_server_folder_name` refuses is refused before anything is sent.
[[nodiscard]] std::expected<std::string, ApiError> create_root(const ApiClient& client, std::string_view root_name,
                                                               SyncMode mode);
// POST /api/v1/storage/roots/{root}/devices, or for a shared root
// /api/v1/drive/shared-sync/{root without "shared-"}/devices. The reply must
// be JSON and is dropped.
[[nodiscard]] std::expected<void, ApiError> attach_root_device(const ApiClient& client, std::string_view root_id,
                                                               std::string_view device_public_id,
                                                               std::string_view local_path);

// Composite operations.

// For a job without a root on the service: registers the device, creates the
// root (or takes again an own root of that name and mode no other device is
// attached to, which an earlier attempt left) and attaches the device to it.
// A name that `check_server_folder_name` refuses is refused before the first
// request.
[[nodiscard]] std::expected<BootstrappedRoot, ApiError> bootstrap_remote_root(const ApiClient& client,
                                                                              const DeviceIdentity& device,
                                                                              std::string_view local_path,
                                                                              std::string_view root_name,
                                                                              SyncMode mode);
// Binds this computer to an existing root (own or shared); answers the device id.
[[nodiscard]] std::expected<std::string, ApiError> attach_device_to_root(const ApiClient& client,
                                                                         const DeviceIdentity& device,
                                                                         std::string_view root_id,
                                                                         std::string_view local_path);
// The own roots followed by the shared ones, each in the service's order. A
// shared-roots listing answered 404 means no shared roots.
[[nodiscard]] std::expected<ServerRootList, ApiError> list_server_roots(const ApiClient& client);

// The check that a saved job is still bound to its root: the first active root
// with the id must have the job's name and service mode (exact bytes), and an
// enabled entry of this device whose local path has the job's path key.
// Answers that entry's device id, or `BindingMismatch` with the text of the
// first check that failed.
[[nodiscard]] std::expected<std::string, ApiError> check_remote_binding(const ServerRootList& roots,
                                                                        std::string_view root_id,
                                                                        std::string_view root_name,
                                                                        std::string_view device_public_id,
                                                                        std::string_view local_path, SyncMode mode);
// `check_remote_binding` over `list_server_roots`, whose failure is returned unchanged.
[[nodiscard]] std::expected<std::string, ApiError> verify_remote_binding(const ApiClient& client,
                                                                         std::string_view root_id,
                                                                         std::string_view root_name,
                                                                         std::string_view device_public_id,
                                                                         std::string_view local_path, SyncMode mode);

// The service must answer GET /api/v1/drive/capabilities with an object whose
// "protocol" is exactly `kSyncProtocol` (else `MissingIntegrityContract`); a
// 404 is `UnavailableIntegrityContract` with the 404's display text.
[[nodiscard]] std::expected<void, ApiError> ensure_protocol(const ApiClient& client);

// GET /api/v1/storage/manifest?area=plain|encrypted&prefix=...
[[nodiscard]] std::expected<ManifestResponse, ApiError> fetch_manifest(const ApiClient& client, bool encrypted,
                                                                       std::string_view prefix);

// POST /api/v1/drive/baseline-verification/{root}?area=...&restart=true|false
// without a body; answers the reply unchanged (its "status" tells whether the
// verification still runs).
[[nodiscard]] std::expected<nlohmann::json, ApiError> start_baseline_verification(const ApiClient& client,
                                                                                  std::string_view root_id,
                                                                                  bool encrypted, bool restart);

// Removes one file on the service. The operation id is made once per call and
// sent unchanged by every retry, so a retry after a lost reply is answered as
// the first attempt was instead of failing on the already removed file.
[[nodiscard]] std::expected<void, ApiError> tombstone_file(const ApiClient& client, std::string_view root_id,
                                                           std::string_view file_id, std::uint64_t expected_revision);

// Changes a root's mode when the service still holds `expected`. A shared
// root's mode belongs to its owner: refused locally with a 403
// `ServerResponse`, nothing sent.
[[nodiscard]] std::expected<void, ApiError> set_root_mode(const ApiClient& client, std::string_view root_id,
                                                          SyncMode expected, SyncMode mode);

}  // namespace tervox::transport
