/*
 * Connects local sync jobs with the root folders kept by the service: lists those roots, recreates
 * jobs for roots this device is already attached to, and attaches a chosen root to a local folder.
 * Root lists are fetched before the store is locked, so that network wait does not hold the store.
 * Import checks its candidates before the first write. Attach releases the store during its
 * service call and therefore checks the mapping once before and once after it. Both writing paths
 * end in the same binding step.
 */
#include "tervox/jobs/remote_roots.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "command_support.h"
#include "tervox/foundation/expected.h"
#include "tervox/foundation/timestamps.h"
#include "tervox/jobs/job_lifecycle.h"
#include "tervox/jobs/job_mode.h"
#include "tervox/profile_settings/job_folder.h"
#include "tervox/profile_settings/path_key.h"
#include "tervox/runtime/folder_settings_guard.h"
#include "tervox/store/jobs.h"
#include "tervox/transport/drive_api.h"

namespace tervox::jobs {

namespace {

using profile_settings::normalize_path_key;

// Opens a client for the stored session and lists the roots; the first step that fails ends the
// call with its error. No store lock is taken here, so callers fetch first and lock afterwards.
std::expected<transport::ServerRootList, JobsError> fetch_roots(secrets::SecretState& secrets,
                                                                const account::AccountService& service) {
  const std::string session = TERVOX_TRY(internal::session_text(secrets));
  auto client = TERVOX_TRY(internal::api_client(service, session));
  return TERVOX_TRY(transport::list_server_roots(client));
}

// Matches the public id, which is not the service's own device_id. The result points into
// `root.devices`, so the root list must outlive it; null means the device has no entry.
const transport::ServerRootDevice* entry_of_device(const transport::ServerRoot& root, std::string_view public_id) {
  for (const auto& device : root.devices) {
    if (device.device_public_id == public_id) return &device;
  }
  return nullptr;
}

// Binds the job to the root and records the service's device id; the job
// ends in `status`.
std::expected<void, JobsError> bind_job(store::StoreConnection& conn, std::string_view job_id, std::string_view root_id,
                                        std::string_view device_id, store::SyncJobStatus status) {
  // The status is written last, so a job takes its final status only after the root and the device
  // id were stored.
  TERVOX_TRY(store::set_job_remote_root(conn, job_id, root_id));
  TERVOX_TRY(store::set_server_device_id(conn, store::kLocalDeviceId, device_id));
  TERVOX_TRY(store::set_job_status(conn, job_id, status));
  return {};
}

}  // namespace

// Unrecognised text, another letter case included, becomes Archive and not an error: "sync" gives
// SyncVersions, but "Sync" gives Archive.
store::SyncMode mode_from_service_text(std::string_view text) {
  if (text == "sync") return store::SyncMode::SyncVersions;
  if (text == "mirror") return store::SyncMode::Mirror;
  if (text == "backup") return store::SyncMode::FullBackup;
  return store::SyncMode::Archive;
}

// Keeps the service's order and drops inactive roots. Only the presence of an entry makes this
// device bound, so a disabled entry still counts and still supplies its last sync time.
std::expected<std::vector<RemoteRootInfo>, JobsError> remote_roots(app_state::AppState& app,
                                                                   secrets::SecretState& secrets,
                                                                   const account::AccountService& service) {
  const auto roots = TERVOX_TRY(fetch_roots(secrets, service));
  std::vector<RemoteRootInfo> out;
  for (const auto& root : roots) {
    if (!root.is_active) continue;
    const auto* mine = entry_of_device(root, app.device_public_id);
    out.push_back(RemoteRootInfo{root.id, root.name, root.mode, root.devices.size(), mine != nullptr,
                                 mine != nullptr ? mine->last_sync_at : std::nullopt});
  }
  return out;
}

// Returns how many jobs were written. Roots that cannot or need not get a job are skipped and do
// not count, while a clash of folders or names is an error. Unlike the listing, it does not look
// at `is_active`.
std::expected<std::uint64_t, JobsError> import_bound_remote_jobs(app_state::AppState& app,
                                                                 secrets::SecretState& secrets,
                                                                 const account::AccountService& service) {
  const auto roots = TERVOX_TRY(fetch_roots(secrets, service));
  auto store = TERVOX_TRY(app_state::lock_store(app));
  // The pointers refer into `roots`, which outlives this list and is not changed.
  struct Import {
    const transport::ServerRoot* root;
    const transport::ServerRootDevice* entry;
    std::string job_id;
  };
  // Everything is checked before anything is written: a root whose folder
  // overlaps another job's folder, or whose server folder name another job
  // has (or another root of this import), refuses the whole import.
  std::vector<Import> imports;
  // Catches what the store cannot know yet: two new roots of one name. The views refer to names
  // inside `roots`.
  std::set<std::string_view> names;
  for (const auto& root : roots) {
    const auto* mine = entry_of_device(root, app.device_public_id);
    // A missing or disabled entry, or a folder unusable on this computer, drops the root without
    // failing the others.
    if (mine == nullptr || !mine->enabled || !profile_settings::is_usable_job_folder(mine->local_path)) continue;
    if (TERVOX_TRY(store::find_job_by_path(*store, store::kLocalDeviceId, mine->local_path))) {
      continue;
    }
    std::string job_id = std::string(kRemoteJobPrefix) + root.id;
    // Upserting over a job of another folder would hand that folder's index
    // and baseline to this one.
    if (auto held = TERVOX_TRY(store::load_job(*store, job_id));
        held && normalize_path_key(held->local_path) != normalize_path_key(mine->local_path)) {
      continue;
    }
    // A root another job is bound to already has its job.
    if (TERVOX_TRY(store::job_bound_to_root(*store, root.id, job_id))) continue;
    // Accepted folders are not in the store yet, so they are compared separately. With /data
    // accepted first, a later root at /data/a refuses the import.
    const bool nested = TERVOX_TRY(store::job_overlapping_folder(*store, mine->local_path, job_id)).has_value() ||
                        std::ranges::any_of(imports, [&](const Import& i) {
                          return store::job_folders_overlap(i.entry->local_path, mine->local_path);
                        });
    if (nested) return std::unexpected(std::string(store::kNestedFolderText));
    if (TERVOX_TRY(store::job_with_root_name(*store, root.name, job_id)) || !names.insert(root.name).second) {
      return std::unexpected(std::string(store::kServerNameTakenText));
    }
    imports.push_back({&root, mine, std::move(job_id)});
  }
  for (const auto& [root, mine, job_id] : imports) {
    // Encryption follows from the root id alone: plain for a shared root, encrypted for any other.
    const auto encryption =
        transport::is_shared_root_id(root->id) ? store::EncryptionMode::Plain : store::EncryptionMode::Encrypted;
    TERVOX_TRY(store::upsert_job(
        *store, store::SyncJob{job_id, std::string(store::kLocalDeviceId), mine->local_path, root->name,
                               utc_timestamp_now(), encryption, mode_from_service_text(root->mode)}));
    // The job row has to exist before it is bound. Import ends in Ready, whereas attach ends in
    // Idle.
    TERVOX_TRY(bind_job(*store, job_id, root->id, mine->device_id, store::SyncJobStatus::Ready));
  }
  return imports.size();
}

// Returns the id of the job that may take this mapping, an empty optional if neither the folder
// nor the root has a job, or an error on a contradiction. It writes nothing, so it can run twice.
// Folders are compared by normalized key, so a trailing separator makes no difference.
std::expected<std::optional<std::string>, JobsError> check_mapping_conflicts(store::StoreConnection& conn,
                                                                             std::string_view local_path,
                                                                             const transport::ServerRoot& root,
                                                                             bool plain) {
  const auto jobs = TERVOX_TRY(store::list_jobs(conn));
  const std::string key = normalize_path_key(local_path);
  const store::SyncJobSummary* by_folder = nullptr;
  const store::SyncJobSummary* by_root = nullptr;
  for (const auto& job : jobs) {
    if (by_folder == nullptr && normalize_path_key(job.local_path) == key) by_folder = &job;
    if (by_root == nullptr && job.remote_root_id == root.id) by_root = &job;
  }
  // An unbound job in this folder passes; one bound to a different root does not.
  if (by_folder != nullptr && by_folder->remote_root_id && *by_folder->remote_root_id != root.id) {
    return std::unexpected(std::string(kFolderMappedElsewhereText));
  }
  if (by_root != nullptr && normalize_path_key(by_root->local_path) != key) {
    return std::unexpected(std::string(kRootMappedElsewhereText));
  }
  // If both are set, both hold this folder, and the job already bound to the root wins.
  const store::SyncJobSummary* job = by_root != nullptr ? by_root : by_folder;
  if (job == nullptr) return std::optional<std::string>();
  // An existing job is not converted to suit the root: its encryption and then its mode must
  // already agree.
  const auto wanted = plain ? store::EncryptionMode::Plain : store::EncryptionMode::Encrypted;
  if (job->encryption != wanted) return std::unexpected(std::string(kEncryptionDiffersText));
  if (job->mode != mode_from_service_text(root.mode)) return std::unexpected(std::string(kModeDiffersText));
  return std::optional<std::string>(job->id);
}

// Refusals that need no network come first, then the root lookup, the mapping check, the service
// call, and the same check again under the lock used for the writes. Returns the id of the job
// that was bound, whether existing or new.
std::expected<std::string, JobsError> attach_remote_root(app_state::AppState& app, secrets::SecretState& secrets,
                                                         runtime::SyncRuntime& runtime,
                                                         const account::AccountService& service,
                                                         const AttachRemoteRootRequest& request) {
  TERVOX_TRY(ensure_queue_idle(runtime, kQueueUnavailableText, kStopQueueBeforeMappingText));
  if (!profile_settings::is_usable_job_folder(request.local_path))
    return std::unexpected(std::string(kFolderUnavailableText));
  // For a shared root the requested encryption is not even parsed, so an empty or unknown text is
  // accepted there.
  bool plain = true;
  if (!transport::is_shared_root_id(request.root_id)) {
    auto encryption = store::parse_encryption_mode(request.encryption);
    if (!encryption) return std::unexpected(std::string(kUnknownEncryptionText));
    plain = *encryption == store::EncryptionMode::Plain;
  }

  const std::string session = TERVOX_TRY(internal::session_text(secrets));
  auto client = TERVOX_TRY(internal::api_client(service, session));
  const auto roots = TERVOX_TRY(transport::list_server_roots(client));
  const transport::ServerRoot* root = nullptr;
  for (const auto& r : roots) {
    if (r.id == request.root_id && r.is_active) {
      root = &r;
      break;
    }
  }
  if (root == nullptr) return std::unexpected(std::string(kRootNotFoundText));
  {
    // This lock ends with the block and leaves the store free during the service call. Checking
    // here already keeps a request that must fail from attaching the device.
    auto store = TERVOX_TRY(app_state::lock_store(app));
    auto holder = TERVOX_TRY(check_mapping_conflicts(*store, request.local_path, *root, plain));
    // Only a new job needs its folder and name checked; a holder already occupies its place.
    if (!holder) TERVOX_TRY(check_new_job_place(*store, request.local_path, root->name));
  }

  const transport::DeviceIdentity device{app.device_public_id, kAttachDeviceName, store::kDevicePlatform};
  const std::string device_id =
      TERVOX_TRY(transport::attach_device_to_root(client, device, root->id, request.local_path));

  auto store = TERVOX_TRY(app_state::lock_store(app));
  // Another command may have changed the jobs while the lock was free, so the first answer is not
  // reused.
  auto holder = TERVOX_TRY(check_mapping_conflicts(*store, request.local_path, *root, plain));
  std::string job_id;
  if (holder) {
    job_id = std::move(*holder);
  } else {
    TERVOX_TRY(check_new_job_place(*store, request.local_path, root->name));
    job_id = std::string(kRemoteJobPrefix) + root->id;
    // Import skips an id that is taken; here it is an error, since the caller asked for this one
    // mapping.
    if (TERVOX_TRY(store::load_job(*store, job_id))) {
      return std::unexpected(std::string(kJobIdConflictText));
    }
    const auto encryption = plain ? store::EncryptionMode::Plain : store::EncryptionMode::Encrypted;
    TERVOX_TRY(store::upsert_job(
        *store, store::SyncJob{job_id, std::string(store::kLocalDeviceId), request.local_path, root->name,
                               utc_timestamp_now(), encryption, mode_from_service_text(root->mode)}));
  }
  TERVOX_TRY(bind_job(*store, job_id, root->id, device_id, store::SyncJobStatus::Idle));
  return job_id;
}

}  // namespace tervox::jobs
