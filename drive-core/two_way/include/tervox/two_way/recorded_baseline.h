#pragma once
// What the store holds of a job's synchronised files, read once before the
// passes of a two-way run, so that writing an entry again exactly as it
// stands costs no store write and no file read: in a folder where nothing
// changed, every entry of the baseline is written again so.
//
// `holds` answers from the rows as they were loaded. Whoever writes rows of
// a file id or a path by any other way during the run calls `touch` first;
// a touched file id or path is never answered from the loaded rows again.
// The run's lock keeps other runs of the job from writing meanwhile.
//
// Threading: the run's thread, like its connection.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tervox/foundation/text_hash.h"
#include "tervox/store/connection.h"
#include "tervox/two_way/errors.h"
#include "tervox/two_way/records.h"

namespace tervox::two_way {

// A local file as the run's own scan and fingerprint pass saw it.
struct SeenLocalFile {
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime_ns;
  std::string hash;
};

class RecordedBaseline {
 public:
  [[nodiscard]] static std::expected<RecordedBaseline, TwoWayError> load(store::StoreConnection& conn,
                                                                         std::string_view job_id);

  RecordedBaseline(RecordedBaseline&&) = default;
  // The tables live in the arena they came with.
  RecordedBaseline& operator=(RecordedBaseline&&) = delete;

  // True when `record_baseline(entry)` would leave every row as it is, for
  // the baseline entry `stored` of the entry's file id as the run loaded it
  // (null: none), and the regular file at the entry's path that the run saw
  // as `seen` and whose identity is `local_id` now.
  bool holds(const SyncEntry& entry, const SyncEntry* stored, std::string_view local_id,
             const SeenLocalFile& seen) const;

  void touch(std::string_view file_id, std::string_view path);

 private:
  RecordedBaseline();

  struct Node {
    std::optional<std::string_view> content_hash;
    std::int64_t byte_size = 0;
    std::optional<std::int64_t> mtime_ns;
    std::optional<std::string_view> remote_file_id;
    std::optional<std::int64_t> remote_revision;
  };

  // A whole job's rows: their texts and nodes are kept in one arena.
  std::unique_ptr<TextArena> arena_;
  ViewMap<std::string_view> local_ids_;  // file id -> recorded identity
  ViewMap<Node> live_nodes_;             // path -> file index node not deleted
  ViewMap<int> live_per_file_;           // server file id -> live nodes naming it
  ViewSet open_paths_;                   // paths with uploads pending, retryable or failed
  ViewSet touched_ids_;
  ViewSet touched_paths_;
};

}  // namespace tervox::two_way
