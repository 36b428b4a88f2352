/*
 * Decides which files a sync run must leave out and what the user is told about each. Every local
 * and remote path is first checked for an obstacle; those that pass go to a sorter that groups
 * paths equal but for case and blocks the spellings with no claim to the name. The sorter writes
 * into the same result and the same map of reasons as the obstacle checks, and may run only when
 * both sides have been added. The reasons are keyed by path, so the first one found for a path
 * stands.
 */
#include "tervox/two_way/blocked_paths.h"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "tervox/foundation/expected.h"
#include "tervox/foundation/unicode.h"
#include "tervox/two_way/local_files.h"

namespace tervox::two_way {
namespace {

// Which reason each obstacle gets is part of the stored key: the reason's
// text is hashed into the row's stored fingerprint (see conflicts.h), so an
// obstacle never changes its reason.
std::optional<BlockedFile> blocked_by(const PathLook& look, std::string_view path) {
  // Passed on as a function of the quoting and not as a finished string, because the same reason
  // can be worded with the names as they are or isolated.
  const auto text = [&](NameQuoting quoting) -> std::string {
    switch (look.obstacle) {
      case PathObstacle::None:
        break;
      case PathObstacle::InvalidName:
        return invalid_name_text(path, quoting);
      case PathObstacle::TooLong:
        return too_long_text(path, quoting);
      case PathObstacle::FolderInTheWay:
        return folder_in_the_way_text(path, quoting);
      case PathObstacle::FileInTheWay:
        return file_in_the_way_text(path, look.blocker, quoting);
      case PathObstacle::SpecialFile:
        return special_file_in_the_way_text(path, quoting);
    }
    return {};
  };
  if (look.obstacle == PathObstacle::None) return std::nullopt;
  return blocked_file(std::string(path), text);
}

// One spelling of a name and where it occurs.
struct Spelling {
  bool local = false;
  // Several server files can share one exact spelling. The pointers lead into the caller's remote
  // list, which must not change while the sorter is in use.
  std::vector<const SyncEntry*> remote;
  bool legit = false;  // a spelling both sides agreed on, or a baseline file's new name
};

// The spellings met under one folded name, by spelling (byte order).
using Group = std::map<std::string_view, Spelling>;

// Add every unobstructed path of both sides, then call sort_out once. The maps hold views of the
// caller's strings, so the baseline, local and remote collections must outlive the sorter
// unchanged.
class TwinSorter {
 public:
  TwinSorter(const std::map<std::string, SyncEntry>& baseline, Blocked& out,
             std::map<std::string, BlockedFile>& reasons)
      : baseline_(baseline), out_(out), reasons_(reasons) {
    // Should two baseline entries share a path, the one with the lower id in map order is kept, as
    // emplace does not overwrite.
    for (const auto& [id, entry] : baseline) baseline_ids_by_path_.emplace(entry.path, id);
  }

  void add_local(std::string_view path) { occurrence(path).local = true; }
  void add_remote(const SyncEntry& r) { occurrence(r.path).remote.push_back(&r); }

  void sort_out() {
    for (auto& [folded, group] : groups_) {
      // A single spelling is no collision, even when both sides have it.
      if (group.size() > 1) sort_out(group);
    }
  }

 private:
  // The whole path is folded, folders included: "Docs/A.txt" and "docs/a.txt" land in one group as
  // two spellings.
  Spelling& occurrence(std::string_view path) { return groups_[fold_case(path)][path]; }

  bool agreed_path(std::string_view path) const { return baseline_ids_by_path_.contains(path); }

  // The order of steps matters: claims are marked first, the rename search reads those marks and
  // may add one, and only then is it known whether anybody has a claim. Every spelling with a
  // claim stays, even if there are several; the rest are blocked.
  void sort_out(Group& group) {
    for (auto& [spelling, s] : group) {
      // The second test covers a file renamed on the server: its new path is not in the baseline,
      // but its id is.
      s.legit = agreed_path(spelling) ||
                std::ranges::any_of(s.remote, [&](const SyncEntry* r) { return baseline_.contains(r->file_id); });
    }
    find_case_rename(group);
    bool any_legit = false, any_local = false, any_remote = false;
    for (const auto& [spelling, s] : group) {
      any_legit = any_legit || s.legit;
      any_local = any_local || s.local;
      any_remote = any_remote || !s.remote.empty();
    }
    // With only local "A.txt" and "a.txt", "A.txt" stays because "A" sorts before "a" in byte
    // order. If both sides have spellings and none has a claim, nothing is picked and all are
    // blocked.
    if (!any_legit && any_local != any_remote) group.begin()->second.legit = true;  // one side only: the first stays
    std::string_view kept;
    for (const auto& [spelling, s] : group) {
      if (s.legit) {
        kept = spelling;
        break;
      }
    }
    for (const auto& [spelling, s] : group) {
      if (s.legit) continue;
      // The text names the first spelling that stays. If none does, the first of the group names
      // the second and the others name the first; std::next is valid because the group has at
      // least two spellings.
      const std::string_view twin = !kept.empty()                      ? kept
                                    : spelling == group.begin()->first ? std::next(group.begin())->first
                                                                       : group.begin()->first;
      if (s.local) out_.local_paths.emplace(spelling);
      for (const SyncEntry* r : s.remote) out_.remote_ids.insert(r->file_id);
      reasons_.emplace(std::string(spelling), blocked_file(std::string(spelling), [&](NameQuoting quoting) {
                         return case_twins_text(spelling, twin, quoting);
                       }));
    }
  }

  // A baseline file gone from its local path whose one new local twin is a
  // new spelling of its name: renamed by case.
  void find_case_rename(Group& group) {
    // A spelling in the group that is not local must come from the server. Say the baseline has id
    // 7 as "Photo.jpg", the server still lists that path and the disk now has "photo.jpg": the
    // result is the rename 7 to "photo.jpg".
    const std::string* gone = nullptr;
    int gone_count = 0;
    Spelling* renamed = nullptr;
    int new_count = 0;
    for (auto& [spelling, s] : group) {
      if (const auto id = baseline_ids_by_path_.find(spelling); id != baseline_ids_by_path_.end() && !s.local) {
        gone = &id->second;
        ++gone_count;
      }
      // Relies on the claims set by the caller just before: a local spelling that already has one
      // is not a new name.
      if (s.local && !s.legit) {
        renamed = &s;
        ++new_count;
      }
    }
    // With two new spellings for one missing file, or the reverse, the pairing would be a guess,
    // so no rename is recorded.
    if (gone_count != 1 || new_count != 1) return;
    renamed->legit = true;
    // A Spelling does not hold its own text, so the map is walked to find the key that belongs to
    // it.
    for (const auto& [spelling, s] : group) {
      if (&s == renamed) out_.case_renames.emplace(*gone, std::string(spelling));
    }
  }

  const std::map<std::string, SyncEntry>& baseline_;
  Blocked& out_;
  std::map<std::string, BlockedFile>& reasons_;
  // Keys are views of the paths inside the baseline entries; the ids are copies.
  std::unordered_map<std::string_view, std::string> baseline_ids_by_path_;
  std::unordered_map<std::string, Group> groups_;
};

}  // namespace

std::expected<Blocked, TwoWayError> find_blocked(const std::filesystem::path& root, const scanner::ScanResult& scan,
                                                 const std::map<std::string, std::string>& local,
                                                 const std::vector<SyncEntry>& remote,
                                                 const std::map<std::string, SyncEntry>& baseline) {
  return find_blocked(root, scan.skipped, local, remote, baseline);
}

std::expected<Blocked, TwoWayError> find_blocked(const std::filesystem::path& root,
                                                 std::span<const std::string> not_utf8,
                                                 const std::map<std::string, std::string>& local,
                                                 const std::vector<SyncEntry>& remote,
                                                 const std::map<std::string, SyncEntry>& baseline) {
  Blocked out;
  std::map<std::string, BlockedFile> reasons;  // path -> why it is left out
  TwinSorter twins(baseline, out, reasons);
  SyncPathChecker checker(root);
  for (const auto& [path, hash] : local) {
    if (auto reason = blocked_by(TERVOX_TRY(checker.look_at_text(path)), path)) {
      out.local_paths.insert(path);
      reasons.emplace(path, std::move(*reason));
    } else {
      twins.add_local(path);
    }
  }
  // These names are only reported. They join neither the blocked local paths nor the search for
  // twins.
  for (const std::string& shown : not_utf8) {
    reasons.emplace(shown, blocked_file(shown, [&](NameQuoting quoting) { return not_utf8_text(shown, quoting); }));
  }
  for (const SyncEntry& r : remote) {
    // A path the local snapshot holds is a regular file in real folders.
    const PathLook look =
        local.contains(r.path) ? TERVOX_TRY(checker.look_at_text(r.path)) : TERVOX_TRY(checker.look(r.path));
    // An obstructed server file is kept out of the sorter, so it cannot block another spelling. If
    // its path was already blocked on the local side, that first reason stays and the file is
    // listed once.
    if (auto reason = blocked_by(look, r.path)) {
      out.remote_ids.insert(r.file_id);
      reasons.emplace(r.path, std::move(*reason));
    } else {
      twins.add_remote(r);
    }
  }
  // Must come after both loops, since the twin of a local path may exist only on the server.
  twins.sort_out();
  // Walking the map lists the files in byte order of their paths.
  for (auto& [path, file] : reasons) out.files.push_back(std::move(file));
  return out;
}

}  // namespace tervox::two_way
