#include "tervox/store/file_nodes.h"

namespace tervox::store {

std::expected<std::vector<std::string>, StoreError> list_live_file_paths(StoreConnection& conn,
                                                                         std::string_view job_id) {
  return conn.query_column<std::string>(
      "SELECT relative_path FROM file_nodes WHERE job_id=?1 AND deleted_at IS NULL ORDER BY relative_path", job_id);
}

}  // namespace tervox::store
