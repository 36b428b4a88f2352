/*
 * Answers whether a path lies at or under a folder by comparing text alone. Each test ends in
 * folded_strictly_under, which compares bytes: the exact tests hand it their texts unchanged, the
 * case-blind ones fold them first. The list tests stop at the first partition that matches.
 */
#include "tervox/subfolders/partition_paths.h"

#include "tervox/foundation/unicode.h"
#include "tervox/profile_settings/path_key.h"

namespace tervox::subfolders {

bool folded_strictly_under(std::string_view folded_path, std::string_view folded_folder) {
  // The size check comes first so that the index below stays in range. For "Docs2/x" and "Docs"
  // the prefix matches, but byte 4 is '2', not '/', so the answer is false.
  return folded_path.size() > folded_folder.size() && folded_path.starts_with(folded_folder) &&
         folded_path[folded_folder.size()] == '/';
}

bool folded_at_or_under(std::string_view folded_path, std::string_view folded_folder) {
  return folded_path == folded_folder || folded_strictly_under(folded_path, folded_folder);
}

bool path_at_or_under(std::string_view path, std::string_view folder) {
  return folded_at_or_under(fold_case(path), fold_case(folder));
}

bool path_strictly_under(std::string_view path, std::string_view folder) {
  return folded_strictly_under(fold_case(path), fold_case(folder));
}

bool partition_strictly_holds(std::string_view path, std::string_view folder) {
  return folded_strictly_under(path, folder);
}

bool partition_holds(std::string_view path, std::string_view folder) { return folded_at_or_under(path, folder); }

bool path_in_partitions(std::span<const std::string> partitions, std::string_view relative_path) {
  for (const auto& partition : partitions) {
    if (partition_holds(relative_path, partition)) return true;
  }
  return false;
}

bool job_path_in_partitions(std::span<const std::string> partitions, std::string_view folded_path) {
  for (const auto& partition : partitions) {
    // Only the partition is folded here; a path passed as "Docs" would miss the folded "docs".
    if (folded_at_or_under(folded_path, fold_case(partition))) return true;
  }
  return false;
}

std::string normalize_job_path(std::string_view path) {
  // A key has no '\' and no trailing '/' already; applying those two steps to
  // it again would change nothing.
  return profile_settings::normalize_path_key(path);
}

}  // namespace tervox::subfolders
