#pragma once
// Reads of a job's file nodes for the runs that decide per file before the
// scan is recorded.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/store/connection.h"

namespace tervox::store {

// The relative paths of the job's live (not deleted) file nodes, in binary
// text order.
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> list_live_file_paths(StoreConnection& conn,
                                                                                       std::string_view job_id);

}  // namespace tervox::store
