/*
 * Reads a job's local ids, live file nodes and open operation paths into memory once, so that
 * asking whether an entry is already fully recorded takes no query per file. load fills the
 * containers, holds compares an entry with them, and touch marks the ids and paths whose loaded
 * rows no longer count. The texts are views into one arena that the object owns, so they live as
 * long as it does.
 */
#include "tervox/two_way/recorded_baseline.h"

#include "tervox/foundation/expected.h"
#include "tervox/store/file_nodes.h"

namespace tervox::two_way {
namespace {

TwoWayError store_error(const store::StoreError& e) { return TwoWayError::from_store(e); }

}  // namespace

// The arena sits behind a pointer, so the resource the containers were built with keeps its
// address when load hands the object out.
RecordedBaseline::RecordedBaseline()
    : arena_(std::make_unique<TextArena>()),
      local_ids_(arena_->resource()),
      live_nodes_(arena_->resource()),
      live_per_file_(arena_->resource()),
      open_paths_(arena_->resource()),
      touched_ids_(arena_->resource()),
      touched_paths_(arena_->resource()) {}

std::expected<RecordedBaseline, TwoWayError> RecordedBaseline::load(store::StoreConnection& conn,
                                                                    std::string_view job_id) {
  RecordedBaseline out;
  TextArena& arena = *out.arena_;
  const auto keep = [&](const std::optional<std::string_view>& text) -> std::optional<std::string_view> {
    if (!text) return std::nullopt;
    return arena.keep(*text);
  };
  TERVOX_TRY_MAP(conn.query_each(
                     "SELECT file_id,local_id FROM two_way_local_ids WHERE job_id=?1",
                     [&](const store::Statement& row) -> std::expected<void, store::StoreError> {
                       // Both strings end with this callback, so the map must hold the arena's
                       // views and not views of them.
                       const std::string file_id = TERVOX_TRY(row.column<std::string>(0));
                       const std::string local_id = TERVOX_TRY(row.column<std::string>(1));
                       out.local_ids_.emplace(arena.keep(file_id), arena.keep(local_id));
                       return {};
                     },
                     job_id),
                 store_error);
  TERVOX_TRY_MAP(store::each_live_node(conn, job_id,
                                       [&](const store::LiveNodeView& row) {
                                         const Node node{keep(row.content_hash), row.byte_size, row.mtime_ns,
                                                         keep(row.remote_file_id), row.remote_revision};
                                         // Nodes without a server file are not counted. Two live
                                         // paths with the same remote id give 2, and holds then
                                         // refuses both.
                                         if (node.remote_file_id) ++out.live_per_file_[*node.remote_file_id];
                                         out.live_nodes_.emplace(arena.keep(row.relative_path), node);
                                       }),
                 store_error);
  TERVOX_TRY_MAP(store::each_open_operation_path(
                     conn, job_id, [&](std::string_view path) { out.open_paths_.insert(arena.keep(path)); }),
                 store_error);
  return out;
}

bool RecordedBaseline::holds(const SyncEntry& entry, const SyncEntry* stored, std::string_view local_id,
                             const SeenLocalFile& seen) const {
  // After a touch the loaded rows may be out of date, so the entry counts as not recorded, even if
  // every value below would match.
  if (touched_ids_.contains(entry.file_id) || touched_paths_.contains(entry.path)) return false;
  if (stored == nullptr || *stored != entry) return false;
  const auto id = local_ids_.find(entry.file_id);
  if (id == local_ids_.end() || id->second != local_id) return false;
  // Without a hash, or with another content here, the file index is not
  // written at all.
  if (!entry.hash || *entry.hash != seen.hash) return true;
  // From here the entry has the content seen on disk, so its node must agree in every compared
  // column.
  const auto node = live_nodes_.find(entry.path);
  if (node == live_nodes_.end()) return false;
  const Node& n = node->second;
  if (n.content_hash != entry.hash || n.byte_size != static_cast<std::int64_t>(seen.size) ||
      n.mtime_ns != seen.mtime_ns || n.remote_file_id != entry.file_id ||
      n.remote_revision != static_cast<std::int64_t>(entry.revision)) {
    return false;
  }
  // This node is the only live one of the server file, and nothing of the
  // path waits to be uploaded.
  const auto live = live_per_file_.find(entry.file_id);
  return live != live_per_file_.end() && live->second == 1 && !open_paths_.contains(entry.path);
}

// An empty id or path is skipped, so a caller that has only one of them can leave the other empty.
void RecordedBaseline::touch(std::string_view file_id, std::string_view path) {
  if (!file_id.empty()) insert_kept(touched_ids_, *arena_, file_id);
  if (!path.empty()) insert_kept(touched_paths_, *arena_, path);
}

}  // namespace tervox::two_way
