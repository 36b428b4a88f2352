#include "tervox/two_way_run/two_way_run.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "blocked_paths.h"
#include "state_folder.h"
#include "tervox/foundation/expected.h"
#include "tervox/foundation/text_hash.h"
#include "tervox/foundation/unicode.h"
#include "tervox/hash_cache/hash_cache.h"
#include "tervox/platform/file_lock.h"
#include "tervox/platform/io_error.h"
#include "tervox/retry/retry.h"
#include "tervox/store/partitions.h"
#include "tervox/subfolders/partition_paths.h"
#include "tervox/two_way/baseline.h"
#include "tervox/two_way/client.h"
#include "tervox/two_way/conflicts.h"
#include "tervox/two_way/journal.h"
#include "tervox/two_way/local_files.h"
#include "tervox/two_way/local_tree.h"
#include "tervox/two_way/recorded_baseline.h"
#include "tervox/two_way/state_store.h"
#include "tervox/two_way/upload.h"

namespace tervox::two_way_run {
namespace {

namespace fs = std::filesystem;
using two_way::SyncEntry;
using two_way::TwoWayError;
// Relative path -> SHA-256, in byte order of the paths.
using LocalFingerprints = std::map<std::string, std::string>;

constexpr std::string_view kNoResolveMoveRevisionText = "Нет ревизии решения перемещения";
constexpr std::string_view kNoMoveRevisionText = "Нет ревизии перемещения";
constexpr std::string_view kLocalGoneReason =
    "Файл отсутствует на этом ПК. Разрешить перемещение серверной копии в корзину?";
constexpr std::string_view kServerGoneReason =
    "Сервер сообщает об удалении. Разрешить удаление файла с этого ПК? До подтверждения файл сохранён.";
constexpr std::string_view kDownloadPrefix = "download-";
// Rewrites of the baseline that need no transfer (most entries of a run) are
// gathered and written in groups of up to this many, each group in one short
// transaction, so an unchanged folder costs one commit per group rather than
// several per file, and other connections wait at most for one group's
// writes. Anything that transfers, asks the user or applies a local change
// writes the gathered group first. No group is open while the run waits (a
// stop check holds for as long as the queue is paused).
constexpr std::size_t kBaselineWriteGroup = 256;
// The new local pass uploads this many files at once, each on a thread and a
// store connection of its own: a small file's upload waits mostly for the
// disk (its staging copy and the copy's folder are flushed) and for the
// service's answer, which several uploads wait for side by side. Four left a
// first run of 10,000 small files half again as slow as eight on a loaded
// machine.
constexpr std::size_t kNewFileUploads = 8;

std::string store_text(const store::StoreError& e) { return e.text(); }

// The deletion guard's test: this many files missing locally stop a run.
bool is_mass_deletion(std::uint64_t missing, std::size_t baseline_size) {
  return missing >= kMassDeletionMinFiles && 4 * missing >= baseline_size;
}

// The key of a local deletion's request: its fingerprint and the operation id
// of the tombstone that carries it out, both naming the server version R.
std::string local_deletion_key(const SyncEntry& r) { return "delete|" + r.file_id + "|" + std::to_string(r.revision); }
std::string two_way_text(const TwoWayError& e) { return e.text(); }

// A two-way operation's result with its error as the run reports it.
template <class T>
std::expected<T, std::string> as_text(std::expected<T, TwoWayError> result) {
  if (!result) return std::unexpected(result.error().text());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// An optional hash as the keys spell it: None, or Some("<hash>").
std::string debug_form(const std::optional<std::string>& hash) {
  return hash ? "Some(\"" + *hash + "\")" : std::string("None");
}

// A resolution the run can carry out; any other stored text is no decision.
std::optional<std::string> known_resolution(std::optional<std::string> resolution) {
  if (resolution && (*resolution == "local" || *resolution == "remote" || *resolution == "both")) return resolution;
  return std::nullopt;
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
  std::expected<std::string, std::string> identity(const fs::path& root, const std::string& path,
                                                   const File* file = nullptr) const {
    if (file == nullptr) file = find(path);
    if (file != nullptr && file->metadata != nullptr) return two_way::identity_of(*file->metadata);
    const fs::path absolute = TERVOX_TRY_MAP(two_way::validate_sync_path(root, path), two_way_text);
    return TERVOX_TRY_MAP(two_way::file_identity(absolute), two_way_text);
  }

 private:
  std::unordered_map<std::string_view, File> files_;
};

// The job's partitions and its baseline outside them.
struct StoredSide {
  std::vector<std::string> partitions;
  std::map<std::string, SyncEntry> baseline;
};

// One run's working state (see the header for the phases).
class Run {
 public:
  Run(const fs::path& database, store::StoreConnection& conn, const store::SyncJob& job, two_way::TwoWayClient& client,
      std::string root_id, std::string area, std::optional<tervox_file::MasterKeyView> key, fs::path state_dir,
      const two_way::ServerState& state, const LocalIndex& local_index, const StoredSide& stored,
      two_way::RecordedBaseline& recorded, const internal::Blocked& blocked)
      : baseline(stored.baseline),
        database_(database),
        conn_(conn),
        job_(job),
        root_(job.local_path),
        client_(client),
        root_id_(std::move(root_id)),
        area_(std::move(area)),
        key_(key),
        state_dir_(std::move(state_dir)),
        state_(state),
        local_index_(local_index),
        recorded_(recorded),
        blocked_(blocked) {
    // Files left out are decided already: nothing goes up or down for them.
    for (const std::string& path : blocked.local_paths) mark_handled(path);
    for (const SyncEntry& r : state.items) {
      if (blocked.remote_ids.contains(r.file_id)) mark_handled(r.path);
    }
    summary.conflicts = blocked.files.size();
  }

  const std::map<std::string, SyncEntry>& baseline;
  std::vector<SyncEntry> remote;  // in file-id order, one entry per id
  LocalFingerprints local;
  TwoWaySummary summary;

  // `remote_entry`: the remote map's entry of B's file id, if any.
  std::expected<void, std::string> baseline_pass_entry(const SyncEntry& b, const SyncEntry* remote_entry);
  // The deletion guard met `missing` (baseline files gone locally, in file-id
  // order): nothing is transferred until the user has answered. The
  // deletions of server copies the baseline pass would ask about are recorded
  // as questions; answered ones no longer hold the run. While the unanswered
  // ones are still a mass deletion, the approved ones are carried out and the
  // run ends with the guard's text; otherwise the passes go on (and carry the
  // approved ones out).
  std::expected<void, std::string> hold_mass_deletion(const std::vector<const SyncEntry*>& missing);
  // Removes the deletion requests this run no longer sees: with `whole`
  // (every entry was decided) each one it did not ask about, else only those
  // at the paths it decided.
  std::expected<void, std::string> forget_moot_requests(bool whole);
  std::expected<void, std::string> new_remote_entry(const SyncEntry& r);
  // The new local pass over `paths`, in their order: each goes up as a new
  // file, up to kNewFileUploads at once, with the stop check before each
  // upload starts. The uploads are taken in order: the first failure is the
  // result, after those already under way have ended (and been counted), and
  // no upload starts after a failure or a stop.
  std::expected<void, std::string> new_local_paths(const std::vector<const std::string*>& paths, const StopCheck& stop);
  // The local copies this run kept aside that no pass took up (made after
  // the local snapshot, they are in none) go up now, so that a run that ends
  // settled has them on the server.
  std::expected<void, std::string> upload_kept_copies();
  bool handled(std::string_view path) const { return handled_.contains(path); }

  void mark_handled(std::string_view path) { handled_.insert(path); }

  // Marks rows of `file_id` and `path` as written by this run.
  void touch(std::string_view file_id, std::string_view path) { recorded_.touch(file_id, path); }

  // Writes the gathered baseline rewrites in one transaction. When one of
  // them fails, those before it are kept and its failure is the answer.
  std::expected<void, std::string> flush() {
    if (group_.empty()) return {};
    std::vector<GroupedWrite> writes = std::move(group_);
    group_.clear();
    auto tx = TERVOX_TRY_MAP(conn_.begin(store::TransactionKind::Immediate), store_text);
    for (const GroupedWrite& write : writes) {
      auto written = write.entry ? as_text(two_way::record_baseline(conn_, job_.id, *write.entry))
                                 : as_text(two_way::delete_baseline(conn_, job_.id, write.file_id));
      if (!written) {
        // The failure of the write is the one reported; a failed commit of
        // the writes before it only leaves them to the next run, which makes
        // them again.
        (void)tx.commit();
        return written;
      }
    }
    TERVOX_TRY_MAP(tx.commit(), store_text);
    return {};
  }

 private:
  std::optional<std::string> local_hash(const std::string& path) const {
    const LocalIndex::File* file = local_index_.find(path);
    if (file == nullptr) return std::nullopt;
    return *file->hash;
  }

  fs::path download_file(const SyncEntry& r) const {
    return state_dir_ /
           (std::string(kDownloadPrefix) +
            two_way::operation_id_hash(r.file_id + ":" + std::to_string(r.revision) + ":" + debug_form(r.hash)));
  }

  // R with the verified hash of its downloaded content.
  std::expected<std::pair<SyncEntry, fs::path>, std::string> download(const SyncEntry& r) {
    TERVOX_TRY(flush());
    fs::path file = download_file(r);
    auto hash = TERVOX_TRY_MAP(two_way::download_remote_version(client_, root_id_, area_, r, file, key_), two_way_text);
    SyncEntry r2 = r;
    r2.hash = std::move(hash);
    return std::pair{std::move(r2), std::move(file)};
  }

  // A download the decision did not use: for an encrypted job it is a
  // plaintext copy, so it does not stay behind.
  static void discard(const fs::path& file) {
    std::error_code ignored;  // a leftover is swept at the start of the next run
    fs::remove(file, ignored);
  }

  std::expected<std::uint64_t, std::string> send_move(const SyncEntry& r, std::string_view destination,
                                                      std::string_view key, std::string_view missing_text) {
    TERVOX_TRY(flush());
    auto path = TERVOX_TRY_MAP(two_way::move_path(r.file_id), two_way_text);
    nlohmann::ordered_json body;
    body["destination"] = destination;
    body["expected_revision"] = r.revision;
    body["operation_id"] = two_way::operation_id_hash(key);
    body["root_id"] = root_id_;
    auto reply = TERVOX_TRY_MAP(two_way::remote_file_op(client_, path, body), two_way_text);
    if (!reply.is_object() || !reply.contains("revision") || !reply["revision"].is_number_unsigned()) {
      return std::unexpected(std::string(missing_text));
    }
    return reply["revision"].get<std::uint64_t>();
  }

  // A local copy kept aside (the copy's relative path, or the failure to
  // make it), noted for `upload_kept_copies`.
  std::expected<void, std::string> keep_copy(std::expected<std::string, two_way::TwoWayError> kept) {
    kept_copies_.push_back(TERVOX_TRY_MAP(std::move(kept), two_way_text));
    return {};
  }

  std::expected<void, std::string> send_tombstone(const SyncEntry& r, const std::string& operation_id) {
    TERVOX_TRY(flush());
    auto path = TERVOX_TRY_MAP(two_way::tombstone_path(r.file_id), two_way_text);
    nlohmann::ordered_json body;
    body["expected_revision"] = r.revision;
    body["operation_id"] = operation_id;
    body["root_id"] = root_id_;
    TERVOX_TRY_MAP(two_way::remote_file_op(client_, path, body), two_way_text);
    return {};
  }

  // The conflict of a settled path goes, with its server copy.
  std::expected<void, std::string> clean_up(std::string_view path) {
    return as_text(two_way::forget_conflict(conn_, job_.id, path));
  }
  // True when writing `entry` again would change no row. A file whose
  // identity cannot be read now goes the full way, which reports why.
  // `stored`: the baseline entry of the entry's file id, and `file` the
  // local file at its path, when the caller has them at hand.
  bool already_recorded(const SyncEntry& entry, const SyncEntry* stored, const LocalIndex::File* file) const {
    if (file == nullptr) file = local_index_.find(entry.path);
    if (file == nullptr || file->scan == nullptr) return false;
    if (stored == nullptr) {
      const auto it = baseline.find(entry.file_id);
      if (it == baseline.end()) return false;
      stored = &it->second;
    }
    auto identity = local_index_.identity(root_, entry.path, file);
    return identity &&
           recorded_.holds(entry, stored, *identity,
                           two_way::SeenLocalFile{file->scan->byte_size, file->scan->mtime_ns, *file->hash});
  }

  // Baseline writes join the gathered group.
  std::expected<void, std::string> record(const SyncEntry& entry, const SyncEntry* stored = nullptr,
                                          const LocalIndex::File* file = nullptr) {
    if (already_recorded(entry, stored, file)) return {};
    touch(entry.file_id, entry.path);
    group_.push_back(GroupedWrite{entry, entry.file_id});
    return group_written();
  }
  std::expected<void, std::string> forget(std::string_view file_id) {
    touch(file_id, "");
    group_.push_back(GroupedWrite{std::nullopt, std::string(file_id)});
    return group_written();
  }
  std::expected<void, std::string> group_written() {
    if (group_.size() >= kBaselineWriteGroup) return flush();
    return {};
  }

  std::expected<std::optional<std::string>, std::string> conflict(std::string_view path,
                                                                  const std::optional<std::string>& local_side,
                                                                  const std::optional<SyncEntry>& r) {
    TERVOX_TRY(flush());
    auto stored = TERVOX_TRY_MAP(
        two_way::record_conflict(conn_, job_.id, path, local_side, r, client_, root_id_, area_, state_dir_, key_),
        two_way_text);
    return known_resolution(std::move(stored));
  }

  // Uploads `path` against `expected`; a new file id retires B's entry.
  std::expected<void, std::string> upload(const std::string& path, const std::optional<SyncEntry>& expected,
                                          const std::optional<std::string>& replaced_file_id) {
    TERVOX_TRY(flush());
    touch(expected ? std::string_view(expected->file_id) : std::string_view(), path);
    if (replaced_file_id) touch(*replaced_file_id, "");
    const fs::path absolute = TERVOX_TRY_MAP(two_way::validate_sync_path(root_, path), two_way_text);
    auto entry = TERVOX_TRY_MAP(two_way::two_way_upload(conn_, client_, job_.remote_root_name, area_, job_.id, path,
                                                        absolute, expected, state_dir_, key_),
                                two_way_text);
    touch(entry.file_id, entry.path);
    if (replaced_file_id && entry.file_id != *replaced_file_id) TERVOX_TRY(forget(*replaced_file_id));
    ++summary.uploaded;
    return {};
  }

  std::expected<two_way::DeletionAnswer, std::string> ask_deletion(std::string_view path, std::string_view key,
                                                                   std::string_view reason, std::string* fingerprint) {
    TERVOX_TRY(flush());
    asked_.insert(path);
    *fingerprint = two_way::operation_id_hash(key);
    return as_text(two_way::record_deletion_request(conn_, job_.id, path, *fingerprint, reason));
  }

  // B deleted locally with its deletion approved: R goes to the server's
  // trash and the request is done.
  std::expected<void, std::string> trash_server_copy(const SyncEntry& b, const SyncEntry& r,
                                                     const std::string& fingerprint) {
    TERVOX_TRY(send_tombstone(r, fingerprint));
    TERVOX_TRY(forget(b.file_id));
    TERVOX_TRY_MAP(two_way::delete_deletion_request(conn_, job_.id, b.path), two_way_text);
    ++summary.deleted;
    return clean_up(b.path);
  }

  const SyncEntry* remote_entry(std::string_view file_id) const {
    const auto it = std::ranges::lower_bound(remote, file_id, {}, &SyncEntry::file_id);
    return it != remote.end() && it->file_id == file_id ? &*it : nullptr;
  }

  std::expected<void, std::string> apply_in_place(const std::string& path, const std::optional<std::string>& expected,
                                                  const SyncEntry& r2, const fs::path& file) {
    TERVOX_TRY(flush());
    touch(r2.file_id, path);
    touch(r2.file_id, r2.path);
    return as_text(two_way::apply_local_change(conn_, job_.id, root_, path, expected, two_way::StagedChange{file, r2},
                                               state_dir_));
  }

  std::expected<void, std::string> apply_move(const SyncEntry& old_entry, const std::optional<std::string>& expected,
                                              const SyncEntry& r2, const fs::path& file) {
    TERVOX_TRY(flush());
    touch(old_entry.file_id, old_entry.path);
    touch(r2.file_id, r2.path);
    return as_text(two_way::apply_remote_move(conn_, job_.id, root_, old_entry, expected, file, r2, state_dir_));
  }

  // The only local file, not known to the baseline, that is B moved: by its
  // recorded identity (one without a birth time only with B's content too),
  // else by B's hash; without either, a new spelling of B's name that
  // differs only in case. None for no match or several.
  std::expected<std::optional<std::string>, std::string> local_move_candidate(const SyncEntry& b);

  std::expected<void, std::string> carry_out_local_move(const SyncEntry& b, const std::optional<SyncEntry>& r,
                                                        const std::string& c, bool remote_changed);

  // The phases of `baseline_pass_entry` for B, with `l` its local content
  // and `r` its server entry. The first three answer whether they settled B:
  // without a decision (left out, unchanged, swapped), without a server
  // copy (uploaded again under another id, or gone from both sides), and by
  // what both sides hold (the same move or content on both, a local move).
  std::expected<bool, std::string> settled_at_once(const SyncEntry& b, const SyncEntry* remote_entry);
  std::expected<bool, std::string> settled_without_server_copy(const SyncEntry& b, const std::optional<std::string>& l);
  std::expected<bool, std::string> settled_by_what_is_there(const SyncEntry& b, const std::optional<std::string>& l,
                                                            const std::optional<SyncEntry>& r, bool remote_changed);
  // Which side wins: the changed one, else the user's answer to the
  // conflict (none while it is open).
  std::expected<std::optional<std::string>, std::string> resolution_of(const SyncEntry& b,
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
  std::expected<void, std::string> trash_once_approved(const SyncEntry& b, const SyncEntry& r);
  // B deleted on the server: the local file goes once approved.
  std::expected<void, std::string> delete_here_once_approved(const SyncEntry& b, const std::optional<std::string>& l);
  // The server's version `r` replaces or moves the local file.
  std::expected<void, std::string> take_server_version(const SyncEntry& b, const std::optional<std::string>& l,
                                                       const SyncEntry& r);

  const SyncEntry* baseline_entry_at(std::string_view path) {
    if (baseline_at_.empty()) {
      for (const auto& [id, entry] : baseline) baseline_at_.emplace(entry.path, &entry);
    }
    const auto it = baseline_at_.find(path);
    return it == baseline_at_.end() ? nullptr : it->second;
  }

  // The local version of B wins: the server copy moves back to B's path
  // when the server moved it, and the local content goes up.
  std::expected<void, std::string> keep_local_version(const SyncEntry& b, const std::optional<SyncEntry>& r);
  // B's server move `r` onto a path that holds a local file; `l` B's local
  // content, already kept as a copy for "both".
  std::expected<void, std::string> move_onto_taken_path(const SyncEntry& b, const std::optional<std::string>& l,
                                                        const SyncEntry& r);
  // B and X swapped names on the server (r is B at X's path, rx X at B's),
  // both unchanged here but B's answered content `l`: each path takes the
  // other's server content, in one journaled step.
  std::expected<void, std::string> swap_names(const SyncEntry& b, const std::optional<std::string>& l,
                                              const SyncEntry& r, const SyncEntry& x, const SyncEntry& rx);

  // One upload of a new file on a thread beside the run's, through `conn`
  // (that thread's own connection, or its failure to open).
  std::expected<SyncEntry, std::string> upload_new_file_apart(
      std::expected<store::StoreConnection, store::StoreError>& conn, const std::string& path,
      std::mutex& record_lock) const;

  fs::path database_;
  store::StoreConnection& conn_;
  const store::SyncJob& job_;
  fs::path root_;
  two_way::TwoWayClient& client_;
  std::string root_id_;
  std::string area_;
  std::optional<tervox_file::MasterKeyView> key_;
  fs::path state_dir_;
  const two_way::ServerState& state_;
  const LocalIndex& local_index_;         // of `local`
  two_way::RecordedBaseline& recorded_;   // what the store holds of `baseline`
  const internal::Blocked& blocked_;      // files left out of this run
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

std::expected<std::optional<std::string>, std::string> Run::local_move_candidate(const SyncEntry& b) {
  auto recorded = TERVOX_TRY_MAP(two_way::load_local_id(conn_, job_.id, b.file_id), two_way_text);
  const bool weak = recorded && !two_way::identity_has_birth_time(*recorded);
  std::optional<std::string> found;
  int matches = 0;
  for (const auto& [path, hash] : local) {
    if (!recorded && !b.hash) break;                   // nothing to recognise B by
    if (baseline_entry_at(path) != nullptr) continue;  // a path of the baseline is no move target
    bool match = false;
    if (recorded) {
      match = TERVOX_TRY(local_index_.identity(root_, path)) == *recorded && (!weak || hash == b.hash);
    } else {
      match = hash == *b.hash;
    }
    if (match) {
      ++matches;
      found = path;
    }
  }
  if (matches > 1) return std::nullopt;
  if (matches == 0) {
    // Renamed by case only through a new file (saved by replace): the one
    // new spelling of B's name.
    const auto renamed = blocked_.case_renames.find(b.file_id);
    if (renamed == blocked_.case_renames.end()) return std::nullopt;
    return renamed->second;
  }
  return found;
}

std::expected<void, std::string> Run::carry_out_local_move(const SyncEntry& b, const std::optional<SyncEntry>& r,
                                                           const std::string& c, bool remote_changed) {
  mark_handled(c);
  const std::string hc = *local_index_.find(c)->hash;
  const bool server_agrees = r && two_way::same_path_and_hash(c, b, *r);
  std::string resolution = "local";
  if (remote_changed && !server_agrees) {
    auto decided = TERVOX_TRY(conflict(b.path, c + "|" + hc, r));
    if (!decided) {
      ++summary.conflicts;
      return {};
    }
    resolution = *decided;
  }
  if (resolution == "both") TERVOX_TRY(keep_copy(two_way::keep_local_copy(root_, c)));
  if (resolution == "local") {
    std::optional<SyncEntry> expected = r;
    if (r && r->path != c) {
      const std::string key = "move|" + r->file_id + "|" + std::to_string(r->revision) + "|" + c;
      const std::uint64_t revision = TERVOX_TRY(send_move(*r, c, key, kNoMoveRevisionText));
      expected->path = c;
      expected->revision = revision;
      ++summary.moved;
    }
    if (expected && expected->hash == hc) {
      TERVOX_TRY(record(*expected));
    } else {
      TERVOX_TRY(upload(c, expected, b.file_id));
    }
    return clean_up(b.path);
  }
  // "remote", or "both" after the local copy.
  auto [r2, file] = TERVOX_TRY(download(*r));
  if (r->path == c) {
    TERVOX_TRY(apply_in_place(c, hc, r2, file));
  } else {
    SyncEntry moved_from = b;
    moved_from.path = c;
    TERVOX_TRY(apply_move(moved_from, hc, r2, file));
  }
  ++summary.downloaded;
  return clean_up(b.path);
}

std::expected<void, std::string> Run::baseline_pass_entry(const SyncEntry& b, const SyncEntry* remote_entry) {
  if (TERVOX_TRY(settled_at_once(b, remote_entry))) return {};
  std::optional<SyncEntry> r;
  if (remote_entry != nullptr) r = *remote_entry;
  const std::optional<std::string> l = local_hash(b.path);
  if (!r && TERVOX_TRY(settled_without_server_copy(b, l))) return {};

  mark_handled(b.path);
  if (r) mark_handled(r->path);
  const bool remote_changed = !r || two_way::entry_changed(b, *r);
  if (TERVOX_TRY(settled_by_what_is_there(b, l, r, remote_changed))) return {};

  const std::optional<std::string> resolution = TERVOX_TRY(resolution_of(b, l, r, remote_changed));
  if (!resolution) {
    ++summary.conflicts;
    return {};
  }
  if (*resolution == "both" && l) TERVOX_TRY(keep_copy(two_way::keep_local_copy(root_, b.path)));
  if (*resolution == "local") return l ? keep_local_version(b, r) : trash_once_approved(b, *r);
  // "remote", or "both" after the local copy.
  if (!r) return delete_here_once_approved(b, l);
  return take_server_version(b, l, *r);
}

std::expected<bool, std::string> Run::settled_at_once(const SyncEntry& b, const SyncEntry* remote_entry) {
  if (swapped_.contains(b.file_id)) {
    mark_handled(b.path);
    return true;
  }
  if (remote_entry != nullptr && blocked_.remote_ids.contains(remote_entry->file_id)) {
    // The server's version cannot be synced here (its reason is shown): the
    // file stays as it is on both sides, and B stays the agreed version.
    mark_handled(b.path);
    return true;
  }
  // Most entries changed on neither side; they are told apart here, before
  // anything is copied, with the outcome of the full decision.
  const LocalIndex::File* local_file = local_index_.find(b.path);
  if (remote_entry != nullptr && local_file != nullptr && b.hash == *local_file->hash &&
      !two_way::entry_changed(b, *remote_entry)) {
    mark_handled(b.path);
    TERVOX_TRY(record(b, &b, local_file));
    return true;
  }
  return false;
}

std::expected<bool, std::string> Run::settled_without_server_copy(const SyncEntry& b,
                                                                  const std::optional<std::string>& l) {
  if (l) {
    // The same content at the same path under another file id: B's file
    // was uploaded again, and the new id is the agreed one.
    if (auto rebound = two_way::find_entry_by_path_and_hash(remote, b.path, l)) {
      TERVOX_TRY(record(*rebound));
      TERVOX_TRY(forget(b.file_id));
      mark_handled(b.path);
      return true;
    }
  }
  if (!two_way::deleted_after(b, state_.deleted)) {
    return std::unexpected("Нет подтверждённого серверного удаления «" + b.path + "». Локальные данные сохранены");
  }
  if (l) return false;
  TERVOX_TRY(forget(b.file_id));  // gone from both sides
  return true;
}

std::expected<bool, std::string> Run::settled_by_what_is_there(const SyncEntry& b, const std::optional<std::string>& l,
                                                               const std::optional<SyncEntry>& r, bool remote_changed) {
  if (r && r->path != b.path && !l && local_hash(r->path) == r->hash) {
    TERVOX_TRY(record(*r));  // moved alike on both sides
    return true;
  }
  if (!l && r) {
    if (auto c = TERVOX_TRY(local_move_candidate(b))) {
      // Moved to a name that cannot be synced (its reason is shown): nothing
      // is sent until it is renamed, and the server copy stays.
      if (!blocked_.local_paths.contains(*c)) TERVOX_TRY(carry_out_local_move(b, r, *c, remote_changed));
      return true;
    }
  }
  if (l == b.hash && !remote_changed) {
    TERVOX_TRY(record(b));
    return true;
  }
  if (r && r->path == b.path && l && r->hash && *r->hash == *l) {
    TERVOX_TRY(record(*r));  // changed alike on both sides
    return true;
  }
  return false;
}

std::expected<std::optional<std::string>, std::string> Run::resolution_of(const SyncEntry& b,
                                                                          const std::optional<std::string>& l,
                                                                          const std::optional<SyncEntry>& r,
                                                                          bool remote_changed) {
  const bool local_unchanged = l == b.hash;
  if (!remote_changed || local_unchanged) return std::optional<std::string>(local_unchanged ? "remote" : "local");
  return conflict(b.path, l, r);
}

std::expected<void, std::string> Run::trash_once_approved(const SyncEntry& b, const SyncEntry& r) {
  std::string fingerprint;
  // Refused, the server copy stays.
  if (!goes_on(TERVOX_TRY(ask_deletion(b.path, local_deletion_key(r), kLocalGoneReason, &fingerprint)))) return {};
  return trash_server_copy(b, r, fingerprint);
}

std::expected<void, std::string> Run::delete_here_once_approved(const SyncEntry& b,
                                                                const std::optional<std::string>& l) {
  const auto deletion = two_way::deleted_revision(state_.deleted, b.file_id);
  const std::uint64_t revision = deletion ? deletion->revision : state_.cursor;
  std::string fingerprint;
  const std::string key = "local|" + b.file_id + "|" + std::to_string(revision) + "|" + debug_form(l);
  // Refused, the local file stays.
  if (!goes_on(TERVOX_TRY(ask_deletion(b.path, key, kServerGoneReason, &fingerprint)))) return {};
  touch(b.file_id, b.path);
  TERVOX_TRY_MAP(two_way::apply_local_change(conn_, job_.id, root_, b.path, l, std::nullopt, state_dir_), two_way_text);
  TERVOX_TRY(forget(b.file_id));
  TERVOX_TRY_MAP(two_way::delete_deletion_request(conn_, job_.id, b.path), two_way_text);
  ++summary.deleted;
  return clean_up(b.path);
}

std::expected<void, std::string> Run::take_server_version(const SyncEntry& b, const std::optional<std::string>& l,
                                                          const SyncEntry& r) {
  if (r.path != b.path && local_index_.contains(r.path)) return move_onto_taken_path(b, l, r);
  auto [r2, file] = TERVOX_TRY(download(r));
  if (r.path == b.path) {
    TERVOX_TRY(apply_in_place(b.path, l, r2, file));
    ++summary.downloaded;
  } else {
    TERVOX_TRY(apply_move(b, l, r2, file));
    ++summary.moved;
  }
  return clean_up(b.path);
}

std::expected<void, std::string> Run::keep_local_version(const SyncEntry& b, const std::optional<SyncEntry>& r) {
  std::optional<SyncEntry> expected = r;
  if (r && r->path != b.path) {
    const std::string key = "resolve-move|" + r->file_id + "|" + std::to_string(r->revision) + "|" + b.path;
    const std::uint64_t revision = TERVOX_TRY(send_move(*r, b.path, key, kNoResolveMoveRevisionText));
    expected->path = b.path;
    expected->revision = revision;
  }
  TERVOX_TRY(upload(b.path, expected, b.file_id));
  return clean_up(b.path);
}

std::expected<void, std::string> Run::move_onto_taken_path(const SyncEntry& b, const std::optional<std::string>& l,
                                                           const SyncEntry& r) {
  const SyncEntry* x = baseline_entry_at(r.path);
  if (x != nullptr) {
    // Another agreed file is there; when the server moved it to B's path and
    // it is unchanged here, the two names were swapped.
    const SyncEntry* rx = remote_entry(x->file_id);
    if (rx != nullptr && rx->path == b.path && local_hash(x->path) == x->hash &&
        !blocked_.remote_ids.contains(rx->file_id)) {
      return swap_names(b, l, r, *x, *rx);
    }
  }
  // Nothing is moved onto a local file unasked. The answer: "local" keeps
  // both where they are here and moves the server copy back; "remote" or
  // "both" turns the file in the way into its local copy (an agreed file
  // there waits for its own decision) and takes the server's move.
  auto decided = TERVOX_TRY(conflict(b.path, l, r));
  if (decided == "local" && l) return keep_local_version(b, r);
  const std::optional<std::string> occupant = local_hash(r.path);
  if (!decided || *decided == "local" || x != nullptr || !occupant) {
    ++summary.conflicts;
    return {};
  }
  TERVOX_TRY(flush());
  TERVOX_TRY(keep_copy(two_way::move_to_local_copy(root_, r.path, *occupant)));
  auto [r2, file] = TERVOX_TRY(download(r));
  TERVOX_TRY(apply_move(b, l, r2, file));
  ++summary.moved;
  return clean_up(b.path);
}

std::expected<void, std::string> Run::swap_names(const SyncEntry& b, const std::optional<std::string>& l,
                                                 const SyncEntry& r, const SyncEntry& x, const SyncEntry& rx) {
  auto [r2, file] = TERVOX_TRY(download(r));
  auto [x2, x_file] = TERVOX_TRY(download(rx));
  touch(b.file_id, b.path);
  touch(r2.file_id, r2.path);
  touch(x.file_id, x.path);
  touch(x2.file_id, x2.path);
  const two_way::PlannedChange changes[] = {
      {r.path, x.hash, two_way::StagedChange{file, r2}},
      {b.path, l, two_way::StagedChange{x_file, x2}},
  };
  TERVOX_TRY_MAP(two_way::apply_local_changes(conn_, job_.id, root_, changes, state_dir_), two_way_text);
  swapped_.insert(x.file_id);
  mark_handled(x.path);
  mark_handled(rx.path);
  summary.moved += 2;
  TERVOX_TRY(clean_up(x.path));
  return clean_up(b.path);
}

std::expected<void, std::string> Run::hold_mass_deletion(const std::vector<const SyncEntry*>& missing) {
  struct Approved {
    const SyncEntry* b;
    const SyncEntry* r;
    std::string fingerprint;
  };
  std::vector<Approved> approved;
  std::uint64_t unanswered = 0;
  for (const SyncEntry* b : missing) {
    const SyncEntry* r = remote_entry(b->file_id);
    if (r == nullptr) {
      // Deleted on the server too: the baseline pass forgets it, nothing is lost.
      if (!two_way::deleted_after(*b, state_.deleted)) ++unanswered;
      continue;
    }
    // A conflict or a move is no deletion to ask about; it waits for the guard.
    if (two_way::entry_changed(*b, *r) || TERVOX_TRY(local_move_candidate(*b))) {
      ++unanswered;
      continue;
    }
    std::string fingerprint;
    switch (TERVOX_TRY(ask_deletion(b->path, local_deletion_key(*r), kLocalGoneReason, &fingerprint))) {
      case two_way::DeletionAnswer::Waiting:
        ++unanswered;
        break;
      case two_way::DeletionAnswer::Approved:
        approved.push_back({b, r, std::move(fingerprint)});
        break;
      case two_way::DeletionAnswer::Refused:
        break;
    }
  }
  if (!is_mass_deletion(unanswered, baseline.size())) return {};
  for (const Approved& a : approved) TERVOX_TRY(trash_server_copy(*a.b, *a.r, a.fingerprint));
  TERVOX_TRY(forget_moot_requests(/*whole=*/true));
  return std::unexpected(std::string(kMassDeletionText));
}

std::expected<void, std::string> Run::forget_moot_requests(bool whole) {
  TERVOX_TRY(flush());
  TERVOX_TRY_MAP(
      two_way::forget_deletion_requests(
          conn_, job_.id,
          [&](std::string_view path) { return !asked_.contains(path) && (whole || handled_.contains(path)); }),
      two_way_text);
  return {};
}

std::expected<void, std::string> Run::new_remote_entry(const SyncEntry& r) {
  mark_handled(r.path);
  const std::optional<std::string> l = local_hash(r.path);
  auto [r2, file] = TERVOX_TRY(download(r));
  if (!l) {
    TERVOX_TRY(apply_in_place(r.path, std::nullopt, r2, file));
    ++summary.downloaded;
    return clean_up(r.path);
  }
  if (r2.hash == l) {
    discard(file);
    return record(r2);
  }
  auto decided = TERVOX_TRY(conflict(r.path, l, r));
  if (!decided) {
    discard(file);
    ++summary.conflicts;
    return {};
  }
  if (*decided == "local") {
    discard(file);
    TERVOX_TRY(upload(r.path, r, std::nullopt));
    return clean_up(r.path);
  }
  if (*decided == "both") TERVOX_TRY(keep_copy(two_way::keep_local_copy(root_, r.path)));
  TERVOX_TRY(apply_in_place(r.path, l, r2, file));
  ++summary.downloaded;
  return clean_up(r.path);
}

std::expected<SyncEntry, std::string> Run::upload_new_file_apart(
    std::expected<store::StoreConnection, store::StoreError>& conn, const std::string& path,
    std::mutex& record_lock) const {
  if (!conn) return std::unexpected(conn.error().text());
  const fs::path absolute = TERVOX_TRY_MAP(two_way::validate_sync_path(root_, path), two_way_text);
  return TERVOX_TRY_MAP(two_way::two_way_upload(*conn, client_, job_.remote_root_name, area_, job_.id, path, absolute,
                                                std::nullopt, state_dir_, key_, &record_lock),
                        two_way_text);
}

std::expected<void, std::string> Run::new_local_paths(const std::vector<const std::string*>& paths,
                                                      const StopCheck& stop) {
  TERVOX_TRY(flush());
  // Handed out by the run's thread in order, taken by the upload threads;
  // each result lands in its slot.
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::size_t> waiting;
    bool closed = false;
    std::vector<std::optional<std::expected<SyncEntry, std::string>>> results;
    std::mutex record_lock;  // the uploads' store writes, one at a time
  } shared;
  shared.results.resize(paths.size());
  const retry::RetryObserver observer = retry::current_retry_observer();
  const auto work = [&] {
    // The run's pause and stop hold for the retry waits of these uploads too.
    retry::RetryObserverGuard guard(observer);
    auto conn = store::open_store_connection(database_);
    std::unique_lock held(shared.lock);
    while (true) {
      shared.changed.wait(held, [&] { return shared.closed || !shared.waiting.empty(); });
      if (shared.waiting.empty()) return;
      const std::size_t i = shared.waiting.front();
      shared.waiting.pop_front();
      held.unlock();
      std::expected<SyncEntry, std::string> result;
      try {
        result = upload_new_file_apart(conn, *paths[i], shared.record_lock);
      } catch (const std::exception& e) {
        result = std::unexpected(std::string(e.what()));
      }
      held.lock();
      shared.results[i].emplace(std::move(result));
      shared.changed.notify_all();
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < std::min(kNewFileUploads, paths.size()); ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads, or none: the uploads below go one at a time on this one
    }
  }
  const auto close_and_join = [&] {
    {
      const std::scoped_lock held(shared.lock);
      shared.closed = true;
    }
    shared.changed.notify_all();
    for (std::thread& thread : threads) thread.join();
  };
  if (threads.empty()) {
    for (const std::string* path : paths) {
      if (stop()) return std::unexpected(std::string(kStoppedText));
      TERVOX_TRY(upload(*path, std::nullopt, std::nullopt));
    }
    return {};
  }

  std::optional<std::string> failure;
  bool stopped = false;
  std::size_t handed = 0;
  for (std::size_t taken = 0; taken < paths.size(); ++taken) {
    while (!failure && !stopped && handed < paths.size() && handed - taken < threads.size()) {
      if (stop()) {
        stopped = true;
        break;
      }
      touch("", *paths[handed]);
      const std::scoped_lock held(shared.lock);
      shared.waiting.push_back(handed++);
      shared.changed.notify_all();
    }
    if (taken == handed) break;  // nothing more under way
    std::expected<SyncEntry, std::string> result;
    {
      std::unique_lock held(shared.lock);
      shared.changed.wait(held, [&] { return shared.results[taken].has_value(); });
      result = std::move(*shared.results[taken]);
    }
    if (!result) {
      if (!failure) failure = std::move(result).error();
      continue;
    }
    touch(result->file_id, result->path);
    ++summary.uploaded;
  }
  close_and_join();
  if (failure) return std::unexpected(std::move(*failure));
  if (stopped) return std::unexpected(std::string(kStoppedText));
  return {};
}

std::expected<void, std::string> Run::upload_kept_copies() {
  for (const std::string& copy : kept_copies_) {
    if (handled(copy) || local.contains(copy) || baseline_entry_at(copy) != nullptr) continue;
    mark_handled(copy);
    TERVOX_TRY(upload(copy, std::nullopt, std::nullopt));
  }
  return {};
}

// Work that a run does on a thread of its own beside its local steps, as it
// depends on none of them. Its result is looked at in its turn, so failures
// are still reported in the order of the steps. A run that returns without
// taking the result abandons the work (`abandoned` turns true) and waits for
// it to end. Without a thread to be had, the work runs when it is taken.
template <class T>
class Beside {
 public:
  using Work = std::function<T(const std::atomic<bool>& abandoned)>;

  explicit Beside(Work work) : work_(std::move(work)) {
    try {
      thread_ = std::thread([this] { result_.emplace(run_guarded()); });
    } catch (const std::system_error&) {
      // No thread: `take` runs the work.
    }
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() {
    abandoned_ = true;
    if (thread_.joinable()) thread_.join();
  }

  T take() {
    if (thread_.joinable()) {
      thread_.join();
    } else {
      result_.emplace(run_guarded());
    }
    return std::move(*result_);
  }

 private:
  // The work's result, or what it threw as its failure: nothing leaves the
  // thread that runs it.
  T run_guarded() {
    try {
      return work_(abandoned_);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }

  Work work_;
  std::atomic<bool> abandoned_{false};
  std::optional<T> result_;
  std::thread thread_;
};

// The server's side of a run: its client and the state of the folder.
struct ServerSide {
  two_way::TwoWayClient client;
  two_way::ServerState state;
};

// The client, its root and the server state of a run. The caller's retry
// observer (a queue's pause and stop) holds for the fetch too, and an
// abandoned fetch is stopped: the HTTP layer asks the observer at least
// every 100 ms while it waits.
std::expected<ServerSide, std::string> fetch_server_side(const std::string& base_url, const std::string& session,
                                                         const transport::ClientSettings& settings,
                                                         const std::string& root_id, const std::string& area,
                                                         bool encrypted, retry::RetryObserver outer,
                                                         const std::atomic<bool>& abandoned) {
  retry::RetryObserverGuard guard(
      retry::make_retry_observer([outer = std::move(outer), &abandoned](const retry::RetryStatus& status) {
        if (abandoned.load()) return false;
        return outer == nullptr || (*outer)(status);
      }));
  auto client = TERVOX_TRY_MAP(two_way::new_two_way_client(base_url, session, settings), two_way_text);
  two_way::bind_root(client, root_id);
  if (client.shared_root && encrypted) return std::unexpected(std::string(kSharedEncryptedText));
  auto state = TERVOX_TRY_MAP(two_way::fetch_remote_state(client, root_id, area), two_way_text);
  if (!state.complete || state.root_id != root_id || state.area != area) {
    return std::unexpected(std::string(kIncompleteStateText));
  }
  return ServerSide{std::move(client), std::move(state)};
}

std::expected<StoredSide, std::string> read_stored_side(store::StoreConnection& conn, std::string_view job_id) {
  StoredSide side;
  side.partitions = TERVOX_TRY_MAP(store::list_partition_paths(conn, job_id), store_text);
  for (auto& [file_id, entry] : TERVOX_TRY_MAP(two_way::load_baseline(conn, job_id), two_way_text)) {
    if (!subfolders::path_in_partitions(side.partitions, entry.path)) {
      side.baseline.emplace_hint(side.baseline.end(), file_id, std::move(entry));
    }
  }
  return side;
}

std::expected<two_way::RecordedBaseline, std::string> read_recorded(store::StoreConnection& conn,
                                                                    std::string_view job_id) {
  return TERVOX_TRY_MAP(two_way::RecordedBaseline::load(conn, job_id), two_way_text);
}

std::expected<hash_cache::ScopeFingerprints, std::string> read_fingerprints(store::StoreConnection& conn,
                                                                            std::string_view job_id) {
  return TERVOX_TRY_MAP(hash_cache::ScopeFingerprints::load(conn, job_id), store_text);
}

// `read` through a connection of its own, in one read transaction, for a
// thread beside the run's.
template <class T>
std::expected<T, std::string> read_apart(const fs::path& database, std::string_view job_id,
                                         std::expected<T, std::string> (*read)(store::StoreConnection&,
                                                                               std::string_view)) {
  auto conn = TERVOX_TRY_MAP(store::StoreConnection::open(database.string()), store_text);
  TERVOX_TRY_MAP(conn.set_busy_timeout_ms(store::kBusyTimeoutMs), store_text);
  auto tx = TERVOX_TRY_MAP(conn.begin(store::TransactionKind::Deferred), store_text);
  auto value = TERVOX_TRY(read(conn, job_id));
  TERVOX_TRY_MAP(tx.commit(), store_text);
  return value;
}

// The three passes, in order, with the stop check before every entry. The
// baseline and the remote map are both in file-id order, so each pass walks
// the other map beside its own.
std::expected<void, std::string> run_passes(Run& run, const StopCheck& stop) {
  auto remote_it = run.remote.begin();
  for (const auto& [file_id, entry] : run.baseline) {
    if (stop()) return std::unexpected(std::string(kStoppedInBaselineText));
    while (remote_it != run.remote.end() && remote_it->file_id < file_id) ++remote_it;
    const bool on_server = remote_it != run.remote.end() && remote_it->file_id == file_id;
    TERVOX_TRY(run.baseline_pass_entry(entry, on_server ? &*remote_it : nullptr));
  }
  auto baseline_it = run.baseline.begin();
  for (const SyncEntry& entry : run.remote) {
    while (baseline_it != run.baseline.end() && baseline_it->first < entry.file_id) ++baseline_it;
    if (baseline_it != run.baseline.end() && baseline_it->first == entry.file_id) continue;
    if (run.handled(entry.path)) continue;
    if (stop()) return std::unexpected(std::string(kStoppedText));
    TERVOX_TRY(run.new_remote_entry(entry));
  }
  std::vector<const std::string*> fresh;
  for (const auto& [path, hash] : run.local) {
    if (!run.handled(path)) fresh.push_back(&path);
  }
  TERVOX_TRY(run.new_local_paths(fresh, stop));
  return run.upload_kept_copies();
}

// The job's lock for this run. Whatever keeps it from being taken, the job
// is not run; a cause other than another run's lock is named.
std::expected<platform::FileLock, std::string> take_job_lock(const fs::path& database, std::string_view job_id) {
  auto lock = platform::FileLock::try_acquire(two_way_lock_path(database, job_id));
  if (lock) return std::move(*lock);
  if (lock.error().kind() == IoErrorKind::WouldBlock) return std::unexpected(std::string(kAlreadySyncingText));
  return std::unexpected(std::string(kAlreadySyncingText) + ": " + lock.error().text());
}

// The local scan as the passes need it: made beside the fetch, and made
// again after the journal rows an interrupted run left are finished (only
// they change the folder before the snapshot); the state folder's
// leftovers are swept meanwhile.
std::expected<scanner::ScanResult, std::string> scan_after_recovery(store::StoreConnection& conn,
                                                                    const store::SyncJob& job,
                                                                    const fs::path& state_dir, bool recovering,
                                                                    const StopCheck& stop,
                                                                    const TwoWayProgress& progress) {
  const fs::path root = job.local_path;
  scanner::ScanResult scan =
      TERVOX_TRY_MAP(two_way::scan_two_way_root(conn, job.id, root, stop, progress), two_way_text);
  std::error_code ec;
  fs::create_directories(state_dir, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  TERVOX_TRY_MAP(two_way::recover_journal(conn, job.id, root), two_way_text);
  TERVOX_TRY(internal::sweep_at_start(conn, job.id, state_dir));
  if (recovering) scan = TERVOX_TRY_MAP(two_way::scan_two_way_root(conn, job.id, root, stop, progress), two_way_text);
  return scan;
}

// The server's items as the run needs them: outside the partitions, in
// file-id order, one entry per id, each with a revision.
std::expected<void, std::string> order_server_items(std::vector<SyncEntry>& items,
                                                    const std::vector<std::string>& partitions) {
  std::erase_if(items, [&](const SyncEntry& item) { return subfolders::path_in_partitions(partitions, item.path); });
  if (std::ranges::any_of(items, [](const SyncEntry& item) { return item.revision == 0; })) {
    return std::unexpected(std::string(kAmbiguousIndexText));
  }
  std::ranges::sort(items, {}, &SyncEntry::file_id);
  if (std::ranges::adjacent_find(items, {}, &SyncEntry::file_id) != items.end()) {
    return std::unexpected(std::string(kAmbiguousIndexText));
  }
  return {};
}

// The baseline files gone from the folder, in file-id order: not at their
// path, not renamed by case only, and not here under another name by their
// recorded identity (one without a birth time names a file only with its
// content).
std::expected<std::vector<const SyncEntry*>, std::string> missing_files(
    store::StoreConnection& conn, std::string_view job_id, const fs::path& root,
    const std::map<std::string, SyncEntry>& baseline, const LocalFingerprints& local, const LocalIndex& local_index,
    const internal::Blocked& blocked) {
  // The identities of the local files matter only for baseline files that
  // are not at their path: they may have been renamed here.
  std::vector<const SyncEntry*> away;
  for (const auto& [file_id, entry] : baseline) {
    if (!local_index.contains(entry.path) && !blocked.case_renames.contains(file_id)) away.push_back(&entry);
  }
  std::vector<const SyncEntry*> missing;
  if (away.empty()) return missing;
  std::map<std::string, std::string> local_ids;  // identity -> content hash of every local file
  for (const auto& [path, hash] : local) local_ids.emplace(TERVOX_TRY(local_index.identity(root, path)), hash);
  for (const SyncEntry* entry : away) {
    auto recorded = TERVOX_TRY_MAP(two_way::load_local_id(conn, job_id, entry->file_id), two_way_text);
    const auto here = recorded ? local_ids.find(*recorded) : local_ids.end();
    const bool still_here =
        here != local_ids.end() && (two_way::identity_has_birth_time(here->first) || here->second == entry->hash);
    if (!still_here) missing.push_back(entry);
  }
  return missing;
}

// The passes after the deletion guard, and what ends a run that went
// through them: the moot deletion requests removed, the last baseline
// group written, the state folder swept and the cursor stored.
std::expected<TwoWaySummary, std::string> run_to_the_end(Run& run, store::StoreConnection& conn,
                                                         std::string_view job_id, const fs::path& state_dir,
                                                         const std::vector<const SyncEntry*>& missing,
                                                         std::uint64_t cursor, const StopCheck& stop) {
  if (is_mass_deletion(missing.size(), run.baseline.size())) TERVOX_TRY(run.hold_mass_deletion(missing));
  if (auto passes = run_passes(run, stop); !passes) {
    // The pass's failure is the result, its text unchanged. Losing this
    // commit is harmless: the group holds only baseline writes of decisions
    // that needed no transfer, which the next run makes again. A removal
    // that fails here (the store failing) leaves the requests at paths this
    // run decided otherwise to the next run, which removes them as it
    // decides those paths.
    (void)run.flush();
    (void)run.forget_moot_requests(/*whole=*/false);
    return std::unexpected(passes.error());
  }
  TERVOX_TRY(run.forget_moot_requests(/*whole=*/true));
  TERVOX_TRY(run.flush());
  TERVOX_TRY(internal::sweep_after_passes(conn, job_id, state_dir));

  TERVOX_TRY_MAP(conn.execute("INSERT INTO sync_cursors(job_id,cursor,updated_at) "
                              "VALUES(?1,?2,strftime('%Y-%m-%dT%H:%M:%fZ','now')) ON CONFLICT(job_id) DO UPDATE "
                              "SET cursor=excluded.cursor,updated_at=excluded.updated_at",
                              job_id, cursor),
                 store_text);
  run.summary.cursor = cursor;
  return run.summary;
}

}  // namespace

fs::path two_way_lock_path(const fs::path& database, std::string_view job_id) {
  fs::path lock = database;
  lock.replace_extension(two_way::operation_id_hash(job_id) + "-sync-lock");
  return lock;
}

fs::path job_state_dir(const fs::path& state_root, std::string_view job_id) {
  return state_root / two_way::operation_id_hash(job_id);
}

std::expected<TwoWaySummary, std::string> two_way_run(const fs::path& database, const store::SyncJob& job,
                                                      std::string_view base_url, std::string_view session,
                                                      std::optional<tervox_file::MasterKeyView> master_key,
                                                      const fs::path& state_root, const StopCheck& stop_in,
                                                      const TwoWayProgress& progress_in,
                                                      const transport::ClientSettings& settings) {
  // Callers may leave either callback empty: no stop, no progress.
  const StopCheck stop = stop_in ? stop_in : StopCheck([] { return false; });
  const TwoWayProgress progress =
      progress_in ? progress_in : TwoWayProgress([](std::uint64_t, std::uint64_t, std::string_view) {});
  if (job.mode != store::SyncMode::SyncVersions) return std::unexpected(std::string(kTwoWayModeOnlyText));
  const platform::FileLock lock = TERVOX_TRY(take_job_lock(database, job.id));

  auto conn = TERVOX_TRY_MAP(store::StoreConnection::open(database.string()), store_text);
  TERVOX_TRY_MAP(conn.set_busy_timeout_ms(store::kBusyTimeoutMs), store_text);
  TERVOX_TRY_MAP(two_way::two_way_schema(conn), two_way_text);
  TERVOX_TRY_MAP(hash_cache::ensure_cache_tables(conn), store_text);

  // The root id is read now for the fetch that runs beside the local steps;
  // a failure to read it is reported in its turn, after them.
  const bool encrypted = job.encryption == store::EncryptionMode::Encrypted;
  const std::string area = encrypted ? "encrypted" : "plain";
  auto root_id = two_way::load_remote_root_id(conn, job.id);
  std::optional<Beside<std::expected<ServerSide, std::string>>> server;
  if (root_id) {
    server.emplace([&, outer = retry::current_retry_observer()](const std::atomic<bool>& abandoned) {
      return fetch_server_side(std::string(base_url), std::string(session), settings, *root_id, area, encrypted, outer,
                               abandoned);
    });
  }
  // Without a journal row to finish, nothing before the passes changes the
  // stored baseline and its rows, which are then read beside the local steps
  // too, each through a connection of its own.
  const bool recovering = !TERVOX_TRY_MAP(two_way::list_journal(conn, job.id), two_way_text).empty();
  std::optional<Beside<std::expected<StoredSide, std::string>>> stored_apart;
  std::optional<Beside<std::expected<two_way::RecordedBaseline, std::string>>> recorded_apart;
  // The fingerprint rows answer only for the stamps they hold, so rows that
  // a recovery writes meanwhile cannot be contradicted by them.
  Beside<std::expected<hash_cache::ScopeFingerprints, std::string>> fingerprints_apart(
      [&](const std::atomic<bool>&) { return read_apart(database, job.id, &read_fingerprints); });
  if (!recovering) {
    stored_apart.emplace([&](const std::atomic<bool>&) { return read_apart(database, job.id, &read_stored_side); });
    recorded_apart.emplace([&](const std::atomic<bool>&) { return read_apart(database, job.id, &read_recorded); });
  }

  const fs::path root = job.local_path;
  const fs::path state_dir = job_state_dir(state_root, job.id);
  const scanner::ScanResult scan = TERVOX_TRY(scan_after_recovery(conn, job, state_dir, recovering, stop, progress));

  const hash_cache::ScopeFingerprints fingerprints = TERVOX_TRY(fingerprints_apart.take());
  LocalFingerprints local =
      TERVOX_TRY_MAP(two_way::hash_scanned_tree(conn, job.id, root, scan, stop, progress, &fingerprints), two_way_text);
  const StoredSide stored = TERVOX_TRY(stored_apart ? stored_apart->take() : read_stored_side(conn, job.id));
  const std::vector<std::string>& partitions = stored.partitions;
  const std::map<std::string, SyncEntry>& baseline = stored.baseline;

  if (!server) {
    // The client's own failure comes first, as it would have been made first.
    TERVOX_TRY_MAP(two_way::new_two_way_client(base_url, session, settings), two_way_text);
    return std::unexpected(root_id.error().text());
  }
  auto [client, state] = TERVOX_TRY(server->take());

  LocalIndex local_index(local, scan);

  // The run needs the state's items only as a list in file-id order.
  std::vector<SyncEntry>& items = state.items;
  TERVOX_TRY(order_server_items(items, partitions));
  // Files whose name or place cannot be synced stay out, each shown with its
  // reason among the job's pending items; the rest of the job goes on.
  const internal::Blocked blocked = TERVOX_TRY(internal::find_blocked(root, scan, local, items, baseline));
  TERVOX_TRY_MAP(two_way::record_blocked_files(conn, job.id, blocked.files), two_way_text);

  const std::vector<const SyncEntry*> missing =
      TERVOX_TRY(missing_files(conn, job.id, root, baseline, local, local_index, blocked));

  two_way::RecordedBaseline recorded =
      TERVOX_TRY(recorded_apart ? recorded_apart->take() : read_recorded(conn, job.id));
  Run run(database, conn, job, client, *root_id, area, master_key, state_dir, state, local_index, stored, recorded,
          blocked);
  run.remote = std::move(items);
  run.local = std::move(local);
  return run_to_the_end(run, conn, job.id, state_dir, missing, state.cursor, stop);
}

std::expected<TwoWaySummary, std::string> two_way_run_quiet(const fs::path& database, const store::SyncJob& job,
                                                            std::string_view base_url, std::string_view session,
                                                            std::optional<tervox_file::MasterKeyView> master_key,
                                                            const fs::path& state_root, const StopCheck& stop,
                                                            const transport::ClientSettings& settings) {
  return two_way_run(
      database, job, base_url, session, master_key, state_root, stop,
      [](std::uint64_t, std::uint64_t, std::string_view) {}, settings);
}

}  // namespace tervox::two_way_run
