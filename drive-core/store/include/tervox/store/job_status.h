#pragma once
// The status of a sync job, as the sync_jobs.status column stores it and the
// page shows it. The texts are stored values: never rename one.
//
//   (new job) -----------------------> idle
//   (imported from a profile) -------> needs_binding --bound to its server folder--> ready | idle
//   (imported legacy folder) --------> paused_needs_review
//   any --a run starts--> synchronizing
//   synchronizing --scan recorded, deletions need the user--> paused_needs_review
//   synchronizing --folder unreadable--> offline
//   synchronizing --run ends--> ready | conflict | error | stopped
//   any but paused_needs_review --run failed--> error
//   waiting in the queue --queue stopped--> paused
//   synchronizing, paused --start-up recovery--> stopped
//   any but needs_binding --mode changed--> ready
//
// A row may hold a text that is none of these (written by another release);
// it is shown as it is, so readers keep the column's text and compare it with
// job_status_text.

#include <optional>
#include <string_view>

namespace tervox::store {

enum class SyncJobStatus {
  Idle,
  Ready,
  Synchronizing,
  Paused,
  Stopped,
  Error,
  Conflict,
  Offline,
  // An imported job that waits for its server folder to be confirmed.
  NeedsBinding,
  // Set by the deletion safeguard: the job waits for the user's review.
  PausedNeedsReview,
};

std::string_view job_status_text(SyncJobStatus status);
// Exact, case-sensitive; any other text has no variant.
std::optional<SyncJobStatus> parse_job_status(std::string_view text);

}  // namespace tervox::store
