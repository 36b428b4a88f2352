/*
 * Translates job statuses to and from their stored text through one shared table, so both
 * directions agree.
 */
#include "tervox/store/job_status.h"

#include <array>
#include <utility>

namespace tervox::store {
namespace {

// A new status needs a row here and a larger size; without the row it would be written as "idle".
constexpr std::array<std::pair<SyncJobStatus, std::string_view>, 10> kStatusTexts = {{
    {SyncJobStatus::Idle, "idle"},
    {SyncJobStatus::Ready, "ready"},
    {SyncJobStatus::Synchronizing, "synchronizing"},
    {SyncJobStatus::Paused, "paused"},
    {SyncJobStatus::Stopped, "stopped"},
    {SyncJobStatus::Error, "error"},
    {SyncJobStatus::Conflict, "conflict"},
    {SyncJobStatus::Offline, "offline"},
    {SyncJobStatus::NeedsBinding, "needs_binding"},
    {SyncJobStatus::PausedNeedsReview, "paused_needs_review"},
}};

}  // namespace

std::string_view job_status_text(SyncJobStatus status) {
  for (const auto& [s, text] : kStatusTexts) {
    if (s == status) return text;
  }
  return "idle";
}

// Unlike job_status_text, unknown text yields nullopt instead of a default.
std::optional<SyncJobStatus> parse_job_status(std::string_view text) {
  for (const auto& [s, t] : kStatusTexts) {
    if (t == text) return s;
  }
  return std::nullopt;
}

}  // namespace tervox::store
