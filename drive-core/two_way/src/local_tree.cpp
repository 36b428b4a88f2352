#include "tervox/two_way/local_tree.h"

#include <optional>
#include <vector>

#include "tervox/foundation/expected.h"
#include "tervox/foundation/side_by_side.h"
#include "tervox/hash_cache/folder_sizes.h"
#include "tervox/hash_cache/hash_cache.h"
#include "tervox/platform/directory.h"
#include "tervox/scanner/scanner.h"
#include "tervox/store/partitions.h"
#include "tervox/two_way/baseline.h"
#include "tervox/two_way/local_files.h"

namespace tervox::two_way {
namespace {

// The fingerprint cache calls its stop check unconditionally.
StopCheck or_never(const StopCheck& stop) {
  return stop ? stop : StopCheck([] { return false; });
}

// One walk that is both the link check and the scan: progress and the stop
// check at every step, and the first link ends it.
class TwoWayScan final : public scanner::ScanVisitor {
 public:
  TwoWayScan(const TwoWayProgress& progress, const StopCheck& stop) : progress_(progress), stop_(stop) {}

  std::expected<void, IoError> on_file(const scanner::ScanEntry&) override { return {}; }
  std::expected<void, IoError> on_step(std::uint64_t entries, std::uint64_t, std::string_view path) override {
    if (progress_) progress_(entries, 0, path);
    if (stop_ && stop_()) {
      failure_ = TwoWayError(TwoWayErrorKind::Stopped, std::string(kSynchronizationStoppedText));
      return std::unexpected(IoError(IoErrorKind::Interrupted, "stop"));
    }
    return {};
  }
  std::expected<void, IoError> on_link(std::string_view) override {
    failure_ = TwoWayError::refused(std::string(kTreeHasLinksText));
    return std::unexpected(IoError(IoErrorKind::InvalidInput, std::string(kTreeHasLinksText)));
  }

  // What ended the walk, when this visitor ended it.
  std::optional<TwoWayError> failure_;

 private:
  const TwoWayProgress& progress_;
  const StopCheck& stop_;
};

// The loaded hashes of the files whose stamps are the loaded ones, looked
// up before the pass by a few threads side by side: in a folder that did not
// change every file is answered so. The stamps come from the walk's own
// metadata when it kept them, else each is read now. A file left out here
// (an empty path, no row, another stamp, an error, a thread that could not
// be started) goes through the cache during the pass as always.
std::vector<std::optional<std::string>> known_hashes(const std::vector<std::string>& files,
                                                     const scanner::ScanResult& scan,
                                                     const hash_cache::ScopeFingerprints& cache) {
  std::vector<std::optional<std::string>> known(files.size());
  const bool kept = scan.metadata.size() == files.size();
  side_by_side(files.size(), threads_for(4), [&](std::size_t i) {
    if (files[i].empty()) return;
    auto stamp = kept ? hash_cache::stamp_of(scan.metadata[i]) : hash_cache::file_stamp(files[i]);
    if (stamp) known[i] = cache.hash_for(files[i], *stamp);
  });
  return known;
}

}  // namespace

std::expected<scanner::ScanResult, TwoWayError> scan_two_way_root(store::StoreConnection& conn, std::string_view job_id,
                                                                  const std::filesystem::path& root,
                                                                  const StopCheck& stop,
                                                                  const TwoWayProgress& progress) {
  auto partitions = store::list_partition_paths(conn, job_id);
  if (!partitions) return std::unexpected(TwoWayError::from_store(partitions.error()));
  auto meta = platform::stat_no_follow(root);
  if (!meta) return std::unexpected(TwoWayError::from_io(meta.error()));
  if (meta->type == platform::EntryType::Symlink)
    return std::unexpected(TwoWayError::refused(std::string(kRootIsLinkText)));
  TwoWayScan visitor(progress, stop);
  auto scan = scanner::scan_root_cancellable(root, *partitions, visitor, scanner::ScanDetail::Full);
  if (visitor.failure_) return std::unexpected(std::move(*visitor.failure_));
  if (!scan) return std::unexpected(TwoWayError::from_io(scan.error()));
  return std::move(*scan);
}

std::expected<std::map<std::string, std::string>, TwoWayError> hash_scanned_tree(
    store::StoreConnection& conn, std::string_view job_id, const std::filesystem::path& root,
    const scanner::ScanResult& scan, const StopCheck& stop, const TwoWayProgress& progress,
    const hash_cache::ScopeFingerprints* cache) {
  if (auto sizes = hash_cache::rebuild_folder_sizes(conn, job_id, scan); !sizes) {
    return std::unexpected(TwoWayError::from_store(sizes.error()));
  }
  std::map<std::string, std::string> hashes;
  std::optional<hash_cache::ScopeFingerprints> read_here;
  if (cache == nullptr) {
    auto loaded = hash_cache::ScopeFingerprints::load(conn, job_id);
    if (!loaded) return std::unexpected(TwoWayError::from_store(loaded.error()));
    cache = &read_here.emplace(std::move(*loaded));
  }
  const StopCheck fingerprint_stop = or_never(stop);
  const std::uint64_t n = scan.entries.size();
  // The absolute paths as text.
  std::vector<std::string> files(n);
  SyncPathChecker paths(root);
  for (std::uint64_t i = 0; i < n; ++i) files[i] = TERVOX_TRY(paths.walked(scan.entries[i].relative_path));
  auto known = known_hashes(files, scan, *cache);
  // Rows of the open batch. They are written in a transaction of their own
  // when the batch ends: the stop check waits while the queue is paused, and
  // a write transaction open meanwhile would lock out every command.
  std::vector<hash_cache::CacheRow> batch;
  const auto write_batch = [&]() -> std::expected<void, TwoWayError> {
    if (auto written = hash_cache::store_cache_rows(conn, job_id, batch); !written) {
      return std::unexpected(TwoWayError::from_store(written.error()));
    }
    batch.clear();
    return {};
  };
  for (std::uint64_t i = 0; i < n; ++i) {
    const scanner::ScanEntry& entry = scan.entries[i];
    if (stop && stop()) {
      return std::unexpected(TwoWayError(TwoWayErrorKind::Stopped, std::string(kSynchronizationStoppedText)));
    }
    if (progress) progress(i, n, entry.relative_path);
    std::string hash;
    if (known[i]) {
      hash = std::move(*known[i]);
    } else {
      auto measured = cache->measure(conn, files[i], fingerprint_stop);
      if (!measured) return std::unexpected(TwoWayError::from_io(measured.error()));
      hash = std::move(measured->hash);
      if (measured->row) batch.push_back(std::move(*measured->row));
    }
    hashes.emplace_hint(hashes.end(), entry.relative_path, std::move(hash));
    if (i % kFingerprintBatch == kFingerprintBatch - 1 || entry.byte_size > kLargeFileBytes) TERVOX_TRY(write_batch());
  }
  TERVOX_TRY(write_batch());
  if (progress) progress(n, n, "");
  return hashes;
}

}  // namespace tervox::two_way
