#pragma once
// Creation of tables that operations need on connections whose database may
// not have been migrated in this process. Same definitions as the migration.

#include <expected>

#include "tervox/store/connection.h"

namespace tervox::store {

// folder_partitions.
[[nodiscard]] std::expected<void, StoreError> ensure_folder_partitions_table(StoreConnection& conn);
// local_hash_cache, folder_size_cache and verification_generations, as one batch.
[[nodiscard]] std::expected<void, StoreError> ensure_cache_tables_schema(StoreConnection& conn);

}  // namespace tervox::store
