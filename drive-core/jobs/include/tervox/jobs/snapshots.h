#pragma once
// Snapshots of server folders on the service, asked for by naming local jobs.

#include <expected>
#include <string>
#include <string_view>

#include "tervox/account/service.h"
#include "tervox/app_state/app_state.h"
#include "tervox/jobs/errors.h"
#include "tervox/jobs/records.h"
#include "tervox/secrets/secret_state.h"

namespace tervox::jobs {

inline constexpr std::string_view kNoServerDeviceText = "Сначала подготовьте хотя бы одну папку для сервера";
inline constexpr std::string_view kNoServerRootText = "У выбранной папки нет server root";

// Posts a snapshot of the server folders of `request.job_ids` (sorted, each
// once) in the name of this installation's server device; answers its id.
// A job that is unknown or has no server folder, and an empty list of jobs,
// are refused with kNoServerRootText before anything is sent. The store lock
// is held through the request.
[[nodiscard]] std::expected<std::string, JobsError> create_snapshot(app_state::AppState& app,
                                                                    secrets::SecretState& secrets,
                                                                    const account::AccountService& service,
                                                                    const SnapshotRequest& request);

}  // namespace tervox::jobs
