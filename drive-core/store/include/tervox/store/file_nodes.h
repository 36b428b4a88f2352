#pragma once
// A job's file nodes as the runs that decide per file read and write them
// outside the scan's recording: the mirror's reads before the scan is
// recorded, and the two-way run's baseline.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/store/connection.h"

namespace tervox::store {

// The relative paths of the job's live (not deleted) file nodes, in binary
// text order.
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> list_live_file_paths(StoreConnection& conn,
                                                                                       std::string_view job_id);

// A live node as read; the views hold only during the call they are given to.
struct LiveNodeView {
  std::string_view relative_path;
  std::optional<std::string_view> content_hash;
  std::int64_t byte_size = 0;
  std::optional<std::int64_t> mtime_ns;
  std::optional<std::string_view> remote_file_id;
  std::optional<std::int64_t> remote_revision;
};
// Calls `on_node` for every live node of the job, in no fixed order.
[[nodiscard]] std::expected<void, StoreError> each_live_node(StoreConnection& conn, std::string_view job_id,
                                                             const std::function<void(const LiveNodeView&)>& on_node);
// Calls `on_path` with the node path of every operation of the job that is
// still open (pending, retryable or failed), once per operation, in no fixed
// order. The view holds only during the call.
[[nodiscard]] std::expected<void, StoreError> each_open_operation_path(
    StoreConnection& conn, std::string_view job_id, const std::function<void(std::string_view path)>& on_path);

// A file both sides agree on: the content at `relative_path` is the server
// file `remote_file_id` at `remote_revision`.
struct AgreedNode {
  std::string_view relative_path;
  std::string_view content_hash;
  std::uint64_t byte_size = 0;
  std::optional<std::int64_t> mtime_ns;
  std::string_view remote_file_id;
  std::uint64_t remote_revision = 0;
};
// Three statements, inside the caller's transaction when there is one: every
// other live node of the server file is marked deleted (the file moved), the
// path's node is written as agreed and live, and its open operations are
// cancelled with `cancel_error`.
[[nodiscard]] std::expected<void, StoreError> record_agreed_node(StoreConnection& conn, std::string_view job_id,
                                                                 const AgreedNode& node, std::string_view cancel_error);

}  // namespace tervox::store
