#pragma once
// Folders of a sync job, named relative to its local folder, and the page's
// tree of them.
//
// A relative path is '/'-separated below the job folder; the empty text is the
// job folder itself. Every piece is non-empty, not "." or "..", and holds
// neither ':' nor '\'. `resolve_subfolder_path` is the one guarded way from
// such a path to a directory: it never passes through a link and never leaves
// the job folder. `folder_children` lists one folder's subdirectories through
// descriptors opened one component at a time without following links, so a
// folder swapped for a link after the check is refused rather than followed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/app_state/app_state.h"
#include "tervox/folder_tree/errors.h"
#include "tervox/json/record.h"
#include "tervox/store/connection.h"

namespace tervox::folder_tree {

inline constexpr std::string_view kInvalidSubfolderPathText = "Invalid subfolder path";
inline constexpr std::string_view kLinkedFolderText = "Linked folders are not supported";
inline constexpr std::string_view kSubfolderUnavailableText = "Subfolder unavailable";
inline constexpr std::string_view kPathOutsideRootText = "Path outside root";
inline constexpr std::string_view kFolderNotFoundText = "Folder not found";
inline constexpr std::string_view kLocalIndexBusyText = "Local index is busy";

// How long the tree's private connection waits for a locked database.
inline constexpr int kFolderTreeBusyTimeoutMs = 5000;

struct FolderChild {
  std::string name;           // the directory's own name, as UTF-8 (U+FFFD for bad bytes)
  std::string relative_path;  // from the job folder
  std::optional<std::uint64_t> bytes;  // the recorded size, none when never measured
  std::optional<std::string> child_job_id;  // the subfolder job bound to this folder
  std::optional<std::string> mode;          // that job's mode text, as stored

  bool operator==(const FolderChild&) const = default;
};
constexpr auto describe_record(json::Tag<FolderChild>) {
  return json::record<FolderChild>(
      "FolderChild", json::field<&FolderChild::name>("name"),
      json::field<&FolderChild::relative_path>("relative_path"), json::field<&FolderChild::bytes>("bytes"),
      json::field<&FolderChild::child_job_id>("child_job_id"), json::field<&FolderChild::mode>("mode"));
}

struct PartitionChild {
  std::string job_id;
  std::string mode;
  bool operator==(const PartitionChild&) const = default;
};

// The directory `relative` names below `root` (the canonical root followed by
// the pieces as given). Refused: a bad piece ("Invalid subfolder path", once
// the pieces before it passed the file checks), a link ("Linked folders are
// not supported"), anything but a directory ("Subfolder unavailable"), a
// result outside the root ("Path outside root"); a file-system failure is
// the system's IoError (its text is os_error_text).
[[nodiscard]] std::expected<std::filesystem::path, FolderTreeError> resolve_subfolder_path(
    const std::filesystem::path& root, std::string_view relative);

// The subfolder job bound to `relative_path` of the parent. On this platform a
// partition is the exact folder its child walks, so the path compares exactly.
[[nodiscard]] std::expected<std::optional<PartitionChild>, store::StoreError> find_partition_child(
    store::StoreConnection& conn, std::string_view parent_job_id, std::string_view relative_path);

// The size recorded for `path` of the job (exact match; "" is the job's root).
[[nodiscard]] std::expected<std::optional<std::uint64_t>, store::StoreError> find_cached_folder_size(
    store::StoreConnection& conn, std::string_view job_id, std::string_view path);

// True when `a` sorts before `b`: both lower-cased by the full Unicode rules,
// then compared byte by byte (a prefix sorts first).
bool cmp_name_case_insensitive(std::string_view a, std::string_view b);

// The immediate subdirectories of `relative_path` in the job `job_id`, links
// left out, sorted stably by cmp_name_case_insensitive. Holds the store lock
// only to load the job and resolve the folder; the listing's queries use a
// private connection to the state's database.
[[nodiscard]] std::expected<std::vector<FolderChild>, FolderTreeError> folder_children(app_state::AppState& app,
                                                                                       std::string_view job_id,
                                                                                       std::string_view relative_path);

}  // namespace tervox::folder_tree
