/*
 * Creates a job for a subfolder in three stages: local checks against the parent job, a request
 * that makes the server folder, and a final write that binds the new job to it. The new job's id
 * is made before the request, because the server folder's name carries its first characters. The
 * folder path found in the first stage is used unchanged in the other two, so the conflict checks,
 * the server and the saved job agree on it.
 */
#include "tervox/folder_tree/subfolder_mode.h"

#include "tervox/folder_tree/folder_tree.h"
#include "tervox/foundation/expected.h"
#include "tervox/foundation/ids.h"
#include "tervox/foundation/timestamps.h"
#include "tervox/foundation/unicode.h"
#include "tervox/runtime/folder_settings_guard.h"
#include "tervox/secrets/secret_store.h"
#include "tervox/store/jobs.h"
#include "tervox/store/partitions.h"
#include "tervox/transport/drive_api.h"

namespace tervox::folder_tree {
namespace {

// The longest prefix of `text` of at most `max_bytes` that ends on a
// character boundary of well-formed UTF-8.
std::string_view cut_on_character(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte to be dropped. While it is a continuation byte (10xxxxxx) the cut
  // would split a character, so it moves back to the lead byte, which is dropped too. For 219
  // ASCII bytes followed by "я" and a limit of 220, text[220] is the second byte of "я" and the
  // cut falls at 219.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The match is exact: "Archive", "archive " and modes a subfolder cannot take, such as "mirror",
// all give nullopt.
std::optional<store::SyncMode> subfolder_mode(std::string_view mode) {
  if (mode == "sync_versions") return store::SyncMode::SyncVersions;
  if (mode == "archive") return store::SyncMode::Archive;
  return std::nullopt;
}

}  // namespace

bool is_shared_root_id(const std::optional<std::string>& root_id) { return root_id && root_id->starts_with("shared-"); }

std::string subfolder_display_name(std::string_view relative_path) {
  std::string name;
  for (char c : relative_path) {
    if (c == '/') {
      name += " - ";
    } else {
      name += c;
    }
  }
  return name;
}

std::string_view short_id(std::string_view id) { return id.substr(0, 8); }

std::string subfolder_job_name(std::string_view parent_root_name, std::string_view relative_path,
                               std::string_view new_job_id) {
  const std::string base = std::string(parent_root_name) + " - " + subfolder_display_name(relative_path);
  // The id is added after the cut, so a long path cannot push it out. The name takes at most 220 +
  // 3 + 8 = 231 bytes.
  return std::string(cut_on_character(base, kSubfolderNameBaseMaxBytes)) + " - " + std::string(short_id(new_job_id));
}

std::expected<std::string, FolderTreeError> set_subfolder_mode(app_state::AppState& app, secrets::SecretState& secrets,
                                                               runtime::SyncRuntime& runtime,
                                                               const account::AccountService& service,
                                                               std::string_view job_id, std::string_view relative_path,
                                                               std::string_view mode_text) {
  // The guard is taken before the idle check. As no queue starts while it is held, the answer of
  // that check stays true for the rest of the call.
  auto guard = TERVOX_TRY(acquire_folder_settings_guard(runtime));
  TERVOX_TRY(ensure_queue_idle(runtime));
  const auto mode = subfolder_mode(mode_text);
  if (!mode) return std::unexpected(std::string(kInvalidSubfolderModeText));
  if (relative_path.empty()) return std::unexpected(std::string(kSelectSubfolderText));

  store::SyncJob parent;
  std::string candidate;
  {
    auto store = TERVOX_TRY(app_state::lock_store(app, kLocalIndexBusyText));
    TERVOX_TRY(store::ensure_job_bound(*store, job_id));
    auto loaded = TERVOX_TRY(store::load_job(*store, job_id));
    if (!loaded) return std::unexpected(std::string(kFolderNotFoundText));
    parent = std::move(*loaded);
    // Tested before the path is resolved, so a shared parent gives this refusal even for a path
    // that is itself invalid.
    if (is_shared_root_id(TERVOX_TRY(store::job_remote_root_id(*store, job_id)))) {
      return std::unexpected(std::string(kSharedFolderModesText));
    }
    candidate = utf8_lossy(TERVOX_TRY(resolve_subfolder_path(parent.local_path, relative_path)).native());
    TERVOX_TRY(store::check_subfolder_assignment(*store, job_id, candidate, relative_path));
    // Both conflict checks come before the request, so a refused folder leaves nothing on the
    // server.
    if (auto taken = TERVOX_TRY(store::find_job_by_path(*store, parent.device_id, candidate))) {
      return std::unexpected(std::string(kSubfolderHasSettingsPrefix) + *taken);
    }
  }

  const std::string new_id = new_random_id();
  const std::string name = subfolder_job_name(parent.remote_root_name, relative_path, new_id);
  auto session = TERVOX_TRY(secrets::secret_by_name(secrets, secrets::kSessionEntry));
  transport::BootstrappedRoot root;
  {
    auto client = TERVOX_TRY(transport::new_api_client(service.base_url, session.view(), service.client_settings));
    const transport::DeviceIdentity device{app.device_public_id, store::kDeviceName, store::kDevicePlatform};
    root = TERVOX_TRY(transport::bootstrap_remote_root(client, device, candidate, name, *mode));
  }

  // Device and encryption come from the parent; the mode is the caller's choice.
  const store::SyncJob child{new_id, parent.device_id, candidate, name, utc_timestamp_now(), parent.encryption, *mode};
  // The lock is taken afresh, as the first one ended before the request.
  auto store = TERVOX_TRY(app_state::lock_store(app, kLocalIndexBusyText));
  TERVOX_TRY(store::bind_subfolder_job(*store, job_id, relative_path, child, root.root_id, root.device_id));
  return new_id;
}

}  // namespace tervox::folder_tree
