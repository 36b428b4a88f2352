#pragma once
// The one cut of a service path below a job's remote root, and the three
// selections over a storage manifest built on it, which the sync run uses.
//
// Service paths are '/'-separated and compared exactly (byte for byte, case
// included); backslashes are ordinary characters. A relative path never ends
// with '/'; it begins with '/' only when the service path has a doubled '/'
// right below the root; the empty text is the root itself.
//
// Each selection walks the items once, in manifest order, and keeps that
// order; duplicate items give duplicate results. All functions are pure.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/profile_settings/path_key.h"
#include "tervox/transport/service_records.h"

namespace tervox::remote_paths {

using profile_settings::relative_remote_path;

// The full paths of the items below `root` (not the root itself) whose
// relative path lies in none of `partitions` and is one of `wanted`; nothing
// when `wanted` is empty. The mirror pass gets the server paths of files
// deleted here that the server still holds.
std::vector<std::string> outside_partitions_filter(std::string_view root, std::span<const std::string> partitions,
                                                   const std::set<std::string>& wanted,
                                                   std::span<const transport::ManifestItem> items);

// The relative paths of the items below `root` that one of `requested`
// (full service paths, cut below the same root) names; an entry outside the
// root matches nothing.
std::vector<std::string> under_root_filter(std::string_view root, std::span<const std::string> requested,
                                           std::span<const transport::ManifestItem> items);

struct RemoteFileRef {
  std::string relative_path;
  std::string file_id;
  std::uint64_t revision = 0;
  bool operator==(const RemoteFileRef&) const = default;
};

// The items at or below `root` that carry both a file id and a revision.
std::vector<RemoteFileRef> relative_under_root(std::string_view root, std::span<const transport::ManifestItem> items);

}  // namespace tervox::remote_paths
