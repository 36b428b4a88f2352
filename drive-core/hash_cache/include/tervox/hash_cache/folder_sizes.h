#pragma once
// Folder sizes: bytes and file count of every folder that holds scanned
// files at any depth, the job folder itself under the empty path. Paths keep
// the scan's spelling (case kept), so "A/x" and "a/y" make two folders.

#include <expected>
#include <string_view>

#include "tervox/scanner/scan_types.h"
#include "tervox/store/connection.h"

namespace tervox::hash_cache {

// Replaces the job's rows as a whole in one transaction; on failure the
// previous rows stay.
[[nodiscard]] std::expected<void, store::StoreError> rebuild_folder_sizes(store::StoreConnection& conn,
                                                                          std::string_view job_id,
                                                                          const scanner::ScanResult& scan);

}  // namespace tervox::hash_cache
