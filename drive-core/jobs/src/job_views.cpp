#include "tervox/jobs/job_views.h"

#include <optional>

#include "tervox/foundation/expected.h"

namespace tervox::jobs {

namespace {

int priority_rank(std::string_view priority) {
  if (priority == "high") return 0;
  if (priority == "low") return 2;
  return 1;
}

}  // namespace

std::expected<std::vector<SyncJobView>, JobsError> sync_jobs(app_state::AppState& app) {
  auto tried = app_state::try_lock_store(app, kJobListBusyText);
  if (!tried) return std::unexpected(std::string(kJobListBusyText));
  auto store = TERVOX_TRY(std::move(*tried));
  // One read transaction: the rows and their errors come from one snapshot,
  // and the page's frequent reloads take the file locks once, not per job.
  std::optional<store::Transaction> reading;
  if (!store->in_transaction()) {
    auto begun = store->begin();
    if (!begun) return std::unexpected(std::move(begun).error());
    reading.emplace(std::move(*begun));
  }
  auto rows = store::list_jobs(*store);
  if (!rows) return std::unexpected(std::move(rows).error());
  return job_views_with_errors(std::move(*rows), *store);
  // `reading` rolls back: nothing was written, so ending it loses nothing.
}

std::expected<std::vector<SyncJobView>, JobsError> job_views_with_errors(std::vector<store::SyncJobSummary> rows,
                                                                         store::StoreConnection& conn) {
  auto errors = store::last_job_errors(conn);
  if (!errors) return std::unexpected(std::move(errors).error());
  std::vector<SyncJobView> views;
  views.reserve(rows.size());
  for (auto& row : rows) {
    std::optional<std::string> error;
    if (auto found = errors->find(row.id); found != errors->end()) error = std::move(found->second);
    views.emplace_back(std::move(error), std::move(row.id), std::move(row.local_path), std::move(row.remote_root_id),
                       std::move(row.remote_root_name), std::string(mode_variant_name(row.mode)),
                       std::string(encryption_variant_name(row.encryption)), std::move(row.status),
                       std::move(row.priority), row.total_bytes, std::move(row.updated_at),
                       std::move(row.last_sync_at));
  }
  return views;
}

std::vector<JobReportEntry> job_report_entries(std::span<const store::SyncJobSummary> rows,
                                               store::StoreConnection& conn) {
  std::vector<JobReportEntry> entries;
  entries.reserve(rows.size());
  for (const auto& row : rows) {
    // The status file is a best-effort report: an unreadable error shows as none.
    auto error = store::last_job_error(conn, row.id);
    entries.push_back(JobReportEntry{error ? std::move(*error) : std::nullopt, row.last_sync_at, row.remote_root_name,
                                     row.total_bytes, row.status});
  }
  return entries;
}

bool cmp_job_priority(const store::SyncJobSummary& a, const store::SyncJobSummary& b) {
  const int ra = priority_rank(a.priority);
  const int rb = priority_rank(b.priority);
  if (ra != rb) return ra < rb;
  // std::string compares char_traits<char>, which orders bytes as unsigned.
  return a.remote_root_name < b.remote_root_name;
}

}  // namespace tervox::jobs
