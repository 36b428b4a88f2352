#pragma once
// The baseline of a two-way job (the last `SyncEntry` both sides agreed on,
// per server file) with the local identities of the files that held it, and
// the texts its passes share.
//
// Threading: on the two-way run's thread with its own store connection.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tervox/foundation/stop_check.h"
#include "tervox/store/connection.h"
#include "tervox/two_way/errors.h"
#include "tervox/two_way/records.h"

namespace tervox::two_way {

inline constexpr std::string_view kSynchronizationStoppedText = "Synchronization stopped";
inline constexpr std::string_view kTreeHasLinksText = "Папка содержит ссылки; сканирование не считается полным";
inline constexpr std::string_view kVerifiedByTwoWayText = "Verified by two-way synchronization";

// SHA-256 of a local file (links followed), 64 lower-case hex.
[[nodiscard]] std::expected<std::string, TwoWayError> local_file_hash(const std::filesystem::path& path);

// Upserts the entry as the job's baseline for its file id. When the job's
// folder is known and a regular file is at the entry's path, records that
// file's identity; when that file also holds the entry's hash, brings the
// file index in line (other rows of the same server file retired, the path's
// row updated, its waiting uploads cancelled). Only a missing job row ends
// quietly after the baseline write; any other store failure is returned.
// No transaction: what was written before a failure stays.
[[nodiscard]] std::expected<void, TwoWayError> record_baseline(store::StoreConnection& conn, std::string_view job_id,
                                                               const SyncEntry& entry);
// Removing a missing row succeeds; the local id row stays.
[[nodiscard]] std::expected<void, TwoWayError> delete_baseline(store::StoreConnection& conn, std::string_view job_id,
                                                               std::string_view file_id);
// (file id, entry) in the store's order; one malformed row fails the load.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, SyncEntry>>, TwoWayError> load_baseline(
    store::StoreConnection& conn, std::string_view job_id);

}  // namespace tervox::two_way
