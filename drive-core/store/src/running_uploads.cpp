#include "tervox/store/running_uploads.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "tervox/foundation/expected.h"

namespace tervox::store {

std::expected<RunningUploads, StoreError> read_running_uploads(StoreConnection& conn, std::string_view job_id) {
  // The rows come in the order of operations_runnable (job, state, created_at,
  // row), which the ORDER BY names so that no sort is needed: the engine's
  // sort of the latest upload (ORDER BY updated_at DESC LIMIT 1) cost more
  // than reading the rows, and the sum read the same rows a second time.
  RunningUploads found;
  std::int64_t sum = 0;
  std::string latest_at;
  TERVOX_TRY(conn.query_each(
      "SELECT MIN(o.progress_bytes, n.byte_size), COALESCE(n.relative_path, ''), o.progress_bytes, o.total_bytes, "
      "o.updated_at FROM operations o LEFT JOIN file_nodes n ON n.id=o.file_node_id "
      "WHERE o.job_id=?1 AND o.kind='upload' AND o.state='running' ORDER BY o.created_at, o.rowid",
      [&](const Statement& row) -> std::expected<void, StoreError> {
        // NULL without a node: the sum leaves that upload out.
        if (const auto sent = TERVOX_TRY(row.column<std::optional<std::int64_t>>(0))) {
          if (__builtin_add_overflow(sum, *sent, &sum))
            return std::unexpected(StoreError::sqlite(SQLITE_ERROR, "integer overflow"));
        }
        const auto updated_at = TERVOX_TRY(row.column<std::string_view>(4));
        // Strictly later only: of equal times the first row stays.
        if (found.latest && updated_at <= latest_at) return {};
        latest_at.assign(updated_at);
        found.latest = RunningUpload{TERVOX_TRY(row.column<std::string>(1)), TERVOX_TRY(row.column<std::int64_t>(2)),
                                     TERVOX_TRY(row.column<std::int64_t>(3))};
        return {};
      },
      job_id));
  found.sent_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(sum, 0));
  return found;
}

}  // namespace tervox::store
