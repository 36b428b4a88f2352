#include "one_way_names.h"

#include <algorithm>
#include <map>
#include <span>

#include "tervox/foundation/expected.h"
#include "tervox/foundation/unicode.h"
#include "tervox/two_way/blocked_paths.h"

namespace tervox::sync_engine::internal {

namespace {

// FNV-1a, 64 bits: a second hash beside the standard library's, so that the
// folded and the exact form of one path do not share a function.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 14695981039346656037ULL;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace

WalkNameGate::Spelling WalkNameGate::spelling_of(std::string_view path) {
  return {std::hash<std::string_view>{}(fold_case(path)), fnv1a(path)};
}

WalkNameGate::WalkNameGate(const std::filesystem::path& root, const std::vector<std::string>& recorded)
    : checker_(root) {
  recorded_.reserve(recorded.size());
  recorded_exact_.reserve(recorded.size());
  for (const std::string& path : recorded) {
    recorded_.push_back(spelling_of(path));
    recorded_exact_.push_back(recorded_.back().exact);
  }
  std::ranges::sort(recorded_);
  std::ranges::sort(recorded_exact_);
}

bool WalkNameGate::admits(std::string_view path) {
  // A recorded spelling passes at once: the final decision never leaves a
  // recorded file out, so neither its text nor its twins need a look.
  if (std::ranges::binary_search(recorded_exact_, fnv1a(path))) return true;
  auto look = checker_.look_at_text(path);
  if (!look || look->obstacle != two_way::PathObstacle::None) return false;
  const Spelling spelling = spelling_of(path);
  const auto same_fold = std::ranges::equal_range(recorded_, spelling.folded, {}, &Spelling::folded);
  if (!same_fold.empty()) return std::ranges::binary_search(same_fold, spelling);
  std::vector<std::uint64_t>& spellings = admitted_[spelling.folded];
  if (spellings.empty()) {
    spellings.push_back(spelling.exact);
    return true;
  }
  return std::ranges::find(spellings, spelling.exact) != spellings.end();
}

namespace {

// Whether every path of `scan` is among `recorded` (both in byte order): then
// nothing can be left out, and the rules need not be read.
bool all_recorded(const scanner::ScanResult& scan, const std::vector<std::string>& recorded) {
  if (scan.entries.size() > recorded.size() || !std::ranges::is_sorted(recorded)) return false;
  auto r = recorded.begin();
  for (const scanner::ScanEntry& e : scan.entries) {
    r = std::lower_bound(r, recorded.end(), e.relative_path);
    if (r == recorded.end() || *r != e.relative_path) return false;
  }
  return true;
}

}  // namespace

std::expected<LeftOut, two_way::TwoWayError> leave_out(const std::filesystem::path& root,
                                                       const scanner::ScanResult& scan,
                                                       const std::vector<std::string>& recorded) {
  if (all_recorded(scan, recorded)) return LeftOut{};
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
