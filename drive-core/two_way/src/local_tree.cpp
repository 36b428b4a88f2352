#include "tervox/two_way/local_tree.h"

#include <set>

#include "tervox/foundation/expected.h"
#include "tervox/foundation/unicode.h"
#include "tervox/hash_cache/folder_sizes.h"
#include "tervox/hash_cache/hash_cache.h"
#include "tervox/platform/directory.h"
#include "tervox/scanner/scanner.h"
#include "tervox/store/partitions.h"
#include "tervox/two_way/baseline.h"
#include "tervox/two_way/local_files.h"

namespace tervox::two_way {
namespace {

// The scanner and the fingerprint cache call their stop check unconditionally.
StopCheck or_never(const StopCheck& stop) { return stop ? stop : StopCheck([] { return false; }); }

}  // namespace

std::expected<scanner::ScanResult, TwoWayError> scan_two_way_root(store::StoreConnection& conn,
                                                                  std::string_view job_id,
                                                                  const std::filesystem::path& root,
                                                                  const StopCheck& stop,
                                                                  const TwoWayProgress& progress) {
  auto partitions = store::list_partition_paths(conn, job_id);
  if (!partitions) return std::unexpected(TwoWayError::from_store(partitions.error()));
  auto meta = platform::stat_no_follow(root);
  if (!meta) return std::unexpected(TwoWayError::from_io(meta.error()));
  if (meta->type == platform::EntryType::Symlink) return std::unexpected(TwoWayError::refused(std::string(kRootIsLinkText)));
  TERVOX_TRY(check_no_links(root, root, *partitions, stop));
  // The walk calls its progress unconditionally too.
  const StopCheck walk_stop = or_never(stop);
  const TwoWayProgress walk_progress =
      progress ? progress : TwoWayProgress([](std::uint64_t, std::uint64_t, std::string_view) {});
  auto scan = scanner::scan_root_cancellable(root, *partitions, walk_progress, walk_stop);
  if (!scan) return std::unexpected(TwoWayError::from_io(scan.error()));
  return std::move(*scan);
}

std::expected<std::map<std::string, std::string>, TwoWayError> hash_local_tree(store::StoreConnection& conn,
                                                                               std::string_view job_id,
                                                                               const std::filesystem::path& root,
                                                                               const StopCheck& stop,
                                                                               const TwoWayProgress& progress) {
  const scanner::ScanResult scan = TERVOX_TRY(scan_two_way_root(conn, job_id, root, stop, progress));
  if (auto sizes = hash_cache::rebuild_folder_sizes(conn, job_id, scan); !sizes) {
    return std::unexpected(TwoWayError::from_store(sizes.error()));
  }
  auto tx = conn.begin(store::TransactionKind::Deferred);
  if (!tx) return std::unexpected(TwoWayError::from_store(tx.error()));
  std::map<std::string, std::string> hashes;
  std::set<std::string> folded;
  const std::uint64_t n = scan.entries.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    const scanner::ScanEntry& entry = scan.entries[i];
    if (stop && stop()) {
      return std::unexpected(TwoWayError(TwoWayErrorKind::Stopped, std::string(kSynchronizationStoppedText)));
    }
    if (progress) progress(i, n, entry.relative_path);
    const std::filesystem::path absolute = TERVOX_TRY(validate_sync_path(root, entry.relative_path));
    if (!folded.insert(fold_case(entry.relative_path)).second) {
      return std::unexpected(TwoWayError::refused(std::string(kCaseCollisionText)));
    }
    auto hash = hash_cache::cached_fingerprint(conn, job_id, absolute, or_never(stop));
    if (!hash) return std::unexpected(TwoWayError::from_io(hash.error()));
    hashes.emplace(entry.relative_path, std::move(*hash));
    if (i % kFingerprintBatch == kFingerprintBatch - 1 || entry.byte_size > kLargeFileBytes) {
      if (auto c = tx->commit(); !c) return std::unexpected(TwoWayError::from_store(c.error()));
      auto next = conn.begin(store::TransactionKind::Deferred);
      if (!next) return std::unexpected(TwoWayError::from_store(next.error()));
      tx.emplace(std::move(*next));
    }
  }
  if (auto c = tx->commit(); !c) return std::unexpected(TwoWayError::from_store(c.error()));
  if (progress) progress(n, n, "");
  return hashes;
}

}  // namespace tervox::two_way
