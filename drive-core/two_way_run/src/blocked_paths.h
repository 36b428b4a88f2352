#pragma once
// The files a two-way run leaves out, each with its own visible reason, so
// that one file never stops the whole job:
//
//   local files      a name not in UTF-8, a name the Windows name rules refuse
//                    (the account is shared with Windows devices), a path
//                    longer than the file system's limit
//   server files     the same name rules and lengths, and a place this computer
//                    cannot take: a folder, a special file at the path, or
//                    something other than a folder where one of its folders
//                    must be
//   case twins       names equal without regard to case on either side: the
//                    spelling both sides agreed on (a baseline path, or the
//                    server path of a baseline file) keeps syncing, the others
//                    are left out; without one, a group met on one side only
//                    keeps its first spelling in byte order, and a group met
//                    on both sides keeps none. Two such names are never both
//                    sent to the service, nor both written here.
//
// One exception: a baseline file missing locally whose only new local twin
// is a new spelling of its name was renamed by case (by copy and delete, as
// editors that save by replace do); that twin is no twin but the file's
// new name (`case_renames`), so one name remains on each side.
//
// Threading: on the two-way run's thread; it looks at the disk without
// changing it.

#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tervox/scanner/scan_types.h"
#include "tervox/two_way/conflicts.h"
#include "tervox/two_way/records.h"

namespace tervox::two_way_run::internal {

struct Blocked {
  std::vector<two_way::BlockedFile> files;          // by path, for the pending list
  std::set<std::string> local_paths;                // neither uploaded nor taken as a move's target
  std::set<std::string> remote_ids;                 // neither downloaded nor followed
  std::map<std::string, std::string> case_renames;  // baseline file id -> the local path it was renamed to
};

// `local`: the local snapshot (path -> hash) of `scan`; `remote`: the server
// items outside the partitions; `baseline`: by file id. A link on the way to
// a server path, or a component that cannot be looked at, fails the run as
// before.
[[nodiscard]] std::expected<Blocked, std::string> find_blocked(
    const std::filesystem::path& root, const scanner::ScanResult& scan, const std::map<std::string, std::string>& local,
    const std::vector<two_way::SyncEntry>& remote, const std::map<std::string, two_way::SyncEntry>& baseline);

}  // namespace tervox::two_way_run::internal
