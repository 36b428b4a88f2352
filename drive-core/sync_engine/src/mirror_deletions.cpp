/*
 * Moves files deleted on this device to the server's trash, each only once its request is
 * approved. run_mirror_deletions matches the locally deleted paths with a server listing, asks for
 * approval per file, trashes the approved ones and then lists the server again to confirm. The
 * requests live in the two-way database under server paths, while the store keeps deleted files
 * under paths relative to the job's root, so the code converts between them.
 * forget_moot_deletion_requests clears outdated requests without needing a server listing.
 */
#include "tervox/sync_engine/mirror_deletions.h"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "tervox/foundation/expected.h"
#include "tervox/foundation/optional_text.h"
#include "tervox/foundation/unicode.h"
#include "tervox/remote_paths/remote_paths.h"
#include "tervox/runtime/phase_progress.h"
#include "tervox/store/scans.h"
#include "tervox/sync_engine/first_baseline.h"
#include "tervox/transport/drive_api.h"
#include "tervox/two_way/state_store.h"

namespace tervox::sync_engine {
namespace {

namespace progress = runtime::progress;

// Removes the job's requests whose (server) path `moot` answers true for.
std::expected<void, two_way::TwoWayError> forget_requests(const std::filesystem::path& database,
                                                          std::string_view job_id,
                                                          const std::function<bool(std::string_view)>& moot) {
  auto conn = TERVOX_TRY(two_way::open_private_connection(database));
  TERVOX_TRY(two_way::forget_deletion_requests(conn, job_id, moot));
  return {};
}

// A linear search that returns a pointer into the caller's items, or null. For a repeated path the
// first item wins, so the fingerprint and the later trash call describe the same one.
const transport::ManifestItem* first_item(std::span<const transport::ManifestItem> items, std::string_view path) {
  for (const auto& item : items) {
    if (item.path == path) return &item;
  }
  return nullptr;
}

}  // namespace

// Ties an approval request to one state of the server file. If the size goes from 120 to 121, or
// the id, revision or hash changes, the text differs from the one the earlier request carried.
std::string deletion_fingerprint(const transport::ManifestItem& item) {
  std::string out = item.path;
  out += '|';
  out += std::to_string(item.original_size);
  out += '|';
  append_optional_text(out, item.file_id);
  out += '|';
  append_optional_number(out, item.revision);
  out += '|';
  append_optional_text(out, item.content_hash);
  return out;
}

std::expected<void, SyncEngineError> run_mirror_deletions(const MirrorDeletionInput& in) {
  const store::SyncJob& job = *in.job;
  const auto deleted_list =
      TERVOX_TRY(with_store(*in.app, [&](store::StoreConnection& c) { return store::list_deleted_paths(c, job.id); }));
  const std::set<std::string> deleted(deleted_list.begin(), deleted_list.end());

  // One candidate per server path, however often the listing repeats it.
  const std::vector<std::string> listed =
      remote_paths::outside_partitions_filter(job.remote_root_name, in.partitions, deleted, in.manifest);
  std::vector<std::string> candidates;
  // Holds views into listed, which therefore must stay unchanged until the requests have been
  // filtered below. A listing of a, b, a gives the candidates a, b.
  std::set<std::string_view> seen;
  for (const auto& path : listed) {
    if (seen.insert(path).second) candidates.push_back(path);
  }
  // A request that is no candidate is moot: the server no longer lists its
  // file, or the file came back here.
  TERVOX_TRY(forget_requests(in.database, job.id, [&](std::string_view path) { return !seen.contains(path); }));

  // All answers are gathered before the first file is trashed, so an error while asking leaves the
  // server untouched. A file without approval is skipped and stays on the server.
  std::vector<std::string> approved;
  for (const auto& candidate : candidates) {
    const transport::ManifestItem* item = first_item(in.manifest, candidate);
    if (item == nullptr) return std::unexpected(std::string(kServerFileChangedText));
    const bool ok = TERVOX_TRY(in.approval(candidate, deletion_fingerprint(*item)));
    if (ok) approved.push_back(candidate);
  }
  // Open requests alone are a success, and without a deletion there is nothing to confirm by a
  // second listing.
  if (approved.empty()) return {};

  runtime::report_phase_progress(*in.app, progress::Deleting{job.remote_root_name, approved.size()});
  for (const auto& candidate : approved) {
    const transport::ManifestItem* item = first_item(in.manifest, candidate);
    // The trash call needs both the id and the revision. An error here or below ends the loop,
    // though files handled before it are already in the trash.
    if (item == nullptr || !item->file_id) return std::unexpected(std::string(kNoServerFileIdText));
    if (!item->revision) return std::unexpected(std::string(kNoServerRevisionText));
    if (auto sent = transport::tombstone_file(*in.client, in.remote_root_id, *item->file_id, *item->revision); !sent) {
      return std::unexpected(
          fmt::format("Не удалось переместить «{}» в корзину: {}", bidi_isolated_path(candidate), sent.error().text()));
    }
    // The service took the file to its trash: the node stops naming it, so a
    // file saved at the path later goes up as a new one, not as a new
    // version of a file the service no longer holds.
    if (const auto rel = relative_remote_path(job.remote_root_name, candidate)) {
      TERVOX_TRY(with_store(*in.app, [&](store::StoreConnection& c) {
        return store::forget_trashed_server_file(c, job.id, *rel, *item->file_id);
      }));
    }
  }

  // Fetched anew, because in.manifest dates from before the deletions. A single approved path
  // still listed fails the run.
  auto listing =
      transport::fetch_manifest(*in.client, job.encryption == store::EncryptionMode::Encrypted, job.remote_root_name);
  if (!listing) {
    return std::unexpected(fmt::format("Не удалось проверить сервер после удаления: {}", listing.error().text()));
  }
  const std::size_t still_listed =
      remote_paths::under_root_filter(job.remote_root_name, approved, listing->items).size();
  if (still_listed > 0) {
    return std::unexpected(
        fmt::format("Сервер не подтвердил удаление {} файлов; задание не помечено готовым", still_listed));
  }
  // Carried out: the approvals are used up.
  const std::set<std::string_view> done(approved.begin(), approved.end());
  // Reached only after the server confirmed the deletions, so a run that fails earlier keeps its
  // approvals.
  TERVOX_TRY(forget_requests(in.database, job.id, [&](std::string_view path) { return done.contains(path); }));
  return {};
}

std::expected<void, SyncEngineError> forget_moot_deletion_requests(const runtime::AppHandle& app,
                                                                   const std::filesystem::path& database,
                                                                   const store::SyncJob& job) {
  // Stays empty for modes other than Mirror, so the filter below then drops all of the job's
  // requests.
  std::set<std::string, std::less<>> deleted;
  if (job.mode == store::SyncMode::Mirror) {
    for (auto& path :
         TERVOX_TRY(with_store(app, [&](store::StoreConnection& c) { return store::list_deleted_paths(c, job.id); }))) {
      deleted.insert(std::move(path));
    }
  }
  // A request survives only if its path lies under the job's root and its relative form is still
  // marked deleted. If that file, say a.txt, has come back to the folder, the request goes.
  TERVOX_TRY(forget_requests(database, job.id, [&](std::string_view path) {
    const auto rel = relative_remote_path(job.remote_root_name, path);
    return !rel || !deleted.contains(*rel);
  }));
  return {};
}

}  // namespace tervox::sync_engine
