#pragma once

#include <expected>

#include "tervox/store/connection.h"

namespace tervox::store {

// CREATE TABLE IF NOT EXISTS of folder_partitions, for connections whose
// database may not have been migrated in this process.
[[nodiscard]] std::expected<void, StoreError> ensure_folder_partitions_table(StoreConnection& conn);
// The three cache tables, same rule.
[[nodiscard]] std::expected<void, StoreError> ensure_cache_tables_schema(StoreConnection& conn);

}  // namespace tervox::store
