#include "decisions.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "tervox/foundation/optional_text.h"
#include "tervox/foundation/unicode.h"
#include "tervox/retry/retry.h"
#include "tervox/two_way/journal.h"
#include "tervox/two_way/state_store.h"
#include "tervox/two_way/upload.h"

namespace tervox::two_way_run::internal {
namespace {

namespace fs = std::filesystem;
using two_way::SyncEntry;
using two_way::TwoWayError;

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

// The key of a local deletion's request: its fingerprint and the operation id
// of the tombstone that carries it out, both naming the server version R.
std::string local_deletion_key(const SyncEntry& r) { return "delete|" + r.file_id + "|" + std::to_string(r.revision); }

// A resolution the run can carry out; any other stored text is no decision.
std::optional<std::string> known_resolution(std::optional<std::string> resolution) {
  if (resolution && (*resolution == "local" || *resolution == "remote" || *resolution == "both")) return resolution;
  return std::nullopt;
}

}  // namespace

Run::Run(const fs::path& database, store::StoreConnection& conn, const store::SyncJob& job,
         two_way::TwoWayClient& client, std::string root_id, std::string area,
         std::optional<tervox_file::MasterKeyView> key, fs::path state_dir, const two_way::ServerState& state,
         const LocalIndex& local_index, const StoredSide& stored, two_way::RecordedBaseline& recorded,
         const Blocked& blocked)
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

std::expected<void, TwoWayRunError> Run::flush() {
  if (group_.empty()) return {};
  std::vector<GroupedWrite> writes = std::move(group_);
  group_.clear();
  auto tx = TERVOX_TRY(conn_.begin(store::TransactionKind::Immediate));
  for (const GroupedWrite& write : writes) {
    auto written = write.entry ? two_way::record_baseline(conn_, job_.id, *write.entry)
                               : two_way::delete_baseline(conn_, job_.id, write.file_id);
    if (!written) {
      // The failure of the write is the one reported; a failed commit of
      // the writes before it only leaves them to the next run, which makes
      // them again.
      (void)tx.commit();
      return written;
    }
  }
  TERVOX_TRY(tx.commit());
  return {};
}

std::optional<std::string> Run::local_hash(const std::string& path) const {
  const LocalIndex::File* file = local_index_.find(path);
  if (file == nullptr) return std::nullopt;
  return *file->hash;
}

fs::path Run::download_file(const SyncEntry& r) const {
  return state_dir_ /
         (std::string(kDownloadPrefix) +
          two_way::operation_id_hash(r.file_id + ":" + std::to_string(r.revision) + ":" + optional_text(r.hash)));
}

std::expected<std::pair<SyncEntry, fs::path>, TwoWayRunError> Run::download(const SyncEntry& r) {
  TERVOX_TRY(flush());
  fs::path file = download_file(r);
  auto hash = TERVOX_TRY(two_way::download_remote_version(client_, root_id_, area_, r, file, key_));
  SyncEntry r2 = r;
  r2.hash = std::move(hash);
  return std::pair{std::move(r2), std::move(file)};
}

void Run::discard(const fs::path& file) {
  std::error_code ignored;  // a leftover is swept at the start of the next run
  fs::remove(file, ignored);
}

std::expected<std::uint64_t, TwoWayRunError> Run::send_move(const SyncEntry& r, std::string_view destination,
                                                            std::string_view key, std::string_view missing_text) {
  TERVOX_TRY(flush());
  auto path = TERVOX_TRY(two_way::move_path(r.file_id));
  nlohmann::ordered_json body;
  body["destination"] = destination;
  body["expected_revision"] = r.revision;
  body["operation_id"] = two_way::operation_id_hash(key);
  body["root_id"] = root_id_;
  auto reply = TERVOX_TRY(two_way::remote_file_op(client_, path, body));
  if (!reply.is_object() || !reply.contains("revision") || !reply["revision"].is_number_unsigned()) {
    return std::unexpected(std::string(missing_text));
  }
  return reply["revision"].get<std::uint64_t>();
}

std::expected<void, TwoWayRunError> Run::keep_copy(std::expected<std::string, two_way::TwoWayError> kept) {
  kept_copies_.push_back(TERVOX_TRY(std::move(kept)));
  return {};
}

std::expected<void, TwoWayRunError> Run::send_tombstone(const SyncEntry& r, const std::string& operation_id) {
  TERVOX_TRY(flush());
  auto path = TERVOX_TRY(two_way::tombstone_path(r.file_id));
  nlohmann::ordered_json body;
  body["expected_revision"] = r.revision;
  body["operation_id"] = operation_id;
  body["root_id"] = root_id_;
  TERVOX_TRY(two_way::remote_file_op(client_, path, body));
  return {};
}

std::expected<void, TwoWayRunError> Run::clean_up(std::string_view path) {
  return two_way::forget_conflict(conn_, job_.id, path, state_dir_);
}

bool Run::already_recorded(const SyncEntry& entry, const SyncEntry* stored, const LocalIndex::File* file) const {
  if (file == nullptr) file = local_index_.find(entry.path);
  if (file == nullptr || file->scan == nullptr) return false;
  if (stored == nullptr) {
    const auto it = baseline.find(entry.file_id);
    if (it == baseline.end()) return false;
    stored = &it->second;
  }
  auto identity = local_index_.identity(root_, entry.path, file);
  return identity && recorded_.holds(entry, stored, *identity,
                                     two_way::SeenLocalFile{file->scan->byte_size, file->scan->mtime_ns, *file->hash});
}

std::expected<void, TwoWayRunError> Run::record(const SyncEntry& entry, const SyncEntry* stored,
                                                const LocalIndex::File* file) {
  if (already_recorded(entry, stored, file)) return {};
  touch(entry.file_id, entry.path);
  group_.push_back(GroupedWrite{entry, entry.file_id});
  return group_written();
}

std::expected<void, TwoWayRunError> Run::forget(std::string_view file_id) {
  touch(file_id, "");
  group_.push_back(GroupedWrite{std::nullopt, std::string(file_id)});
  return group_written();
}

std::expected<void, TwoWayRunError> Run::group_written() {
  if (group_.size() >= kBaselineWriteGroup) return flush();
  return {};
}

std::expected<std::optional<std::string>, TwoWayRunError> Run::conflict(std::string_view path,
                                                                        const std::optional<std::string>& local_side,
                                                                        const std::optional<SyncEntry>& r) {
  TERVOX_TRY(flush());
  auto stored = TERVOX_TRY(
      two_way::record_conflict(conn_, job_.id, path, local_side, r, client_, root_id_, area_, state_dir_, key_));
  return known_resolution(std::move(stored));
}

std::expected<void, TwoWayRunError> Run::upload(const std::string& path, const std::optional<SyncEntry>& expected,
                                                const std::optional<std::string>& replaced_file_id) {
  TERVOX_TRY(flush());
  touch(expected ? std::string_view(expected->file_id) : std::string_view(), path);
  if (replaced_file_id) touch(*replaced_file_id, "");
  const fs::path absolute = TERVOX_TRY(two_way::validate_sync_path(root_, path));
  auto entry = TERVOX_TRY(two_way::two_way_upload(conn_, client_, job_.remote_root_name, area_, job_.id, path, absolute,
                                                  expected, state_dir_, key_));
  touch(entry.file_id, entry.path);
  if (replaced_file_id && entry.file_id != *replaced_file_id) TERVOX_TRY(forget(*replaced_file_id));
  ++summary.uploaded;
  return {};
}

std::expected<two_way::DeletionAnswer, TwoWayRunError> Run::ask_deletion(std::string_view path, std::string_view key,
                                                                         std::string_view reason,
                                                                         std::string* fingerprint) {
  TERVOX_TRY(flush());
  asked_.insert(path);
  *fingerprint = two_way::operation_id_hash(key);
  return two_way::record_deletion_request(conn_, job_.id, path, *fingerprint, reason);
}

std::expected<void, TwoWayRunError> Run::trash_server_copy(const SyncEntry& b, const SyncEntry& r,
                                                           const std::string& fingerprint) {
  TERVOX_TRY(send_tombstone(r, fingerprint));
  TERVOX_TRY(forget(b.file_id));
  TERVOX_TRY(two_way::delete_deletion_request(conn_, job_.id, b.path));
  ++summary.deleted;
  return clean_up(b.path);
}

const SyncEntry* Run::remote_entry(std::string_view file_id) const {
  const auto it = std::ranges::lower_bound(remote, file_id, {}, &SyncEntry::file_id);
  return it != remote.end() && it->file_id == file_id ? &*it : nullptr;
}

std::expected<void, TwoWayRunError> Run::apply_in_place(const std::string& path,
                                                        const std::optional<std::string>& expected, const SyncEntry& r2,
                                                        const fs::path& file) {
  TERVOX_TRY(flush());
  touch(r2.file_id, path);
  touch(r2.file_id, r2.path);
  return two_way::apply_local_change(conn_, job_.id, root_, path, expected, two_way::StagedChange{file, r2},
                                     state_dir_);
}

std::expected<void, TwoWayRunError> Run::apply_move(const SyncEntry& old_entry,
                                                    const std::optional<std::string>& expected, const SyncEntry& r2,
                                                    const fs::path& file) {
  TERVOX_TRY(flush());
  touch(old_entry.file_id, old_entry.path);
  touch(r2.file_id, r2.path);
  return two_way::apply_remote_move(conn_, job_.id, root_, old_entry, expected, file, r2, state_dir_);
}

const SyncEntry* Run::baseline_entry_at(std::string_view path) {
  if (baseline_at_.empty()) {
    for (const auto& [id, entry] : baseline) baseline_at_.emplace(entry.path, &entry);
  }
  const auto it = baseline_at_.find(path);
  return it == baseline_at_.end() ? nullptr : it->second;
}

std::expected<std::optional<std::string>, TwoWayRunError> Run::local_move_candidate(const SyncEntry& b) {
  auto recorded = TERVOX_TRY(two_way::load_local_id(conn_, job_.id, b.file_id));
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

std::expected<void, TwoWayRunError> Run::carry_out_local_move(const SyncEntry& b, const std::optional<SyncEntry>& r,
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

std::expected<void, TwoWayRunError> Run::baseline_pass_entry(const SyncEntry& b, const SyncEntry* remote_entry) {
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

std::expected<bool, TwoWayRunError> Run::settled_at_once(const SyncEntry& b, const SyncEntry* remote_entry) {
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

std::expected<bool, TwoWayRunError> Run::settled_without_server_copy(const SyncEntry& b,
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
    return std::unexpected("Нет подтверждённого серверного удаления «" + bidi_isolated_path(b.path) +
                           "». Локальные данные сохранены");
  }
  if (l) return false;
  TERVOX_TRY(forget(b.file_id));  // gone from both sides
  return true;
}

std::expected<bool, TwoWayRunError> Run::settled_by_what_is_there(const SyncEntry& b,
                                                                  const std::optional<std::string>& l,
                                                                  const std::optional<SyncEntry>& r,
                                                                  bool remote_changed) {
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

std::expected<std::optional<std::string>, TwoWayRunError> Run::resolution_of(const SyncEntry& b,
                                                                             const std::optional<std::string>& l,
                                                                             const std::optional<SyncEntry>& r,
                                                                             bool remote_changed) {
  const bool local_unchanged = l == b.hash;
  if (!remote_changed || local_unchanged) return std::optional<std::string>(local_unchanged ? "remote" : "local");
  return conflict(b.path, l, r);
}

std::expected<void, TwoWayRunError> Run::trash_once_approved(const SyncEntry& b, const SyncEntry& r) {
  std::string fingerprint;
  // Refused, the server copy stays.
  if (!goes_on(TERVOX_TRY(ask_deletion(b.path, local_deletion_key(r), kLocalGoneReason, &fingerprint)))) return {};
  return trash_server_copy(b, r, fingerprint);
}

std::expected<void, TwoWayRunError> Run::delete_here_once_approved(const SyncEntry& b,
                                                                   const std::optional<std::string>& l) {
  const auto deletion = two_way::deleted_revision(state_.deleted, b.file_id);
  const std::uint64_t revision = deletion ? deletion->revision : state_.cursor;
  std::string fingerprint;
  const std::string key = "local|" + b.file_id + "|" + std::to_string(revision) + "|" + optional_text(l);
  // Refused, the local file stays.
  if (!goes_on(TERVOX_TRY(ask_deletion(b.path, key, kServerGoneReason, &fingerprint)))) return {};
  touch(b.file_id, b.path);
  TERVOX_TRY(two_way::apply_local_change(conn_, job_.id, root_, b.path, l, std::nullopt, state_dir_));
  TERVOX_TRY(forget(b.file_id));
  TERVOX_TRY(two_way::delete_deletion_request(conn_, job_.id, b.path));
  ++summary.deleted;
  return clean_up(b.path);
}

std::expected<void, TwoWayRunError> Run::take_server_version(const SyncEntry& b, const std::optional<std::string>& l,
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

std::expected<void, TwoWayRunError> Run::keep_local_version(const SyncEntry& b, const std::optional<SyncEntry>& r) {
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

std::expected<void, TwoWayRunError> Run::move_onto_taken_path(const SyncEntry& b, const std::optional<std::string>& l,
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

std::expected<void, TwoWayRunError> Run::swap_names(const SyncEntry& b, const std::optional<std::string>& l,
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
  TERVOX_TRY(two_way::apply_local_changes(conn_, job_.id, root_, changes, state_dir_));
  swapped_.insert(x.file_id);
  mark_handled(x.path);
  mark_handled(rx.path);
  summary.moved += 2;
  TERVOX_TRY(clean_up(x.path));
  return clean_up(b.path);
}

std::expected<void, TwoWayRunError> Run::hold_mass_deletion(const std::vector<const SyncEntry*>& missing) {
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

std::expected<void, TwoWayRunError> Run::forget_moot_requests(bool whole) {
  TERVOX_TRY(flush());
  TERVOX_TRY(two_way::forget_deletion_requests(conn_, job_.id, [&](std::string_view path) {
    return !asked_.contains(path) && (whole || handled_.contains(path));
  }));
  return {};
}

std::expected<void, TwoWayRunError> Run::new_remote_entry(const SyncEntry& r) {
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

std::expected<SyncEntry, TwoWayRunError> Run::upload_new_file_apart(
    std::expected<store::StoreConnection, store::StoreError>& conn, const std::string& path,
    std::mutex& record_lock) const {
  if (!conn) return std::unexpected(conn.error());
  const fs::path absolute = TERVOX_TRY(two_way::validate_sync_path(root_, path));
  return TERVOX_TRY(two_way::two_way_upload(*conn, client_, job_.remote_root_name, area_, job_.id, path, absolute,
                                            std::nullopt, state_dir_, key_, &record_lock));
}

std::expected<void, TwoWayRunError> Run::new_local_paths(const std::vector<const std::string*>& paths,
                                                         const StopCheck& stop) {
  TERVOX_TRY(flush());
  // Handed out by the run's thread in order, taken by the upload threads;
  // each result lands in its slot.
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::size_t> waiting;
    bool closed = false;
    std::vector<std::optional<std::expected<SyncEntry, TwoWayRunError>>> results;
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
      std::expected<SyncEntry, TwoWayRunError> result;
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

  std::optional<TwoWayRunError> failure;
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
    std::expected<SyncEntry, TwoWayRunError> result;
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

std::expected<void, TwoWayRunError> Run::upload_kept_copies() {
  for (const std::string& copy : kept_copies_) {
    if (handled(copy) || local.contains(copy) || baseline_entry_at(copy) != nullptr) continue;
    mark_handled(copy);
    TERVOX_TRY(upload(copy, std::nullopt, std::nullopt));
  }
  return {};
}

}  // namespace tervox::two_way_run::internal
