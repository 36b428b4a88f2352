/*
 * Turns a relative path into a real folder below a job's root and lists the subfolders found
 * there, one level per call. Path text is split at slashes and walked piece by piece on disk, so
 * bad names, links and plain files are refused before a folder is opened. The listing then reads
 * the folder through a handle and asks the local index, for each subfolder, whether a child job
 * owns it and which size was last cached. Results are sorted by case-folded name.
 */
#include "tervox/folder_tree/folder_tree.h"

#include <algorithm>
#include <system_error>

#include "tervox/foundation/expected.h"
#include "tervox/foundation/unicode.h"
#include "tervox/platform/directory.h"
#include "tervox/platform/io_error.h"
#include "tervox/store/caches.h"
#include "tervox/store/jobs.h"
#include "tervox/store/partitions.h"
#include "tervox/store/schema.h"

namespace tervox::folder_tree {
namespace {

namespace fs = std::filesystem;

// Follows links and needs the path to exist, so a missing folder already fails here with the
// system's own error text.
std::expected<fs::path, IoError> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path result = fs::canonical(path, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return result;
}

// True when `path` is `root` or lies below it, compared component by component.
bool lies_within(const fs::path& path, const fs::path& root) {
  // The walk stops at the first differing component, and the root must be used up by then. With
  // root /a/job, the path /a/job/x passes, while /a/jobs stops at "job" against "jobs" and fails,
  // which a plain string prefix test would let through.
  auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

// Empty pieces are kept on purpose: "a//b" gives "a", "", "b" and "/a" gives "", "a", so that
// is_bad_piece can refuse them. Empty input gives no pieces at all and thus means the job folder
// itself. The views point into `relative`, which must outlive them.
std::vector<std::string_view> split_pieces(std::string_view relative) {
  std::vector<std::string_view> pieces;
  if (relative.empty()) return pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = relative.find('/', start);
    pieces.push_back(relative.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return pieces;
    start = slash + 1;
  }
}

bool is_bad_piece(std::string_view piece) {
  return piece.empty() || piece == "." || piece == ".." || piece.find(':') != std::string_view::npos ||
         piece.find('\\') != std::string_view::npos;
}

struct Resolved {
  fs::path root;    // the canonical job folder
  fs::path folder;  // `root` followed by the pieces as given
};

std::expected<Resolved, FolderTreeError> resolve_below(const fs::path& root, std::string_view relative) {
  Resolved resolved{TERVOX_TRY(canonical_path(root)), {}};
  resolved.folder = resolved.root;
  // Each piece is checked as text and then on disk before the next one is looked at, so the first
  // problem in path order decides the error: "missing/.." reports the missing folder, not the bad
  // piece.
  for (std::string_view piece : split_pieces(relative)) {
    if (is_bad_piece(piece)) return std::unexpected(std::string(kInvalidSubfolderPathText));
    resolved.folder /= piece;
    std::error_code ec;
    // symlink_status does not follow the last component. With status() a link to a folder would
    // look like a folder and pass the test below.
    fs::file_status status = fs::symlink_status(resolved.folder, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    if (fs::is_symlink(status)) return std::unexpected(std::string(kLinkedFolderText));
    if (!fs::is_directory(status)) return std::unexpected(std::string(kSubfolderUnavailableText));
  }
  // The canonical form serves only this check, which catches a piece that became a link after its
  // turn in the loop. The caller gets the path built from the pieces as given.
  const fs::path canonical_folder = TERVOX_TRY(canonical_path(resolved.folder));
  if (!lies_within(canonical_folder, resolved.root)) return std::unexpected(std::string(kPathOutsideRootText));
  return resolved;
}

// The folder itself, opened from the canonical root one piece at a time with
// no link followed; a piece swapped for a link since it was checked fails.
std::expected<platform::Directory, IoError> open_below(const fs::path& root, std::string_view relative) {
  auto dir = TERVOX_TRY(platform::Directory::open(root));
  for (std::string_view piece : split_pieces(relative)) dir = TERVOX_TRY(dir.open_child(piece));
  return dir;
}

}  // namespace

std::expected<fs::path, FolderTreeError> resolve_subfolder_path(const fs::path& root, std::string_view relative) {
  auto resolved = TERVOX_TRY(resolve_below(root, relative));
  return std::move(resolved.folder);
}

std::expected<std::optional<PartitionChild>, store::StoreError> find_partition_child(store::StoreConnection& conn,
                                                                                     std::string_view parent_job_id,
                                                                                     std::string_view relative_path) {
  auto child = TERVOX_TRY(store::partition_child_at(conn, parent_job_id, relative_path));
  // No partition is an ordinary answer, an empty optional inside a successful result; the error
  // side is left to store failures.
  if (!child) return std::optional<PartitionChild>();
  return PartitionChild{std::move(child->job_id), std::move(child->mode)};
}

std::expected<std::optional<std::uint64_t>, store::StoreError> find_cached_folder_size(store::StoreConnection& conn,
                                                                                       std::string_view job_id,
                                                                                       std::string_view path) {
  return store::cached_folder_bytes(conn, job_id, path);
}

bool cmp_name_case_insensitive(std::string_view a, std::string_view b) { return fold_case(a) < fold_case(b); }

std::expected<std::vector<FolderChild>, FolderTreeError> folder_children(app_state::AppState& app,
                                                                         std::string_view job_id,
                                                                         std::string_view relative_path) {
  fs::path job_folder;
  Resolved resolved;
  {
    // The shared store lock covers only loading the job and checking the path. It ends with this
    // block, so reading a large folder does not keep other users of the store waiting.
    auto store = TERVOX_TRY(app_state::lock_store(app, kLocalIndexBusyText));
    auto job = TERVOX_TRY(store::load_job(*store, job_id));
    if (!job) return std::unexpected(std::string(kFolderNotFoundText));
    job_folder = job->local_path;
    resolved = TERVOX_TRY(resolve_below(job_folder, relative_path));
  }

  // The lookups run on a connection of their own. The busy timeout is set before the table checks,
  // so that it already applies to them, and the checks come before the loop, which queries both
  // tables.
  auto conn = TERVOX_TRY(store::StoreConnection::open(app.database_path().string()));
  TERVOX_TRY(conn.set_busy_timeout_ms(kFolderTreeBusyTimeoutMs));
  TERVOX_TRY(store::ensure_folder_partitions_table(conn));
  TERVOX_TRY(store::ensure_cache_tables_schema(conn));

  auto dir = TERVOX_TRY(open_below(resolved.root, relative_path));
  std::vector<FolderChild> children;
  for (;;) {
    auto item = TERVOX_TRY(dir.next());
    if (!item) break;
    platform::EntryType type = item->type;
    // A directory read may leave the type open, so such an entry is examined by itself. Links
    // report a type other than Directory and drop out on the next line.
    if (type == platform::EntryType::Unknown) type = TERVOX_TRY(dir.stat_child(item->name)).type;
    if (type != platform::EntryType::Directory) continue;

    FolderChild child;
    child.name = utf8_lossy(item->name);
    child.relative_path = relative_path.empty() ? child.name : std::string(relative_path) + "/" + child.name;
    // A child that does not resolve (a name that did not survive the
    // conversion to UTF-8, a folder gone meanwhile) is left out.
    if (!resolve_below(job_folder, child.relative_path)) continue;
    auto partition = TERVOX_TRY(find_partition_child(conn, job_id, child.relative_path));
    if (partition) {
      // A child job keeps the size of its whole folder under its own id and the empty path. A row
      // the parent may still hold for this folder is not consulted.
      child.bytes = TERVOX_TRY(find_cached_folder_size(conn, partition->job_id, ""));
      child.child_job_id = std::move(partition->job_id);
      child.mode = std::move(partition->mode);
    } else {
      // No cached row leaves `bytes` empty, which is different from a cached size of 0.
      child.bytes = TERVOX_TRY(find_cached_folder_size(conn, job_id, child.relative_path));
    }
    children.push_back(std::move(child));
  }
  // The same order as cmp_name_case_insensitive, each name folded once.
  std::vector<std::pair<std::string, FolderChild>> keyed;
  keyed.reserve(children.size());
  // std::move here is only a cast. The child is moved inside emplace_back, after fold_case has
  // read its name, so the key is taken from an intact name.
  for (auto& child : children) keyed.emplace_back(fold_case(child.name), std::move(child));
  // Only the folded key is compared. Names that fold alike, such as "Photos" and "photos", stay in
  // the order the directory gave them.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  children.clear();
  for (auto& [key, child] : keyed) children.push_back(std::move(child));
  return children;
}

}  // namespace tervox::folder_tree
