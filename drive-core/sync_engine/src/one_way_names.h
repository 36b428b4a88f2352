#pragma once
// The names a one-way run (mirror, archive) leaves out, by the rules every
// road of the account shares (tervox/two_way/blocked_paths.h): a name the
// Windows rules refuse or a path too long for the file system, and all but
// one spelling of names equal without regard to case. The job's recorded
// files are the agreed spellings. Each file left out is listed with its
// reason among the job's pending items, the rest syncs, and a rename brings
// it back.
//
// The walk records and sends files while it goes on, before every twin is
// known, so it asks `WalkNameGate` first: the gate lets through the first
// spelling of a name it meets (unless another is recorded already) and holds
// back the others and every name the text rules refuse. The final decision
// (`leave_out`) runs on the whole scan once the walk is done, with what the
// walk recorded among the agreed spellings: among new twins the one the walk
// met first stays (the two-way run, which knows both sides at once, keeps the
// first in byte order instead). A file the gate held back but the decision
// keeps (a rename by case) is recorded with the scan, like any other.
//
// A recorded file is never left out: it was sent before these rules, the
// server holds it, and leaving it out would read as its deletion.
//
// Threading: one gate per walk, used on the walking thread only.
//
// The gate keeps no path text: each recorded or admitted path stands as a
// 64-bit hash of its folded form and one of its exact spelling, so that it
// costs 24 bytes per recorded file (the exact hashes are kept twice, once
// with the folded ones and once alone) however long the folder's paths are.
// Two folded forms with one hash only hold a file back until the final
// decision, which reads the texts; a new path taken for a recorded one needs
// the two to share a 64-bit hash.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tervox/scanner/scan_types.h"
#include "tervox/two_way/conflicts.h"
#include "tervox/two_way/local_files.h"

namespace tervox::sync_engine::internal {

class WalkNameGate {
 public:
  // `recorded`: the job's live file paths before the walk.
  WalkNameGate(const std::filesystem::path& root, const std::vector<std::string>& recorded);

  // Whether the walk may record `path` at once: its text passes the rules,
  // and no other spelling of it is recorded or was let through before.
  bool admits(std::string_view path);

 private:
  struct Spelling {
    std::uint64_t folded;
    std::uint64_t exact;
    auto operator<=>(const Spelling&) const = default;
  };
  static Spelling spelling_of(std::string_view path);

  two_way::SyncPathChecker checker_;
  std::vector<Spelling> recorded_;             // sorted
  std::vector<std::uint64_t> recorded_exact_;  // their exact hashes, sorted
  // Spellings let through whose folded form nothing recorded has: folded -> exact.
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> admitted_;
};

struct LeftOut {
  std::vector<two_way::BlockedFile> files;  // by path
  std::set<std::string> paths;
};

// The files of `scan` to leave out; `recorded`: the job's live file paths
// once the walk is done, in byte order. None when every file of the scan is
// recorded.
[[nodiscard]] std::expected<LeftOut, two_way::TwoWayError> leave_out(const std::filesystem::path& root,
                                                                     const scanner::ScanResult& scan,
                                                                     const std::vector<std::string>& recorded);

// Removes the left-out files from `scan` (its entries and byte total).
void remove_left_out(scanner::ScanResult& scan, const LeftOut& left_out);

}  // namespace tervox::sync_engine::internal
