#include "tervox/store/file_nodes.h"

#include "tervox/foundation/expected.h"

namespace tervox::store {

std::expected<std::vector<std::string>, StoreError> list_live_file_paths(StoreConnection& conn,
                                                                         std::string_view job_id) {
  std::vector<std::string> paths;
  TERVOX_TRY(conn.query_each(
      "SELECT relative_path FROM file_nodes WHERE job_id=?1 AND deleted_at IS NULL ORDER BY relative_path",
      [&](const Statement& row) -> std::expected<void, StoreError> {
        paths.push_back(TERVOX_TRY(row.column<std::string>(0)));
        return {};
      },
      job_id));
  return paths;
}

}  // namespace tervox::store
