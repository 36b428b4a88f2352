#include "tervox/two_way_run/two_way_run.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "blocked_paths.h"
#include "decisions.h"
#include "state_folder.h"
#include "tervox/foundation/expected.h"
#include "tervox/foundation/text_hash.h"
#include "tervox/foundation/unicode.h"
#include "tervox/hash_cache/hash_cache.h"
#include "tervox/platform/directory.h"
#include "tervox/platform/file_lock.h"
#include "tervox/platform/io_error.h"
#include "tervox/retry/retry.h"
#include "tervox/store/jobs.h"
#include "tervox/store/partitions.h"
#include "tervox/subfolders/partition_paths.h"
#include "tervox/two_way/baseline.h"
#include "tervox/two_way/client.h"
#include "tervox/two_way/conflicts.h"
#include "tervox/two_way/journal.h"
#include "tervox/two_way/local_files.h"
#include "tervox/two_way/local_tree.h"
#include "tervox/two_way/recorded_baseline.h"
#include "tervox/two_way/state_store.h"
#include "tervox/two_way/upload.h"

namespace tervox::two_way_run {
namespace {

namespace fs = std::filesystem;
using internal::is_mass_deletion;
using internal::LocalFingerprints;
using internal::LocalIndex;
using internal::Run;
using internal::StoredSide;
using two_way::SyncEntry;

// Work that a run does on a thread of its own beside its local steps, as it
// depends on none of them. Its result is looked at in its turn, so failures
// are still reported in the order of the steps. A run that returns without
// taking the result abandons the work (`abandoned` turns true) and waits for
// it to end. Without a thread to be had, the work runs when it is taken.
template <class T>
class Beside {
 public:
  using Work = std::function<T(const std::atomic<bool>& abandoned)>;

  explicit Beside(Work work) : work_(std::move(work)) {
    try {
      thread_ = std::thread([this] { result_.emplace(run_guarded()); });
    } catch (const std::system_error&) {
      // No thread: `take` runs the work.
    }
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() {
    abandoned_ = true;
    if (thread_.joinable()) thread_.join();
  }

  T take() {
    if (thread_.joinable()) {
      thread_.join();
    } else {
      result_.emplace(run_guarded());
    }
    return std::move(*result_);
  }

 private:
  // The work's result, or what it threw as its failure: nothing leaves the
  // thread that runs it.
  T run_guarded() {
    try {
      return work_(abandoned_);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }

  Work work_;
  std::atomic<bool> abandoned_{false};
  std::optional<T> result_;
  std::thread thread_;
};

// The server's side of a run: its client and the state of the folder.
struct ServerSide {
  two_way::TwoWayClient client;
  two_way::ServerState state;
};

// The client, its root and the server state of a run. The caller's retry
// observer (a queue's pause and stop) holds for the fetch too, and an
// abandoned fetch is stopped: the HTTP layer asks the observer at least
// every 100 ms while it waits.
std::expected<ServerSide, TwoWayRunError> fetch_server_side(const std::string& base_url, const std::string& session,
                                                            const transport::ClientSettings& settings,
                                                            const std::string& root_id, const std::string& area,
                                                            bool encrypted, retry::RetryObserver outer,
                                                            const std::atomic<bool>& abandoned) {
  retry::RetryObserverGuard guard(
      retry::make_retry_observer([outer = std::move(outer), &abandoned](const retry::RetryStatus& status) {
        if (abandoned.load()) return false;
        return outer == nullptr || (*outer)(status);
      }));
  auto client = TERVOX_TRY(two_way::new_two_way_client(base_url, session, settings));
  two_way::bind_root(client, root_id);
  if (client.shared_root && encrypted) return std::unexpected(std::string(kSharedEncryptedText));
  auto state = TERVOX_TRY(two_way::fetch_remote_state(client, root_id, area));
  if (!state.complete || state.root_id != root_id || state.area != area) {
    return std::unexpected(std::string(kIncompleteStateText));
  }
  return ServerSide{std::move(client), std::move(state)};
}

std::expected<StoredSide, TwoWayRunError> read_stored_side(store::StoreConnection& conn, std::string_view job_id) {
  StoredSide side;
  side.partitions = TERVOX_TRY(store::list_partition_paths(conn, job_id));
  for (auto& [file_id, entry] : TERVOX_TRY(two_way::load_baseline(conn, job_id))) {
    if (!subfolders::path_in_partitions(side.partitions, entry.path)) {
      side.baseline.emplace_hint(side.baseline.end(), file_id, std::move(entry));
    }
  }
  return side;
}

std::expected<two_way::RecordedBaseline, TwoWayRunError> read_recorded(store::StoreConnection& conn,
                                                                       std::string_view job_id) {
  return TERVOX_TRY(two_way::RecordedBaseline::load(conn, job_id));
}

std::expected<hash_cache::ScopeFingerprints, TwoWayRunError> read_fingerprints(store::StoreConnection& conn,
                                                                               std::string_view job_id) {
  return TERVOX_TRY(hash_cache::ScopeFingerprints::load(conn, job_id));
}

// `read` through a connection of its own, in one read transaction, for a
// thread beside the run's.
template <class T>
std::expected<T, TwoWayRunError> read_apart(const fs::path& database, std::string_view job_id,
                                            std::expected<T, TwoWayRunError> (*read)(store::StoreConnection&,
                                                                                     std::string_view)) {
  auto conn = TERVOX_TRY(store::StoreConnection::open(database.string()));
  TERVOX_TRY(conn.set_busy_timeout_ms(store::kBusyTimeoutMs));
  auto tx = TERVOX_TRY(conn.begin(store::TransactionKind::Deferred));
  auto value = TERVOX_TRY(read(conn, job_id));
  TERVOX_TRY(tx.commit());
  return value;
}

// The three passes, in order, with the stop check before every entry. The
// baseline and the remote map are both in file-id order, so each pass walks
// the other map beside its own.
std::expected<void, TwoWayRunError> run_passes(Run& run, const StopCheck& stop) {
  auto remote_it = run.remote.begin();
  for (const auto& [file_id, entry] : run.baseline) {
    if (stop()) return std::unexpected(std::string(kStoppedInBaselineText));
    while (remote_it != run.remote.end() && remote_it->file_id < file_id) ++remote_it;
    const bool on_server = remote_it != run.remote.end() && remote_it->file_id == file_id;
    TERVOX_TRY(run.baseline_pass_entry(entry, on_server ? &*remote_it : nullptr));
  }
  auto baseline_it = run.baseline.begin();
  for (const SyncEntry& entry : run.remote) {
    while (baseline_it != run.baseline.end() && baseline_it->first < entry.file_id) ++baseline_it;
    if (baseline_it != run.baseline.end() && baseline_it->first == entry.file_id) continue;
    if (run.handled(entry.path)) continue;
    if (stop()) return std::unexpected(std::string(kStoppedText));
    TERVOX_TRY(run.new_remote_entry(entry));
  }
  std::vector<const std::string*> fresh;
  for (const auto& [path, hash] : run.local) {
    if (!run.handled(path)) fresh.push_back(&path);
  }
  TERVOX_TRY(run.new_local_paths(fresh, stop));
  return run.upload_kept_copies();
}

// The job's lock for this run. Whatever keeps it from being taken, the job
// is not run; a cause other than another run's lock is named.
std::expected<platform::FileLock, TwoWayRunError> take_job_lock(const fs::path& database, std::string_view job_id) {
  auto lock = platform::FileLock::try_acquire(two_way_lock_path(database, job_id));
  if (lock) return std::move(*lock);
  if (lock.error().kind() == IoErrorKind::WouldBlock) return std::unexpected(std::string(kAlreadySyncingText));
  return std::unexpected(std::string(kAlreadySyncingText) + ": " + lock.error().text());
}

// The local scan as the passes need it: made beside the fetch, and made
// again after the journal rows an interrupted run left are finished (only
// they change the folder before the snapshot); the state folder's
// leftovers are swept meanwhile.
std::expected<scanner::ScanResult, TwoWayRunError> scan_after_recovery(store::StoreConnection& conn,
                                                                       const store::SyncJob& job,
                                                                       const fs::path& state_dir, bool recovering,
                                                                       const StopCheck& stop,
                                                                       const TwoWayProgress& progress) {
  const fs::path root = job.local_path;
  scanner::ScanResult scan = TERVOX_TRY(two_way::scan_two_way_root(conn, job.id, root, stop, progress));
  // The job's state folder is the profile's, for this user alone.
  if (auto made = platform::make_private_folders(state_dir); !made) return std::unexpected(made.error().text());
  TERVOX_TRY(two_way::recover_journal(conn, job.id, root));
  TERVOX_TRY(internal::sweep_at_start(conn, job.id, state_dir));
  if (recovering) scan = TERVOX_TRY(two_way::scan_two_way_root(conn, job.id, root, stop, progress));
  return scan;
}

// The server's items as the run needs them: outside the partitions, in
// file-id order, one entry per id, each with a revision.
std::expected<void, TwoWayRunError> order_server_items(std::vector<SyncEntry>& items,
                                                       const std::vector<std::string>& partitions) {
  std::erase_if(items, [&](const SyncEntry& item) { return subfolders::path_in_partitions(partitions, item.path); });
  if (std::ranges::any_of(items, [](const SyncEntry& item) { return item.revision == 0; })) {
    return std::unexpected(std::string(kAmbiguousIndexText));
  }
  std::ranges::sort(items, {}, &SyncEntry::file_id);
  if (std::ranges::adjacent_find(items, {}, &SyncEntry::file_id) != items.end()) {
    return std::unexpected(std::string(kAmbiguousIndexText));
  }
  return {};
}

// The baseline files gone from the folder, in file-id order: not at their
// path, not renamed by case only, and not here under another name by their
// recorded identity (one without a birth time names a file only with its
// content).
std::expected<std::vector<const SyncEntry*>, TwoWayRunError> missing_files(
    store::StoreConnection& conn, std::string_view job_id, const fs::path& root,
    const std::map<std::string, SyncEntry>& baseline, const LocalFingerprints& local, const LocalIndex& local_index,
    const internal::Blocked& blocked) {
  // The identities of the local files matter only for baseline files that
  // are not at their path: they may have been renamed here.
  std::vector<const SyncEntry*> away;
  for (const auto& [file_id, entry] : baseline) {
    if (!local_index.contains(entry.path) && !blocked.case_renames.contains(file_id)) away.push_back(&entry);
  }
  std::vector<const SyncEntry*> missing;
  if (away.empty()) return missing;
  std::map<std::string, std::string> local_ids;  // identity -> content hash of every local file
  for (const auto& [path, hash] : local) local_ids.emplace(TERVOX_TRY(local_index.identity(root, path)), hash);
  for (const SyncEntry* entry : away) {
    auto recorded = TERVOX_TRY(two_way::load_local_id(conn, job_id, entry->file_id));
    const auto here = recorded ? local_ids.find(*recorded) : local_ids.end();
    const bool still_here =
        here != local_ids.end() && (two_way::identity_has_birth_time(here->first) || here->second == entry->hash);
    if (!still_here) missing.push_back(entry);
  }
  return missing;
}

// The passes after the deletion guard, and what ends a run that went
// through them: the moot deletion requests removed, the last baseline
// group written, the state folder swept and the cursor stored.
std::expected<TwoWaySummary, TwoWayRunError> run_to_the_end(Run& run, store::StoreConnection& conn,
                                                            std::string_view job_id, const fs::path& state_dir,
                                                            const std::vector<const SyncEntry*>& missing,
                                                            std::uint64_t cursor, const StopCheck& stop) {
  if (is_mass_deletion(missing.size(), run.baseline.size())) TERVOX_TRY(run.hold_mass_deletion(missing));
  if (auto passes = run_passes(run, stop); !passes) {
    // The pass's failure is the result, its text unchanged. Losing this
    // commit is harmless: the group holds only baseline writes of decisions
    // that needed no transfer, which the next run makes again. A removal
    // that fails here (the store failing) leaves the requests at paths this
    // run decided otherwise to the next run, which removes them as it
    // decides those paths.
    (void)run.flush();
    (void)run.forget_moot_requests(/*whole=*/false);
    return std::unexpected(passes.error());
  }
  TERVOX_TRY(run.forget_moot_requests(/*whole=*/true));
  TERVOX_TRY(run.flush());
  TERVOX_TRY(internal::sweep_after_passes(conn, job_id, state_dir));

  TERVOX_TRY(store::record_sync_cursor(conn, job_id, cursor));
  run.summary.cursor = cursor;
  return run.summary;
}

}  // namespace

fs::path two_way_lock_path(const fs::path& database, std::string_view job_id) {
  fs::path lock = database;
  lock.replace_extension(two_way::operation_id_hash(job_id) + "-sync-lock");
  return lock;
}

fs::path job_state_dir(const fs::path& state_root, std::string_view job_id) {
  return state_root / two_way::operation_id_hash(job_id);
}

std::expected<TwoWaySummary, TwoWayRunError> two_way_run(const fs::path& database, const store::SyncJob& job,
                                                         std::string_view base_url, std::string_view session,
                                                         std::optional<tervox_file::MasterKeyView> master_key,
                                                         const fs::path& state_root, const StopCheck& stop_in,
                                                         const TwoWayProgress& progress_in,
                                                         const transport::ClientSettings& settings) {
  // Callers may leave either callback empty: no stop, no progress.
  const StopCheck stop = stop_in ? stop_in : StopCheck([] { return false; });
  const TwoWayProgress progress =
      progress_in ? progress_in : TwoWayProgress([](std::uint64_t, std::uint64_t, std::string_view) {});
  if (job.mode != store::SyncMode::SyncVersions) return std::unexpected(std::string(kTwoWayModeOnlyText));
  const platform::FileLock lock = TERVOX_TRY(take_job_lock(database, job.id));

  auto conn = TERVOX_TRY(store::StoreConnection::open(database.string()));
  TERVOX_TRY(conn.set_busy_timeout_ms(store::kBusyTimeoutMs));
  TERVOX_TRY(two_way::two_way_schema(conn));
  TERVOX_TRY(hash_cache::ensure_cache_tables(conn));

  // The root id is read now for the fetch that runs beside the local steps;
  // a failure to read it is reported in its turn, after them.
  const bool encrypted = job.encryption == store::EncryptionMode::Encrypted;
  const std::string area(store::encryption_mode_text(job.encryption));
  auto root_id = two_way::load_remote_root_id(conn, job.id);
  std::optional<Beside<std::expected<ServerSide, TwoWayRunError>>> server;
  if (root_id) {
    server.emplace([&, outer = retry::current_retry_observer()](const std::atomic<bool>& abandoned) {
      return fetch_server_side(std::string(base_url), std::string(session), settings, *root_id, area, encrypted, outer,
                               abandoned);
    });
  }
  // Without a journal row to finish, nothing before the passes changes the
  // stored baseline and its rows, which are then read beside the local steps
  // too, each through a connection of its own.
  const bool recovering = !TERVOX_TRY(two_way::list_journal(conn, job.id)).empty();
  std::optional<Beside<std::expected<StoredSide, TwoWayRunError>>> stored_apart;
  std::optional<Beside<std::expected<two_way::RecordedBaseline, TwoWayRunError>>> recorded_apart;
  // The fingerprint rows answer only for the stamps they hold, so rows that
  // a recovery writes meanwhile cannot be contradicted by them.
  Beside<std::expected<hash_cache::ScopeFingerprints, TwoWayRunError>> fingerprints_apart(
      [&](const std::atomic<bool>&) { return read_apart(database, job.id, &read_fingerprints); });
  if (!recovering) {
    stored_apart.emplace([&](const std::atomic<bool>&) { return read_apart(database, job.id, &read_stored_side); });
    recorded_apart.emplace([&](const std::atomic<bool>&) { return read_apart(database, job.id, &read_recorded); });
  }

  const fs::path root = job.local_path;
  const fs::path state_dir = job_state_dir(state_root, job.id);
  const scanner::ScanResult scan = TERVOX_TRY(scan_after_recovery(conn, job, state_dir, recovering, stop, progress));

  const hash_cache::ScopeFingerprints fingerprints = TERVOX_TRY(fingerprints_apart.take());
  LocalFingerprints local =
      TERVOX_TRY(two_way::hash_scanned_tree(conn, job.id, root, scan, stop, progress, &fingerprints));
  const StoredSide stored = TERVOX_TRY(stored_apart ? stored_apart->take() : read_stored_side(conn, job.id));
  const std::vector<std::string>& partitions = stored.partitions;
  const std::map<std::string, SyncEntry>& baseline = stored.baseline;

  if (!server) {
    // The client's own failure comes first, as it would have been made first.
    TERVOX_TRY(two_way::new_two_way_client(base_url, session, settings));
    return std::unexpected(root_id.error().text());
  }
  auto [client, state] = TERVOX_TRY(server->take());

  LocalIndex local_index(local, scan);

  // The run needs the state's items only as a list in file-id order.
  std::vector<SyncEntry>& items = state.items;
  TERVOX_TRY(order_server_items(items, partitions));
  // Files whose name or place cannot be synced stay out, each shown with its
  // reason among the job's pending items; the rest of the job goes on.
  const internal::Blocked blocked = TERVOX_TRY(internal::find_blocked(root, scan, local, items, baseline));
  TERVOX_TRY(two_way::record_blocked_files(conn, job.id, blocked.files));

  const std::vector<const SyncEntry*> missing =
      TERVOX_TRY(missing_files(conn, job.id, root, baseline, local, local_index, blocked));

  two_way::RecordedBaseline recorded =
      TERVOX_TRY(recorded_apart ? recorded_apart->take() : read_recorded(conn, job.id));
  Run run(database, conn, job, client, *root_id, area, master_key, state_dir, state, local_index, stored, recorded,
          blocked);
  run.remote = std::move(items);
  run.local = std::move(local);
  return run_to_the_end(run, conn, job.id, state_dir, missing, state.cursor, stop);
}

std::expected<TwoWaySummary, TwoWayRunError> two_way_run_quiet(const fs::path& database, const store::SyncJob& job,
                                                               std::string_view base_url, std::string_view session,
                                                               std::optional<tervox_file::MasterKeyView> master_key,
                                                               const fs::path& state_root, const StopCheck& stop,
                                                               const transport::ClientSettings& settings) {
  return two_way_run(
      database, job, base_url, session, master_key, state_root, stop,
      [](std::uint64_t, std::uint64_t, std::string_view) {}, settings);
}

}  // namespace tervox::two_way_run
