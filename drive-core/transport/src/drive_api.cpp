/*
 * Carries out the service calls for devices, roots, bindings and files. Most calls hand
 * api_call_with_retry a function that builds a fresh request for each attempt and a decoder for
 * the body, either a typed record or plain JSON. Bootstrapping registers the device, finds or
 * creates a root and attaches the device to it; a later check compares the service's listing with
 * what the caller expects. Root ids with the shared prefix are attached through another endpoint
 * and cannot change mode here. Nothing is kept between calls.
 */
#include "tervox/transport/drive_api.h"

#include <algorithm>
#include <utility>

#include "request_body.h"
#include "tervox/foundation/expected.h"
#include "tervox/foundation/ids.h"
#include "tervox/foundation/unicode.h"
#include "tervox/json/record.h"
#include "tervox/profile_settings/job_modes.h"
#include "tervox/profile_settings/path_key.h"
#include "tervox/transport/api.h"

namespace tervox::transport {
namespace {

// Tombstone body. Its members are declared in ascending key order, the order
// in which the service's free JSON bodies are written.
struct TombstoneBody {
  std::uint64_t expected_revision = 0;
  std::string operation_id;
  std::string root_id;
};

constexpr auto describe_record(json::Tag<TombstoneBody>) {
  using R = TombstoneBody;
  // The fields are listed in the same ascending order as the members; a new one belongs at its
  // sorted place in both lists.
  return json::record<R>("TombstoneBody", json::field<&R::expected_revision>("expected_revision"),
                         json::field<&R::operation_id>("operation_id"), json::field<&R::root_id>("root_id"));
}

// Mode body, keys ascending as above.
struct ModeBody {
  std::string expected_mode;
  std::string mode;
};

constexpr auto describe_record(json::Tag<ModeBody>) {
  using R = ModeBody;
  return json::record<R>("ModeBody", json::field<&R::expected_mode>("expected_mode"), json::field<&R::mode>("mode"));
}

// Gives the retry and send helpers a decoder for one record type; it captures nothing, so it can
// be copied or outlive this call.
template <class Record>
auto read_as() {
  return [](std::string_view body) { return json::read_record<Record>(body); };
}

// A reply that must be JSON but whose content is not used.
std::expected<void, ApiError> drop_value(std::expected<nlohmann::json, ApiError> reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

// Supplies the "area" query value for both the manifest and the baseline verification, so the two
// name an area in the same way.
std::string_view area_text(bool encrypted) {
  using profile_settings::EncryptionMode;
  return profile_settings::encryption_mode_text(encrypted ? EncryptionMode::Encrypted : EncryptionMode::Plain);
}

// The pointer is null for errors of another kind, so a failed connection is not taken for a 404.
bool is_not_found(const ApiError& error) {
  const auto* response = error.get<ApiError::ServerResponse>();
  return response != nullptr && response->status == 404;
}

// The four refusals of check_remote_binding share this error kind and differ only in their text.
ApiError binding_mismatch(std::string_view text) { return ApiError(ApiError::BindingMismatch{std::string(text)}); }

}  // namespace

// These words are sent when a root is created and compared with the listed mode afterwards.
// Changing one would make existing roots look as if their mode had changed. Note that SyncVersions
// is written "sync" and FullBackup "backup".
std::string_view service_mode_text(SyncMode mode) {
  switch (mode) {
    case SyncMode::Mirror:
      return "mirror";
    case SyncMode::Archive:
      return "archive";
    case SyncMode::SyncVersions:
      return "sync";
    case SyncMode::FullBackup:
      return "backup";
  }
  // Reached only by a value that matches none of the cases above.
  return "mirror";
}

// Looks at the prefix alone. attach_root_device removes it to get the id the shared endpoint
// takes, and set_root_mode refuses such ids.
bool is_shared_root_id(std::string_view root_id) { return root_id.starts_with(kSharedRootPrefix); }

// Returns the id the service gives the device, which is separate from the device_public_id sent to
// it. The body is built outside the lambda, so each attempt sends the same identity.
std::expected<std::string, ApiError> register_device(const ApiClient& client, const DeviceIdentity& device) {
  const DeviceRequest body{std::string(device.name), std::string(device.platform),
                           std::string(device.device_public_id)};
  auto reply = api_call_with_retry([&] { return with_json_body(api_request(client, "POST", "/api/v1/devices"), body); },
                                   read_as<DeviceResponse>());
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->id);
}

// Control characters are the only thing refused; an empty name passes.
std::expected<void, ApiError> check_server_folder_name(std::string_view name) {
  if (holds_control_character(name)) return std::unexpected(ApiError(ApiError::InvalidFolderName{}));
  return {};
}

// Posts without looking for a root left by an earlier attempt; create_root_once below is the
// variant that looks first.
std::expected<std::string, ApiError> create_root(const ApiClient& client, std::string_view root_name, SyncMode mode) {
  TERVOX_TRY(check_server_folder_name(root_name));
  const RootRequest body{std::string(root_name), std::string(service_mode_text(mode))};
  auto reply =
      api_call_with_retry([&] { return with_json_body(api_request(client, "POST", "/api/v1/storage/roots"), body); },
                          read_as<RootResponse>());
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->id);
}

std::expected<void, ApiError> attach_root_device(const ApiClient& client, std::string_view root_id,
                                                 std::string_view device_public_id, std::string_view local_path) {
  // The two flags are set explicitly here, while bootstrap_remote_root leaves them at the defaults
  // of RootDeviceRequest.
  const RootDeviceRequest body{std::string(device_public_id), std::string(local_path), true, true};
  const bool shared = is_shared_root_id(root_id);
  const std::string_view path_template =
      shared ? "/api/v1/drive/shared-sync/{}/devices" : "/api/v1/storage/roots/{}/devices";
  // For a shared root only the part after the prefix goes into the path; an own root's id is sent
  // whole. The view points into root_id, which lives until the call returns.
  const std::string_view id = shared ? root_id.substr(kSharedRootPrefix.size()) : root_id;
  return drop_value(api_call_with_retry(
      [&] { return with_json_body(api_request(client, "POST", path_template, {id}), body); }, decode_json_value));
}

namespace {

// An own root of `root_name` in `mode` that no other device is attached to,
// from the account's roots listing.
std::optional<std::string> unclaimed_root(const ServerRootList& roots, std::string_view root_name, SyncMode mode,
                                          std::string_view device_public_id) {
  for (const ServerRoot& root : roots) {
    // True for an empty device list as well, so a root that nothing is attached to counts as
    // unclaimed. A root attached to this device and one other does not.
    const bool unclaimed = std::ranges::all_of(
        root.devices, [&](const ServerRootDevice& d) { return d.device_public_id == device_public_id; });
    // Name and mode must both match exactly, and the first match in the listing wins.
    if (root.name == root_name && root.mode == service_mode_text(mode) && unclaimed) return root.id;
  }
  return std::nullopt;
}

// Creates the root unless an earlier attempt did: a creation the service
// applied but whose reply was unreadable or lost before a retry here, or a
// bootstrap whose later step failed, left a root of this name that no other
// device is attached to, and it is taken again.
// Uploads name their root by its name, so a second root of the same name
// would never receive the job's files. Each attempt looks before it creates.
std::expected<std::string, ApiError> create_root_once(const ApiClient& client, std::string_view root_name,
                                                      SyncMode mode, std::string_view device_public_id) {
  const RootRequest body{std::string(root_name), std::string(service_mode_text(mode))};
  // The retry wraps the listing and the creation together, so the calls inside use
  // send_api_request, which has no retry wrapper here. Retrying the POST alone would skip the
  // look: if attempt one creates the root but its reply is lost, attempt two finds it in the
  // listing and returns its id.
  return retry::retry_transient([&]() -> std::expected<std::string, ApiError> {
    const ServerRootList roots =
        TERVOX_TRY(send_api_request(api_request(client, "GET", "/api/v1/storage/roots"), read_as<ServerRootList>()));
    if (auto earlier = unclaimed_root(roots, root_name, mode, device_public_id)) return std::move(*earlier);
    // On failure TERVOX_TRY returns from the lambda, not from create_root_once, so retry_transient
    // receives the error and can decide on another attempt.
    RootResponse made = TERVOX_TRY(send_api_request(
        with_json_body(api_request(client, "POST", "/api/v1/storage/roots"), body), read_as<RootResponse>()));
    return std::move(made.id);
  });
}

}  // namespace

// The order matters: the name is checked before any request, so a refused name registers no
// device, and the root must exist before the device can be attached to it. Completed steps are not
// undone when a later one fails; running it again registers the device again and can pick up the
// root already created.
std::expected<BootstrappedRoot, ApiError> bootstrap_remote_root(const ApiClient& client, const DeviceIdentity& device,
                                                                std::string_view local_path, std::string_view root_name,
                                                                SyncMode mode) {
  TERVOX_TRY(check_server_folder_name(root_name));
  BootstrappedRoot result;
  result.device_id = TERVOX_TRY(register_device(client, device));
  result.root_id = TERVOX_TRY(create_root_once(client, root_name, mode, device.device_public_id));
  // The root was just created by this account: its id never has the shared prefix.
  TERVOX_TRY(drop_value(api_call_with_retry(
      [&] {
        return with_json_body(api_request(client, "POST", "/api/v1/storage/roots/{}/devices", {result.root_id}),
                              RootDeviceRequest{std::string(device.device_public_id), std::string(local_path)});
      },
      decode_json_value)));
  return result;
}

// Works for own and shared roots alike, since attach_root_device picks the endpoint. If attaching
// fails, the device stays registered.
std::expected<std::string, ApiError> attach_device_to_root(const ApiClient& client, const DeviceIdentity& device,
                                                           std::string_view root_id, std::string_view local_path) {
  std::string device_id = TERVOX_TRY(register_device(client, device));
  TERVOX_TRY(attach_root_device(client, root_id, device.device_public_id, local_path));
  return device_id;
}

// Joins the account's own roots and the shared ones into one list, own roots first. It takes two
// requests, and a failure of the first ends the call.
std::expected<ServerRootList, ApiError> list_server_roots(const ApiClient& client) {
  ServerRootList roots = TERVOX_TRY(api_call_with_retry(
      [&] { return api_request(client, "GET", "/api/v1/storage/roots"); }, read_as<ServerRootList>()));
  auto shared = api_call_with_retry([&] { return api_request(client, "GET", "/api/v1/drive/shared-roots"); },
                                    read_as<ServerRootList>());
  if (!shared) {
    // A 404 here counts as having no shared roots. Other failures fail the whole listing, so
    // callers do not mistake a partial list for a complete one.
    if (is_not_found(shared.error())) return roots;
    return std::unexpected(std::move(shared.error()));
  }
  roots.insert(roots.end(), std::make_move_iterator(shared->begin()), std::make_move_iterator(shared->end()));
  return roots;
}

// Compares a listing already at hand with the local expectations and sends nothing. The checks run
// from root to name and mode, then device, then path, and the first mismatch decides the text.
// Success returns the service's device id from the matching entry.
std::expected<std::string, ApiError> check_remote_binding(const ServerRootList& roots, std::string_view root_id,
                                                          std::string_view root_name, std::string_view device_public_id,
                                                          std::string_view local_path, SyncMode mode) {
  // An inactive root is treated as if it were not listed; a disabled device entry is likewise
  // skipped below.
  const auto root = std::ranges::find_if(roots, [&](const ServerRoot& r) { return r.id == root_id && r.is_active; });
  if (root == roots.end()) return std::unexpected(binding_mismatch(kRootNotFoundText));
  if (root->name != root_name || root->mode != service_mode_text(mode)) {
    return std::unexpected(binding_mismatch(kRootChangedText));
  }
  const auto entry = std::ranges::find_if(
      root->devices, [&](const ServerRootDevice& d) { return d.device_public_id == device_public_id && d.enabled; });
  if (entry == root->devices.end()) return std::unexpected(binding_mismatch(kDeviceNotBoundText));
  // Both paths go through the same normalisation, so spellings it maps to one key count as equal.
  if (profile_settings::normalize_path_key(entry->local_path) != profile_settings::normalize_path_key(local_path)) {
    return std::unexpected(binding_mismatch(kLocalPathChangedText));
  }
  return entry->device_id;
}

// Fetches a fresh listing for each call; a caller that already holds one can use
// check_remote_binding and save the two requests.
std::expected<std::string, ApiError> verify_remote_binding(const ApiClient& client, std::string_view root_id,
                                                           std::string_view root_name,
                                                           std::string_view device_public_id,
                                                           std::string_view local_path, SyncMode mode) {
  const ServerRootList roots = TERVOX_TRY(list_server_roots(client));
  return check_remote_binding(roots, root_id, root_name, device_public_id, local_path, mode);
}

// Succeeds only if the service names exactly kSyncProtocol. A 404 means the endpoint is absent and
// gets its own error, other failures pass through unchanged, and a readable reply without the
// expected protocol gives MissingIntegrityContract.
std::expected<void, ApiError> ensure_protocol(const ApiClient& client) {
  auto reply =
      api_call_with_retry([&] { return api_request(client, "GET", "/api/v1/drive/capabilities"); }, decode_json_value);
  if (!reply) {
    if (is_not_found(reply.error())) {
      return std::unexpected(ApiError(ApiError::UnavailableIntegrityContract{reply.error().text()}));
    }
    return std::unexpected(std::move(reply.error()));
  }
  if (reply->is_object()) {
    const auto protocol = reply->find("protocol");
    // The type test must come before get_ref, which throws when the value is not a string.
    if (protocol != reply->end() && protocol->is_string() && protocol->get_ref<const std::string&>() == kSyncProtocol) {
      return {};
    }
  }
  return std::unexpected(ApiError(ApiError::MissingIntegrityContract{}));
}

std::expected<ManifestResponse, ApiError> fetch_manifest(const ApiClient& client, bool encrypted,
                                                         std::string_view prefix) {
  return api_call_with_retry(
      [&] {
        return api_request(client, "GET", "/api/v1/storage/manifest")
            .query("area", std::string(area_text(encrypted)))
            .query("prefix", std::string(prefix));
      },
      read_as<ManifestResponse>());
}

// Returns the reply as untyped JSON, so its shape is left to the caller; only a body that is not
// valid JSON is an error here.
std::expected<nlohmann::json, ApiError> start_baseline_verification(const ApiClient& client, std::string_view root_id,
                                                                    bool encrypted, bool restart) {
  return api_call_with_retry(
      [&] {
        return api_request(client, "POST", "/api/v1/drive/baseline-verification/{}", {root_id})
            .query("area", std::string(area_text(encrypted)))
            .query("restart", restart ? "true" : "false");
      },
      decode_json_value);
}

// The file_id goes into the path and the root_id into the body, there with any shared prefix still
// on it, unlike in attach_root_device.
std::expected<void, ApiError> tombstone_file(const ApiClient& client, std::string_view root_id,
                                             std::string_view file_id, std::uint64_t expected_revision) {
  // Made once: every retry of this call must be recognised as the same removal.
  const TombstoneBody body{expected_revision, new_random_id(), std::string(root_id)};
  return drop_value(api_call_with_retry(
      [&] { return with_json_body(api_request(client, "POST", "/api/v1/drive/files/{}/tombstone", {file_id}), body); },
      decode_json_value));
}

std::expected<void, ApiError> set_root_mode(const ApiClient& client, std::string_view root_id, SyncMode expected,
                                            SyncMode mode) {
  // No request is sent for a shared root. The refusal is shaped like a 403 reply from the service,
  // so callers that handle ServerResponse need no separate case for it.
  if (is_shared_root_id(root_id)) {
    return std::unexpected(
        ApiError(ApiError::ServerResponse{403, "POST", "/api/v1/drive/shared-sync", "application/json", std::nullopt,
                                          std::string(kSharedModeRefusedText)}));
  }
  // Carries the mode the caller believes is current along with the new one, so the service has
  // both to compare.
  const ModeBody body{std::string(service_mode_text(expected)), std::string(service_mode_text(mode))};
  return drop_value(api_call_with_retry(
      [&] { return with_json_body(api_request(client, "POST", "/api/v1/drive/sync-roots/{}/mode", {root_id}), body); },
      decode_json_value));
}

}  // namespace tervox::transport
