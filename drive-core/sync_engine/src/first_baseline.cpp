/*
 * Keeps a job's first sync from sending again what its server folder already holds. Before the
 * scan pass, the server listing is read and its relative paths are stored as protected; after the
 * scan, local files of the same path and size are hashed and compared with the server's content
 * hashes. Equal files are recorded as synced, the protected paths' open upload sessions are
 * aborted, and only then is the protection lifted. Both steps share the listing through the
 * returned baseline, and service requests and hashing run outside the shared store's mutex.
 */
#include "tervox/sync_engine/first_baseline.h"

#include <chrono>
#include <map>
#include <utility>

#include "tervox/foundation/expected.h"
#include "tervox/hash_cache/hash_cache.h"
#include "tervox/remote_paths/remote_paths.h"
#include "tervox/runtime/phase_progress.h"
#include "tervox/store/scans.h"
#include "tervox/store/uploads.h"
#include "tervox/transport/drive_api.h"
#include "tervox/transport/storage_transfers.h"

namespace tervox::sync_engine {
namespace {

using namespace std::chrono_literals;
namespace progress = runtime::progress;

// The wait between verification polls, taken in slices so a stop ends it soon.
constexpr auto kVerificationPollInterval = 1s;
// With a 1 s interval and 100 ms slices a wait is ten sleeps, so a stop is noticed after about 100
// ms instead of a full second.
constexpr auto kStopSlice = 100ms;

// Answers whether the reply ends the verification: the end status, or none
// while it still runs.
std::optional<std::string> end_status(const nlohmann::json& reply) {
  // A reply that is no object, or has no text status, counts as still running, so the caller polls
  // again instead of failing.
  if (!reply.is_object()) return std::nullopt;
  const auto it = reply.find("status");
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  // The two failing statuses end the polling as well; the caller turns them into the error text.
  if (s == "done" || s == "done_with_repairs" || s == "failed" || s == "unavailable") return s;
  return std::nullopt;
}

// An unset check means that nobody can stop the run; it is tested first because calling an empty
// function would throw.
bool stop_asked(const StopCheck& stop) { return stop && stop(); }

// Waits one poll interval; false when a stop was asked meanwhile.
bool wait_poll_interval(platform::Clock& clock, const StopCheck& stop) {
  for (auto waited = 0ms; waited < kVerificationPollInterval; waited += kStopSlice) {
    clock.sleep_for(kStopSlice);
    if (stop_asked(stop)) return false;
  }
  return true;
}

std::expected<std::vector<transport::ManifestItem>, transport::ApiError> read_manifest(
    const transport::ApiClient& client, const store::SyncJob& job) {
  auto reply = TERVOX_TRY(
      transport::fetch_manifest(client, job.encryption == store::EncryptionMode::Encrypted, job.remote_root_name));
  return std::move(reply.items);
}

// Polls the service's verification of the root until it ends.
std::expected<void, SyncEngineError> verify_server_hashes(const ReconcileInput& in) {
  const runtime::AppHandle& app = in.context->app;
  const std::string& job_id = in.job->id;
  // The id is read under the mutex once, before the loop, so that no poll holds the store.
  auto root_id =
      TERVOX_TRY(with_store(app, [&](store::StoreConnection& c) { return store::job_remote_root_id(c, job_id); }));
  if (!root_id) return std::unexpected(std::string(kNoServerFolderText));
  const bool encrypted = in.job->encryption == store::EncryptionMode::Encrypted;
  // Only the first request carries restart = true; the later ones pass false, so polling does not
  // ask for a new verification each second. The loop has no poll limit: an end status, a stop or a
  // failed request ends it.
  for (bool restart = true;; restart = false) {
    if (stop_asked(in.stop)) return std::unexpected(std::string(kCheckStoppedText));
    const auto reply = TERVOX_TRY(transport::start_baseline_verification(*in.client, *root_id, encrypted, restart));
    runtime::report_phase_progress(app, progress::ServerVerification{in.job->remote_root_name, reply});
    if (const auto status = end_status(reply)) {
      if (*status == "done" || *status == "done_with_repairs") return {};
      return std::unexpected(std::string(kVerificationFailedText));
    }
    if (!wait_poll_interval(*in.clock, in.stop)) return std::unexpected(std::string(kCheckStoppedText));
  }
}

}  // namespace

std::set<std::string> collect_relative_paths(std::span<const transport::ManifestItem> items,
                                             std::string_view root_name) {
  std::set<std::string> paths;
  for (const auto& item : items) {
    // Items outside the root folder give no relative path and are dropped; a path listed twice is
    // kept once.
    if (auto rel = relative_remote_path(root_name, item.path)) paths.insert(std::move(*rel));
  }
  return paths;
}

std::expected<FirstBaseline, SyncEngineError> protect_first_baseline(const runtime::AppHandle& app,
                                                                     const transport::ApiClient& client,
                                                                     const store::SyncJob& job) {
  const bool pending = TERVOX_TRY(
      with_store(app, [&](store::StoreConnection& c) { return store::is_first_baseline_pending(c, job.id); }));
  FirstBaseline out;
  if (pending) {
    out.manifest = TERVOX_TRY(read_manifest(client, job));
    out.protected_paths = collect_relative_paths(*out.manifest, job.remote_root_name);
  }
  const std::vector<std::string> paths(out.protected_paths.begin(), out.protected_paths.end());
  // Runs for a job that is no longer pending too: the empty list then replaces whatever protection
  // an earlier run left behind.
  TERVOX_TRY(
      with_store(app, [&](store::StoreConnection& c) { return store::replace_baseline_protection(c, job.id, paths); }));
  return out;
}

// The caller must set context, job and scan, which are dereferenced unchecked; the manifest may be
// null or empty and then counts as no listed items.
std::expected<void, SyncEngineError> reconcile_first_baseline(const ReconcileInput& in) {
  const runtime::AppHandle& app = in.context->app;
  const store::SyncJob& job = *in.job;
  runtime::report_phase_progress(app, progress::BaselineReconciling{job.remote_root_name});

  std::vector<transport::ManifestItem> items;
  if (in.manifest != nullptr && *in.manifest) items = **in.manifest;
  // One item without a hash is enough to verify the whole root and read the listing again, since
  // the comparison below needs the server's hashes.
  const bool hashes_missing =
      std::ranges::any_of(items, [](const transport::ManifestItem& i) { return !i.content_hash.has_value(); });
  if (hashes_missing) {
    TERVOX_TRY(verify_server_hashes(in));
    items = TERVOX_TRY(read_manifest(*in.client, job));
  }

  std::vector<store::RemoteSeed> seeds;
  for (auto& ref : remote_paths::relative_under_root(job.remote_root_name, items)) {
    seeds.push_back({std::move(ref.relative_path), std::move(ref.file_id), ref.revision});
  }
  // The keys are views into the scan's entries, so the scan must stay unchanged while this map is
  // used.
  std::map<std::string_view, const scanner::ScanEntry*> local;
  for (const auto& e : in.scan->entries) local.emplace(e.relative_path, &e);

  // A connection of its own lets the hash cache work through large files without holding the
  // shared store's mutex.
  auto hash_conn = TERVOX_TRY(store::open_store_connection(in.context->database_path()));
  TERVOX_TRY(hash_cache::ensure_cache_tables(hash_conn));

  runtime::report_phase_progress(app, progress::FingerprintCheckStart{items.size()});
  runtime::ReportThrottle hashing_throttle;
  std::vector<store::RemoteMatch> matches;
  const std::filesystem::path folder(job.local_path);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (stop_asked(in.stop)) return std::unexpected(std::string(kCheckStoppedText));
    // The step names the item below the job's folder, as every other step of
    // a run does: the page puts the folder's path before it. An item outside
    // the server folder names nothing there, so its step still counts but
    // leaves the title at the folder rather than at the item before it.
    auto rel = relative_remote_path(job.remote_root_name, item.path);
    runtime::report_phase_progress(app, progress::FingerprintCheckStep{i, rel.value_or(std::string())});
    if (!rel) continue;
    const auto found = local.find(*rel);
    // The size is compared first because it costs nothing: 10 bytes here against 12 on the server
    // already differ, and no file is read.
    if (found == local.end() || found->second->byte_size != item.original_size) continue;
    // A match is stored with its file id, revision and hash, so an item lacking one of them cannot
    // become one; revision 0 counts as lacking.
    if (!item.content_hash || !item.file_id || !item.revision || *item.revision == 0) continue;
    bool stopped = false;
    const std::string rel_path = *rel;
    auto hash = hash_cache::cached_fingerprint(
        hash_conn, job.id, folder / rel_path, [&](std::uint64_t hashed) -> std::expected<void, IoError> {
          // Checked during hashing, so a stop also interrupts a large file halfway.
          if (stop_asked(in.stop)) {
            stopped = true;
            return std::unexpected(IoError(IoErrorKind::Interrupted, std::string(kCheckStoppedText)));
          }
          if (hashing_throttle.take()) {
            runtime::report_phase_progress(app, progress::HashingProgress{hashed, rel_path});
          }
          return {};
        });
    if (!hash) {
      // A stop must surface as the stop text, not as a read error. Either way the run ends before
      // the protection is touched.
      if (stopped || hash.error().kind() == IoErrorKind::Interrupted) {
        return std::unexpected(std::string(kCheckStoppedText));
      }
      return std::unexpected(std::move(hash).error());
    }
    if (*hash == *item.content_hash) {
      matches.push_back({rel_path, *item.file_id, found->second->byte_size, *item.revision, *item.content_hash});
    }
  }

  const auto sessions = TERVOX_TRY(
      with_store(app, [&](store::StoreConnection& c) { return store::protected_upload_sessions(c, job.id); }));
  if (!sessions.empty()) {
    const auto storage = TERVOX_TRY(
        transport::new_storage_client(in.context->service.base_url, in.session, in.context->service.client_settings));
    for (const auto& [operation_id, upload_id] : sessions) {
      // The session is aborted on the service before its record is cleared: if the abort fails,
      // the record remains and a later run can find it.
      TERVOX_TRY(transport::resumable_abort(storage, upload_id));
      TERVOX_TRY(with_store(
          app, [&](store::StoreConnection& c) { return store::clear_upload_session(c, operation_id, upload_id); }));
    }
  }

  // The protection is lifted last, so a failure while recording matches or seeds returns before
  // that step. Seeds include files whose content differs; matches hold only the equal ones.
  TERVOX_TRY(with_store(app, [&](store::StoreConnection& c) -> std::expected<void, store::StoreError> {
    TERVOX_TRY(store::mark_remote_synced(c, job.id, *in.scan, matches));
    TERVOX_TRY(store::seed_remote_nodes(c, job.id, *in.scan, seeds));
    return store::replace_baseline_protection(c, job.id, {});
  }));
  return {};
}

}  // namespace tervox::sync_engine
