#pragma once
// The decisions of a two-way run: what its three passes do with each entry
// (the baseline pass with its moves, swaps and deletions, the new remote and
// the new local entries) and the deletion guard's questions. The pipeline
// that builds the three views and calls the passes in order is in
// two_way_run.cpp; see the module's header for the phases and the commit
// rule.
//
// Threading: a Run belongs to the run's thread, except that the new local
// pass uploads on threads of its own (see `new_local_paths`).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "blocked_paths.h"
#include "tervox/foundation/expected.h"
#include "tervox/foundation/stop_check.h"
#include "tervox/foundation/text_hash.h"
#include "tervox/platform/file_metadata.h"
#include "tervox/scanner/scan_types.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"
#include "tervox/tervox_file/container.h"
#include "tervox/two_way/baseline.h"
#include "tervox/two_way/client.h"
#include "tervox/two_way/conflicts.h"
#include "tervox/two_way/local_files.h"
#include "tervox/two_way/recorded_baseline.h"
#include "tervox/two_way_run/two_way_run.h"

namespace tervox::two_way_run::internal {

// Relative path -> SHA-256, in byte order of the paths.
using LocalFingerprints = std::map<std::string, std::string>;

// The deletion guard's test: this many files missing locally stop a run.
inline bool is_mass_deletion(std::uint64_t missing, std::size_t baseline_size) {
  return missing >= kMassDeletionMinFiles && 4 * missing >= baseline_size;
}

// The local snapshot by path, for lookups in no particular order, with each
// file as the scan saw it. It points into the snapshot and the scan, which
// must outlive it unchanged (a moved map keeps its elements in place).
class LocalIndex {
 public:
  struct File {
    const std::string* hash;
    const scanner::ScanEntry* scan;          // null for a path the scan does not hold
    const platform::FileMetadata* metadata;  // the walk's, when it kept them
  };

  LocalIndex(const LocalFingerprints& local, const scanner::ScanResult& scan) {
    files_.reserve(local.size());
    const bool kept = scan.metadata.size() == scan.entries.size();
    std::size_t i = 0;  // both in byte order of the paths
    for (const auto& [path, hash] : local) {
      while (i < scan.entries.size() && scan.entries[i].relative_path < path) ++i;
      const bool scanned = i < scan.entries.size() && scan.entries[i].relative_path == path;
      files_.emplace(path,
                     File{&hash, scanned ? &scan.entries[i] : nullptr, scanned && kept ? &scan.metadata[i] : nullptr});
    }
  }

  const File* find(std::string_view path) const {
    const auto it = files_.find(path);
    return it == files_.end() ? nullptr : &it->second;
  }
  bool contains(std::string_view path) const { return files_.contains(path); }

  // The identity of the local file at `path` (relative), from the walk's
  // metadata where it kept them, else read now. `file`: its entry here,
  // when the caller has it at hand.
  std::expected<std::string, TwoWayRunError> identity(const std::filesystem::path& root, const std::string& path,
                                                   const File* file = nullptr) const {
    if (file == nullptr) file = find(path);
    if (file != nullptr && file->metadata != nullptr) return two_way::identity_of(*file->metadata);
    const std::filesystem::path absolute = TERVOX_TRY(two_way::validate_sync_path(root, path));
    return TERVOX_TRY(two_way::file_identity(absolute));
  }

 private:
  std::unordered_map<std::string_view, File> files_;
};

// The job's partitions and its baseline outside them.
struct StoredSide {
  std::vector<std::string> partitions;
  std::map<std::string, two_way::SyncEntry> baseline;
};

// One run's working state (see the module's header for the phases).
class Run {
 public:
  using SyncEntry = two_way::SyncEntry;

  Run(const std::filesystem::path& database, store::StoreConnection& conn, const store::SyncJob& job,
      two_way::TwoWayClient& client, std::string root_id, std::string area,
      std::optional<tervox_file::MasterKeyView> key, std::filesystem::path state_dir, const two_way::ServerState& state,
      const LocalIndex& local_index, const StoredSide& stored, two_way::RecordedBaseline& recorded,
      const Blocked& blocked);

  const std::map<std::string, SyncEntry>& baseline;
  std::vector<SyncEntry> remote;  // in file-id order, one entry per id
  LocalFingerprints local;
  TwoWaySummary summary;

  // `remote_entry`: the remote map's entry of B's file id, if any.
  std::expected<void, TwoWayRunError> baseline_pass_entry(const SyncEntry& b, const SyncEntry* remote_entry);
  // The deletion guard met `missing` (baseline files gone locally, in file-id
  // order): nothing is transferred until the user has answered. The
  // deletions of server copies the baseline pass would ask about are recorded
  // as questions; answered ones no longer hold the run. While the unanswered
  // ones are still a mass deletion, the approved ones are carried out and the
  // run ends with the guard's text; otherwise the passes go on (and carry the
  // approved ones out).
  std::expected<void, TwoWayRunError> hold_mass_deletion(const std::vector<const SyncEntry*>& missing);
  // Removes the deletion requests this run no longer sees: with `whole`
  // (every entry was decided) each one it did not ask about, else only those
  // at the paths it decided.
  std::expected<void, TwoWayRunError> forget_moot_requests(bool whole);
  std::expected<void, TwoWayRunError> new_remote_entry(const SyncEntry& r);
  // The new local pass over `paths`, in their order: each goes up as a new
  // file, up to kNewFileUploads at once, with the stop check before each
  // upload starts. The uploads are taken in order: the first failure is the
  // result, after those already under way have ended (and been counted), and
  // no upload starts after a failure or a stop.
  std::expected<void, TwoWayRunError> new_local_paths(const std::vector<const std::string*>& paths, const StopCheck& stop);
  // The local copies this run kept aside that no pass took up (made after
  // the local snapshot, they are in none) go up now, so that a run that ends
  // settled has them on the server.
  std::expected<void, TwoWayRunError> upload_kept_copies();
  bool handled(std::string_view path) const { return handled_.contains(path); }

  void mark_handled(std::string_view path) { handled_.insert(path); }

  // Marks rows of `file_id` and `path` as written by this run.
  void touch(std::string_view file_id, std::string_view path) { recorded_.touch(file_id, path); }

  // Writes the gathered baseline rewrites in one transaction. When one of
  // them fails, those before it are kept and its failure is the answer.
  std::expected<void, TwoWayRunError> flush();

 private:
  std::optional<std::string> local_hash(const std::string& path) const;

  std::filesystem::path download_file(const SyncEntry& r) const;

  // R with the verified hash of its downloaded content.
  std::expected<std::pair<SyncEntry, std::filesystem::path>, TwoWayRunError> download(const SyncEntry& r);

  // A download the decision did not use: for an encrypted job it is a
  // plaintext copy, so it does not stay behind.
  static void discard(const std::filesystem::path& file);

  std::expected<std::uint64_t, TwoWayRunError> send_move(const SyncEntry& r, std::string_view destination,
                                                      std::string_view key, std::string_view missing_text);

  // A local copy kept aside (the copy's relative path, or the failure to
  // make it), noted for `upload_kept_copies`.
  std::expected<void, TwoWayRunError> keep_copy(std::expected<std::string, two_way::TwoWayError> kept);

  std::expected<void, TwoWayRunError> send_tombstone(const SyncEntry& r, const std::string& operation_id);

  // The conflict of a settled path goes, with its server copy.
  std::expected<void, TwoWayRunError> clean_up(std::string_view path);
  // True when writing `entry` again would change no row. A file whose
  // identity cannot be read now goes the full way, which reports why.
  // `stored`: the baseline entry of the entry's file id, and `file` the
  // local file at its path, when the caller has them at hand.
  bool already_recorded(const SyncEntry& entry, const SyncEntry* stored, const LocalIndex::File* file) const;

  // Baseline writes join the gathered group.
  std::expected<void, TwoWayRunError> record(const SyncEntry& entry, const SyncEntry* stored = nullptr,
                                          const LocalIndex::File* file = nullptr);
  std::expected<void, TwoWayRunError> forget(std::string_view file_id);
  std::expected<void, TwoWayRunError> group_written();

  std::expected<std::optional<std::string>, TwoWayRunError> conflict(std::string_view path,
                                                                  const std::optional<std::string>& local_side,
                                                                  const std::optional<SyncEntry>& r);

  // Uploads `path` against `expected`; a new file id retires B's entry.
  std::expected<void, TwoWayRunError> upload(const std::string& path, const std::optional<SyncEntry>& expected,
                                          const std::optional<std::string>& replaced_file_id);

  std::expected<two_way::DeletionAnswer, TwoWayRunError> ask_deletion(std::string_view path, std::string_view key,
                                                                   std::string_view reason, std::string* fingerprint);

  // B deleted locally with its deletion approved: R goes to the server's
  // trash and the request is done.
  std::expected<void, TwoWayRunError> trash_server_copy(const SyncEntry& b, const SyncEntry& r,
                                                     const std::string& fingerprint);

  const SyncEntry* remote_entry(std::string_view file_id) const;

  std::expected<void, TwoWayRunError> apply_in_place(const std::string& path, const std::optional<std::string>& expected,
                                                  const SyncEntry& r2, const std::filesystem::path& file);

  std::expected<void, TwoWayRunError> apply_move(const SyncEntry& old_entry, const std::optional<std::string>& expected,
                                              const SyncEntry& r2, const std::filesystem::path& file);

  // The only local file, not known to the baseline, that is B moved: by its
  // recorded identity (one without a birth time only with B's content too),
  // else by B's hash; without either, a new spelling of B's name that
  // differs only in case. None for no match or several.
  std::expected<std::optional<std::string>, TwoWayRunError> local_move_candidate(const SyncEntry& b);

  std::expected<void, TwoWayRunError> carry_out_local_move(const SyncEntry& b, const std::optional<SyncEntry>& r,
                                                        const std::string& c, bool remote_changed);

  // The phases of `baseline_pass_entry` for B, with `l` its local content
  // and `r` its server entry. The first three answer whether they settled B:
  // without a decision (left out, unchanged, swapped), without a server
  // copy (uploaded again under another id, or gone from both sides), and by
  // what both sides hold (the same move or content on both, a local move).
  std::expected<bool, TwoWayRunError> settled_at_once(const SyncEntry& b, const SyncEntry* remote_entry);
  std::expected<bool, TwoWayRunError> settled_without_server_copy(const SyncEntry& b, const std::optional<std::string>& l);
  std::expected<bool, TwoWayRunError> settled_by_what_is_there(const SyncEntry& b, const std::optional<std::string>& l,
                                                            const std::optional<SyncEntry>& r, bool remote_changed);
  // Which side wins: the changed one, else the user's answer to the
  // conflict (none while it is open).
  std::expected<std::optional<std::string>, TwoWayRunError> resolution_of(const SyncEntry& b,
                                                                       const std::optional<std::string>& l,
                                                                       const std::optional<SyncEntry>& r,
                                                                       bool remote_changed);
  // Whether an answered deletion is carried out now: a question waiting or
  // refused stays open (a refused one can still be approved).
  bool goes_on(two_way::DeletionAnswer answer) {
    if (answer != two_way::DeletionAnswer::Approved) ++summary.conflicts;
    return answer == two_way::DeletionAnswer::Approved;
  }
  // B deleted here: the server copy goes to the trash once approved.
  std::expected<void, TwoWayRunError> trash_once_approved(const SyncEntry& b, const SyncEntry& r);
  // B deleted on the server: the local file goes once approved.
  std::expected<void, TwoWayRunError> delete_here_once_approved(const SyncEntry& b, const std::optional<std::string>& l);
  // The server's version `r` replaces or moves the local file.
  std::expected<void, TwoWayRunError> take_server_version(const SyncEntry& b, const std::optional<std::string>& l,
                                                       const SyncEntry& r);

  const SyncEntry* baseline_entry_at(std::string_view path);

  // The local version of B wins: the server copy moves back to B's path
  // when the server moved it, and the local content goes up.
  std::expected<void, TwoWayRunError> keep_local_version(const SyncEntry& b, const std::optional<SyncEntry>& r);
  // B's server move `r` onto a path that holds a local file; `l` B's local
  // content, already kept as a copy for "both".
  std::expected<void, TwoWayRunError> move_onto_taken_path(const SyncEntry& b, const std::optional<std::string>& l,
                                                        const SyncEntry& r);
  // B and X swapped names on the server (r is B at X's path, rx X at B's),
  // both unchanged here but B's answered content `l`: each path takes the
  // other's server content, in one journaled step.
  std::expected<void, TwoWayRunError> swap_names(const SyncEntry& b, const std::optional<std::string>& l,
                                              const SyncEntry& r, const SyncEntry& x, const SyncEntry& rx);

  // One upload of a new file on a thread beside the run's, through `conn`
  // (that thread's own connection, or its failure to open).
  std::expected<SyncEntry, TwoWayRunError> upload_new_file_apart(
      std::expected<store::StoreConnection, store::StoreError>& conn, const std::string& path,
      std::mutex& record_lock) const;

  std::filesystem::path database_;
  store::StoreConnection& conn_;
  const store::SyncJob& job_;
  std::filesystem::path root_;
  two_way::TwoWayClient& client_;
  std::string root_id_;
  std::string area_;
  std::optional<tervox_file::MasterKeyView> key_;
  std::filesystem::path state_dir_;
  const two_way::ServerState& state_;
  const LocalIndex& local_index_;         // of `local`
  two_way::RecordedBaseline& recorded_;   // what the store holds of `baseline`
  const Blocked& blocked_;                // files left out of this run
  KeptTextSet handled_;                   // paths decided by this run
  std::vector<std::string> kept_copies_;  // local copies kept aside by this run, in order
  KeptTextSet asked_;                     // paths of the deletion requests it asked about
  // Baseline entries by path, built on first use from the baseline, which no
  // decision changes.
  std::unordered_map<std::string_view, const SyncEntry*> baseline_at_;
  std::set<std::string, std::less<>> swapped_;  // file ids whose swap of names a pass carried out
  // A gathered baseline write: `entry` recorded, or without one the baseline
  // row of `file_id` removed.
  struct GroupedWrite {
    std::optional<SyncEntry> entry;
    std::string file_id;
  };
  std::vector<GroupedWrite> group_;  // in the order the decisions made them
};

}  // namespace tervox::two_way_run::internal
