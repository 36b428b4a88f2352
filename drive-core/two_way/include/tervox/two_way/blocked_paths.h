#pragma once
// The files a run leaves out, each with its own visible reason, so that one
// file never stops the whole job. The two-way run applies every rule below;
// the one-way roads (mirror, archive), which only send, apply the rules of
// local files and of case twins with no server files and their recorded
// files as the agreed spellings:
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
// Threading: on the calling run's thread; it looks at the disk without
// changing it.

#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tervox/scanner/scan_types.h"
#include "tervox/two_way/conflicts.h"
#include "tervox/two_way/errors.h"
#include "tervox/two_way/records.h"

namespace tervox::two_way {

struct Blocked {
  std::vector<BlockedFile> files;                   // by path, for the pending list
  std::set<std::string> local_paths;                // neither uploaded nor taken as a move's target
  std::set<std::string> remote_ids;                 // neither downloaded nor followed
  std::map<std::string, std::string> case_renames;  // baseline file id -> the local path it was renamed to
};

// `local`: the local snapshot (path -> hash) of `scan`; `remote`: the server
// items outside the partitions; `baseline`: by file id. A link on the way to
// a server path, or a component that cannot be looked at, fails the run as
// before.
[[nodiscard]] std::expected<Blocked, TwoWayError> find_blocked(const std::filesystem::path& root,
                                                               const scanner::ScanResult& scan,
                                                               const std::map<std::string, std::string>& local,
                                                               const std::vector<SyncEntry>& remote,
                                                               const std::map<std::string, SyncEntry>& baseline);
// The same with the names the scan skipped (not UTF-8, shown) given alone.
[[nodiscard]] std::expected<Blocked, TwoWayError> find_blocked(const std::filesystem::path& root,
                                                               std::span<const std::string> not_utf8,
                                                               const std::map<std::string, std::string>& local,
                                                               const std::vector<SyncEntry>& remote,
                                                               const std::map<std::string, SyncEntry>& baseline);

}  // namespace tervox::two_way
