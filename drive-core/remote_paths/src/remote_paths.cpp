/*
 * Picks entries out of a storage manifest in three ways that share one step: each item's path is
 * cut with `relative_remote_path`, and an item without a result is skipped. The selections differ
 * in the test that follows and in the answer: the full path, the relative path, or a record with
 * id and revision.
 */
#include "tervox/remote_paths/remote_paths.h"

#include "tervox/subfolders/partition_paths.h"

namespace tervox::remote_paths {

std::vector<std::string> outside_partitions_filter(std::string_view root, std::span<const std::string> partitions,
                                                   const std::set<std::string>& wanted,
                                                   std::span<const transport::ManifestItem> items) {
  std::vector<std::string> out;
  if (wanted.empty()) return out;
  for (const auto& item : items) {
    auto rel = relative_remote_path(root, item.path);
    // Without the empty test, a `wanted` set holding "" would select the root itself.
    if (!rel || rel->empty() || subfolders::path_in_partitions(partitions, *rel)) continue;
    if (wanted.contains(*rel)) out.push_back(item.path);
  }
  return out;
}

std::vector<std::string> under_root_filter(std::string_view root, std::span<const std::string> requested,
                                           std::span<const transport::ManifestItem> items) {
  std::set<std::string> requested_rel;
  for (const auto& path : requested) {
    // Cutting requests like items lets "/Docs/a.txt/" match "Docs/a.txt" below "Docs": both become
    // "a.txt".
    if (auto rel = relative_remote_path(root, path)) requested_rel.insert(std::move(*rel));
  }
  std::vector<std::string> out;
  if (requested_rel.empty()) return out;
  for (const auto& item : items) {
    auto rel = relative_remote_path(root, item.path);
    if (rel && requested_rel.contains(*rel)) out.push_back(std::move(*rel));
  }
  return out;
}

std::vector<RemoteFileRef> relative_under_root(std::string_view root, std::span<const transport::ManifestItem> items) {
  std::vector<RemoteFileRef> out;
  for (const auto& item : items) {
    auto rel = relative_remote_path(root, item.path);
    // Tests presence only, so revision 0 passes, and so does the root with its empty path.
    if (!rel || !item.file_id || !item.revision) continue;
    out.push_back({std::move(*rel), *item.file_id, *item.revision});
  }
  return out;
}

}  // namespace tervox::remote_paths
