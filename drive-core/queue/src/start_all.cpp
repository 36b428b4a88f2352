/*
 * Starts the queue with all bound jobs and keeps a status file for outside readers up to date. The
 * start worker collects the ids in priority order and hands them to the sequence runner, reporting
 * a failure as a progress event. Separately, the writer loops until its ending flag is set, each
 * pass joining the runtime status, the job list and the time into one JSON text that replaces the
 * file atomically.
 */
#include "tervox/queue/start_all.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "tervox/foundation/expected.h"
#include "tervox/jobs/job_views.h"
#include "tervox/platform/atomic_file.h"
#include "tervox/queue/commands.h"
#include "tervox/runtime/phase_progress.h"
#include "tervox/store/jobs.h"

namespace tervox::queue {
namespace {

using namespace std::chrono_literals;

// The writer's sleep, taken in slices so the process's end is seen soon.
constexpr auto kWriterSlice = 100ms;

// The store stays locked until this returns, so the caller starts the sequence with the lock
// released. Jobs that still need binding are left out, and the result may be empty.
std::expected<std::vector<std::string>, QueueError> ordered_job_ids(const QueueApp& app) {
  auto store = TERVOX_TRY(app_state::lock_store(*app.app));
  auto rows = TERVOX_TRY(store::list_jobs(*store));
  std::erase_if(rows, [](const store::SyncJobSummary& j) {
    return j.status == store::job_status_text(store::SyncJobStatus::NeedsBinding);
  });
  // Stable, so jobs of equal priority keep the order the store listed them in.
  std::ranges::stable_sort(rows, jobs::cmp_job_priority);
  std::vector<std::string> ids;
  for (const auto& j : rows) ids.push_back(j.id);
  return ids;
}

std::int64_t written_at(const platform::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 instead of a negative time.
  return seconds < 0 ? 0 : seconds;
}

// The job objects, or null when the store is busy or fails.
nlohmann::json job_objects(const QueueApp& app) {
  // Only tries the lock, so the periodic writer does not wait behind a command that uses the
  // store. Readers can tell null (not known now) from an empty array (no jobs).
  auto tried = app_state::try_lock_store(*app.app);
  if (!tried || !*tried) return nullptr;
  store::StoreConnection& conn = ***tried;
  auto rows = store::list_jobs(conn);
  if (!rows) return nullptr;
  const auto optional_text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  nlohmann::json out = nlohmann::json::array();
  for (const auto& entry : jobs::job_report_entries(*rows, conn)) {
    nlohmann::json job;
    job["error"] = optional_text(entry.error);
    job["last_sync"] = optional_text(entry.last_sync);
    job["name"] = entry.name;
    job["size"] = entry.size;
    job["status"] = entry.status;
    out.push_back(std::move(job));
  }
  return out;
}

}  // namespace

// `ids` stays in scope through the whole chain, and the emptiness check must come before front().
// A successful start returns without a report; the other branches fall through to the failure
// event.
void start_all_worker(const QueueApp& app) {
  std::string failure;
  if (auto ids = ordered_job_ids(app); !ids) {
    failure = ids.error().text();
  } else if (ids->empty()) {
    failure = std::string(kNoJobsToStartText);
  } else if (auto started = start_sync_sequence(app, ids->front(), *ids); !started) {
    failure = started.error().text();
  } else {
    return;
  }
  runtime::report_phase_progress(app.handle(), runtime::progress::StartAllFailure{failure});
}

std::optional<std::string> status_file_text(const QueueApp& app) {
  auto status = runtime::sync_runtime_status(app.handle());
  if (!status) return std::nullopt;
  // nlohmann::json keeps object keys in a std::map: sorted by their bytes.
  nlohmann::json file;
  file["jobs"] = job_objects(app);
  // Parsed back so that the status is nested as an object, not stored as a quoted string.
  file["runtime"] = nlohmann::json::parse(runtime::to_json_text(*status));
  file["written_at"] = written_at(*app.clock);
  return file.dump(2);
}

void write_status_file(const QueueApp& app, const std::filesystem::path& path) {
  const auto text = status_file_text(app);
  if (!text) return;
  // A failed write keeps the previous file; the next pass tries again.
  (void)platform::write_file_atomic(path, *text, "part");
}

// Writes at once, then sleeps in slices, checking the flag before each: an interval of 250 ms
// would take three slices, 300 ms in all. App and path are copies, so the loop does not depend on
// the caller's variables.
void status_report_writer(QueueApp app, std::filesystem::path path, std::shared_ptr<const std::atomic<bool>> ending) {
  try {
    while (!ending->load()) {
      write_status_file(app, path);
      for (auto slept = 0ms; slept < kStatusFileInterval && !ending->load(); slept += kWriterSlice) {
        app.clock->sleep_for(kWriterSlice);
      }
    }
  } catch (...) {
    // Nothing to report to: the status file simply stops being refreshed.
  }
}

}  // namespace tervox::queue
