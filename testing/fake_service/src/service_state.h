#pragma once
// The service's state as the double keeps it: accounts and sessions, and the
// drive state of every account.

#include <tervox/fake_service/drive_state.h>
#include <tervox/fake_service/fake_service.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tervox::fake_service {

struct AccountRecord {
  std::string id;
  std::string email;
  std::string password;
};

struct SessionRecord {
  std::string account_id;
  bool revoked = false;
};

// A tombstone already carried out, kept by its operation id so that a repeat
// of the same request answers the same without deleting again.
struct TombstoneRecord {
  std::string account_id;
  std::string file_id;
  std::string root_id;
  std::uint64_t expected_revision = 0;
  std::string reply;
};

// A baseline verification in progress or finished, per (root id, area).
struct BaselineRun {
  std::string status = "running";
  std::uint64_t files_total = 0;
  std::uint64_t files_completed = 0;
  std::uint64_t bytes_checked = 0;
  int polls = 0;
};

struct State {
  std::map<std::string, AccountRecord> accounts;  // by id
  // By the value of the tervox_session cookie.
  std::map<std::string, SessionRecord> sessions;

  std::vector<DeviceInfo> devices;                    // in registration order
  std::vector<RootInfo> roots;                        // in creation order
  std::vector<FileInfo> files;                        // in creation order
  std::map<std::string, TombstoneRecord> tombstones;  // by operation id
  std::vector<SnapshotInfo> snapshots;
  std::vector<ActivityInfo> activities;
  Capabilities capabilities = Capabilities::Announced;
  std::map<std::string, BaselineScript> baseline_scripts;  // by root id
  std::map<std::pair<std::string, std::string>, BaselineRun> baseline_runs;

  // The account of the request's session cookie, when it is known and valid.
  std::optional<std::string> account_of(const Pairs& cookies) const;

  RootInfo* find_root(std::string_view id);
  FileInfo* find_file(std::string_view id);
  // The root as `account_id` names it: its own root by id, or a root shared
  // with it by "shared-" + id.
  RootInfo* accessible_root(std::string_view account_id, std::string_view named_id);
};

}  // namespace tervox::fake_service
