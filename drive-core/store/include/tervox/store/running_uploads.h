#pragma once
// The running job's uploads in progress, as the queue's status shows them:
// one read of the job's running upload operations gives both the bytes they
// have sent and the upload that changed last.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "tervox/store/connection.h"
#include "tervox/store/uploads.h"

namespace tervox::store {

struct RunningUploads {
  // Over the job's running uploads that have a node: the sum of the smaller
  // of progress_bytes and the node's byte_size; 0 when none, and a negative
  // sum reads as 0.
  std::uint64_t sent_bytes = 0;
  // The running upload with the greatest updated_at (compared as text); of
  // several with that updated_at, the one created first (created_at, then
  // row order). Its node's relative_path, the empty text when it has no node.
  // None when no upload is running.
  std::optional<RunningUpload> latest;
  bool operator==(const RunningUploads&) const = default;
};

// One statement over the job's running uploads, in the index's order, with
// no sorting by the engine. A sum beyond the signed 64-bit range fails as
// the engine's SUM fails ("integer overflow").
[[nodiscard]] std::expected<RunningUploads, StoreError> read_running_uploads(StoreConnection& conn,
                                                                             std::string_view job_id);

}  // namespace tervox::store
