#pragma once
// The local scan and fingerprint pass of a two-way job.
//
// `hash_scanned_tree` writes the fingerprint cache in batches: the rows of
// every 64 files, and of a batch that a file larger than 16,777,215 bytes
// ends, go into one short transaction of their own. No transaction is open
// while a file is hashed or the stop check is asked (it waits while the
// queue is paused), so other connections (the queue, the commands) wait at
// most for one batch's writes. A failure drops the open batch only.
//
// Threading: the two-way run's thread and connection.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "tervox/foundation/stop_check.h"
#include "tervox/hash_cache/hash_cache.h"
#include "tervox/scanner/scan_types.h"
#include "tervox/store/connection.h"
#include "tervox/two_way/errors.h"

namespace tervox::two_way {

inline constexpr std::string_view kRootIsLinkText = "Корень не должен быть ссылкой";
// A stored key: it begins the reason of a case twin's blocked row, which is
// hashed into the fingerprint stored with the row (two_way::case_twins_text);
// a rewording would drop every stored answer to such a row. Never reword it.
inline constexpr std::string_view kCaseCollisionText = "Имена файлов совпадают без учёта регистра";
// Files per fingerprint batch, and the size from which a file ends its batch.
inline constexpr std::size_t kFingerprintBatch = 64;
inline constexpr std::uint64_t kLargeFileBytes = 16777215;

// (index, count, relative path) before each file; (count, count, "") at the end.
using TwoWayProgress = std::function<void(std::uint64_t, std::uint64_t, std::string_view)>;

// The job's partitions are left out; a root that is a link, or any link in
// the tree, refuses the scan. The scan keeps each file's whole metadata.
[[nodiscard]] std::expected<scanner::ScanResult, TwoWayError> scan_two_way_root(store::StoreConnection& conn,
                                                                                std::string_view job_id,
                                                                                const std::filesystem::path& root,
                                                                                const StopCheck& stop,
                                                                                const TwoWayProgress& progress);

// Relative path -> SHA-256 of every file of a scan that `scan_two_way_root`
// has just made of `root` (nothing in the folder changed since), through the
// fingerprint cache. Every file is hashed, whatever its name: which names
// the run may send or write is the run's to decide. `cache`: the job's
// fingerprint rows, when the caller has read them beforehand (read here
// otherwise).
[[nodiscard]] std::expected<std::map<std::string, std::string>, TwoWayError> hash_scanned_tree(
    store::StoreConnection& conn, std::string_view job_id, const std::filesystem::path& root,
    const scanner::ScanResult& scan, const StopCheck& stop, const TwoWayProgress& progress,
    const hash_cache::ScopeFingerprints* cache = nullptr);

}  // namespace tervox::two_way
