#include "one_way_names.h"

#include <algorithm>
#include <map>
#include <span>

#include "tervox/foundation/expected.h"
#include "tervox/foundation/unicode.h"
#include "tervox/two_way/blocked_paths.h"

namespace tervox::sync_engine::internal {

WalkNameGate::WalkNameGate(const std::filesystem::path& root, const std::vector<std::string>& recorded)
    : checker_(root) {
  for (const std::string& path : recorded) spellings_[fold_case(path)].push_back(path);
}

bool WalkNameGate::admits(std::string_view path) {
  auto look = checker_.look_at_text(path);
  if (!look || look->obstacle != two_way::PathObstacle::None) return false;
  std::vector<std::string>& spellings = spellings_[fold_case(path)];
  if (spellings.empty()) {
    spellings.emplace_back(path);
    return true;
  }
  return std::ranges::find(spellings, path) != spellings.end();
}

std::expected<LeftOut, two_way::TwoWayError> leave_out(const std::filesystem::path& root,
                                                       const scanner::ScanResult& scan,
                                                       const std::vector<std::string>& recorded) {
  std::map<std::string, std::string> local;
  for (const scanner::ScanEntry& e : scan.entries) local.emplace_hint(local.end(), e.relative_path, std::string());
  // The recorded files stand for the spellings both sides agreed on; a path
  // serves as its own file id.
  std::map<std::string, two_way::SyncEntry> agreed;
  for (const std::string& path : recorded) agreed.emplace(path, two_way::SyncEntry{path, 0, path, 0, std::nullopt});
  // Names that are not UTF-8 are shown by the scan's own count, as before.
  const two_way::Blocked blocked =
      TERVOX_TRY(two_way::find_blocked(root, std::span<const std::string>(), local, {}, agreed));
  LeftOut out;
  for (const two_way::BlockedFile& file : blocked.files) {
    if (agreed.contains(file.path) || !blocked.local_paths.contains(file.path)) continue;
    out.paths.insert(file.path);
    out.files.push_back(file);
  }
  return out;
}

void remove_left_out(scanner::ScanResult& scan, const LeftOut& left_out) {
  if (left_out.paths.empty()) return;
  const bool with_metadata = scan.metadata.size() == scan.entries.size() && !scan.metadata.empty();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < scan.entries.size(); ++i) {
    if (left_out.paths.contains(scan.entries[i].relative_path)) {
      scan.total_bytes -= scan.entries[i].byte_size;
      continue;
    }
    if (kept != i) {
      scan.entries[kept] = std::move(scan.entries[i]);
      if (with_metadata) scan.metadata[kept] = scan.metadata[i];
    }
    ++kept;
  }
  scan.entries.resize(kept);
  if (with_metadata) scan.metadata.resize(kept);
}

}  // namespace tervox::sync_engine::internal
