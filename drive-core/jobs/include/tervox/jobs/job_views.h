#pragma once
// The job list in its three forms: the page's folder table (`sync_jobs`),
// the run order of starting every job (`cmp_job_priority`) and the jobs of
// the status file (`job_report_entries`). All start from `list_jobs` rows,
// newest `updated_at` first.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/app_state/app_state.h"
#include "tervox/jobs/errors.h"
#include "tervox/jobs/records.h"
#include "tervox/store/jobs.h"

namespace tervox::jobs {

// The answer of `sync_jobs` while another command holds the store (or its
// holder failed); the page keeps its previous list on it.
inline constexpr std::string_view kJobListBusyText = "Проверка выполняется; список папок обновится после неё";

// Never waits for the store: a held or poisoned store lock answers
// kJobListBusyText at once. The list and its error texts come from one
// moment (the lock is held until the last view is built).
[[nodiscard]] std::expected<std::vector<SyncJobView>, JobsError> sync_jobs(app_state::AppState& app);

// One view per row, in row order, with the errors read in one query; a failed
// read of them withholds the whole list. The rows' texts move into the views.
[[nodiscard]] std::expected<std::vector<SyncJobView>, JobsError> job_views_with_errors(
    std::vector<store::SyncJobSummary> rows, store::StoreConnection& conn);

// One entry per row; a failed error lookup reads as no error.
std::vector<JobReportEntry> job_report_entries(std::span<const store::SyncJobSummary> rows,
                                               store::StoreConnection& conn);

// Priority rank "high" 0, "low" 2, any other text 1 (exact bytes), then the
// root names in byte order; for a stable sort, so equal jobs keep list order.
bool cmp_job_priority(const store::SyncJobSummary& a, const store::SyncJobSummary& b);

}  // namespace tervox::jobs
