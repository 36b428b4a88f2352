/*
 * Answers a poll of the sync queue: under the state lock it copies the shared runtime state into a
 * status value, which a separate function turns into one line of JSON. While a job is running, the
 * poll first refreshes that job's byte figures from the store and writes them back into the shared
 * state, so a later poll that cannot read the store still has them. The state lock is taken before
 * the store lock, and the store lock is only tried, so a poll does not wait for store work.
 */
#include "tervox/runtime/sync_runtime.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "tervox/store/running_uploads.h"
#include "tervox/store/uploads.h"

namespace tervox::runtime {
namespace {

// Compares against the maximum minus b because the unsigned sum itself would wrap: with b = 10, an
// a above max - 10 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A plain cast would turn -1 into a huge unsigned value, so negative figures become 0.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Refreshes the running job's byte figures; store trouble keeps what was there.
// The reads share one read transaction, so a poll takes the file locks once;
// one read of the running uploads gives both their bytes and the latest one.
void refresh_byte_figures(SyncRuntimeState& state, store::StoreConnection& conn, const std::string& job_id) {
  // Stays empty when the connection is already in a transaction, since the reads then belong to
  // that one. Otherwise it lives until the function returns and so spans both reads.
  std::optional<store::Transaction> reading;
  if (!conn.in_transaction()) {
    auto begun = conn.begin();
    if (!begun) return;  // the figures stay as the last poll left them
    reading.emplace(std::move(*begun));
  }
  auto running = store::read_running_uploads(conn, job_id);
  if (auto totals = store::get_transfer_totals(conn, job_id)) {
    const std::uint64_t c = non_negative(totals->completed);
    // With a base of 500, a completed count of 800 gives 300, while 400 gives 0 instead of
    // wrapping.
    const std::uint64_t done = c < state.completed_bytes_base ? 0 : c - state.completed_bytes_base;
    state.current_job_completed_bytes = std::min(state.current_job_total_bytes, done);
    // Bytes sent by unfinished uploads come on top, and the sum is capped again: 900 done and 300
    // sent of 1000 shows 1000.
    if (running) {
      state.current_job_completed_bytes = std::min(
          state.current_job_total_bytes, saturating_add(state.current_job_completed_bytes, running->sent_bytes));
    }
  }
  if (running && running->latest) {
    state.current_file = std::move(running->latest->relative_path);
    state.current_file_bytes = non_negative(running->latest->progress_bytes);
    state.current_file_total_bytes = non_negative(running->latest->total_bytes);
  } else {
    state.current_file.reset();
    state.current_file_bytes = 0;
    state.current_file_total_bytes = 0;
  }
}

}  // namespace

SyncRuntimeState initial_runtime_status() { return SyncRuntimeState{}; }

std::string to_json_text(const SyncRuntimeStatus& s) {
  // An absent text is written as null, so its key is present in every answer.
  auto optional_text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  // ordered_json keeps insertion order, so the order of the assignments below is the order of the
  // keys in the text.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["paused"] = s.paused;
  j["running"] = s.running;
  j["status"] = s.status;
  j["message"] = s.message;
  j["current_job_id"] = optional_text(s.current_job_id);
  j["current_root_name"] = optional_text(s.current_root_name);
  j["completed_jobs"] = s.completed_jobs;
  j["total_jobs"] = s.total_jobs;
  j["processed_files"] = s.processed_files;
  j["uploaded_files"] = s.uploaded_files;
  j["phase_status"] = s.phase_status;
  j["last_network_error"] = optional_text(s.last_network_error);
  j["network_failures"] = s.network_failures;
  j["check_completed"] = s.check_completed;
  j["check_total"] = s.check_total;
  j["check_bytes"] = s.check_bytes;
  j["check_path"] = s.check_path;
  j["current_job_total_files"] = s.current_job_total_files;
  j["current_job_completed_files"] = s.current_job_completed_files;
  j["current_job_completed_bytes"] = s.current_job_completed_bytes;
  j["current_job_total_bytes"] = s.current_job_total_bytes;
  j["current_file"] = optional_text(s.current_file);
  j["current_file_bytes"] = s.current_file_bytes;
  j["current_file_total_bytes"] = s.current_file_total_bytes;
  j["active_workers"] = s.active_workers;
  j["queued_job_ids"] = s.queued_job_ids;
  // Texts come from the system and the file system; a stray invalid byte
  // must not fail the poll.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<SyncRuntimeStatus, Refusal> sync_runtime_status(const AppHandle& app) {
  auto guard = app.runtime->state.lock();
  if (!guard) return std::unexpected(Refusal(std::string(kStatusUnavailableText)));
  SyncRuntimeState& st = **guard;
  if (st.running && st.current_job_id && app.store) {
    // Each condition guards the next dereference. If one fails, the poll goes on with the figures
    // already in the state.
    if (auto store_guard = app.store->try_lock(); store_guard && *store_guard && ***store_guard) {
      refresh_byte_figures(st, ****store_guard, *st.current_job_id);
    }
  }
  SyncRuntimeStatus s;
  // The gate can be paused while no queue runs; that is not reported as a pause.
  s.paused = st.running && app.runtime->control.is_paused();
  s.running = st.running;
  s.status = s.paused ? "paused" : st.status;
  s.message = st.message;
  s.current_job_id = st.current_job_id;
  s.current_root_name = st.current_root_name;
  s.completed_jobs = st.completed_jobs;
  s.total_jobs = st.total_jobs;
  s.processed_files = st.processed_files;
  s.uploaded_files = st.uploaded_files;
  // During a connection wait st.status names the wait, and the phase underneath is kept in
  // resume_status. A pause changes only s.status, so phase_status still names the phase.
  s.phase_status = st.resume_status ? st.resume_status->status : st.status;
  s.last_network_error = st.last_network_error;
  s.network_failures = st.network_failures;
  s.check_completed = st.check_completed;
  s.check_total = st.check_total;
  s.check_bytes = st.check_bytes;
  s.check_path = st.check_path;
  s.current_job_total_files = st.current_job_total_files;
  s.current_job_completed_files = st.current_job_completed_files;
  s.current_job_completed_bytes = st.current_job_completed_bytes;
  s.current_job_total_bytes = st.current_job_total_bytes;
  s.current_file = st.current_file;
  s.current_file_bytes = st.current_file_bytes;
  s.current_file_total_bytes = st.current_file_total_bytes;
  s.active_workers = st.active_workers;
  s.queued_job_ids = st.queued_job_ids;
  return s;
}

}  // namespace tervox::runtime
