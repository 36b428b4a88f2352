#pragma once
// One two-way reconciliation of a job at once, outside the queue. The store
// lock is held only for the job's reads; the network work and the run use a
// connection of their own, and the run's lock file keeps a second run of the
// same job out.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tervox/account/service.h"
#include "tervox/app_state/app_state.h"
#include "tervox/json/record.h"
#include "tervox/secrets/secret_state.h"
#include "tervox/two_way_commands/errors.h"

namespace tervox::two_way_commands {

inline constexpr std::string_view kNoServerRootText = "Нет server root";
inline constexpr std::string_view kPullTwoWayOnlyText = "Получение изменений доступно только для двусторонних папок";
// The folder below the data directory that holds every two-way job's state.
inline constexpr std::string_view kTwoWayStateDirName = "two-way";

struct PullResult {
  std::uint64_t applied = 0;  // downloaded + moved + deleted
  std::uint64_t conflicts = 0;
  std::uint64_t cursor = 0;
  bool operator==(const PullResult&) const = default;
};
constexpr auto describe_record(json::Tag<PullResult>) {
  return json::record<PullResult>("PullResult", json::field<&PullResult::applied>("applied"),
                                  json::field<&PullResult::conflicts>("conflicts"),
                                  json::field<&PullResult::cursor>("cursor"));
}

// Runs the job's two-way reconciliation now. Only a bound job in two-way mode
// is run: a reconciliation would apply server deletions, moves and versions to
// a one-way folder.
[[nodiscard]] std::expected<PullResult, CommandError> pull_remote_changes(app_state::AppState& app,
                                                                          secrets::SecretState& secrets,
                                                                          const account::AccountService& service,
                                                                          std::string_view job_id);

}  // namespace tervox::two_way_commands
