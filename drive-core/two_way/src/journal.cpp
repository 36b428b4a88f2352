#include "tervox/two_way/journal.h"

#include <span>
#include <vector>

#include "file_io.h"
#include "tervox/foundation/expected.h"
#include "tervox/foundation/ids.h"
#include "tervox/foundation/optional_text.h"
#include "tervox/foundation/sha256.h"
#include "tervox/foundation/unicode.h"
#include "tervox/two_way/baseline.h"
#include "tervox/two_way/local_files.h"
#include "tervox/two_way/state_store.h"

namespace tervox::two_way {
namespace {

namespace fs = std::filesystem;

template <class T>
std::expected<T, TwoWayError> stored(std::expected<T, store::StoreError> r) {
  if (!r) return std::unexpected(TwoWayError::from_store(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

std::string unfinished_text(std::string_view path) {
  return "Незавершённое применение «" + bidi_isolated_path(path) +
         "»: локальный файл изменён. Резервная копия сохранена";
}

// The content hash of the regular file at `at`, none when there is none.
std::expected<std::optional<std::string>, TwoWayError> current_hash(const BeneathPath& at) {
  const auto st = TERVOX_TRY(at.stat());
  if (!st || st->type != platform::EntryType::Regular) return std::optional<std::string>();
  platform::File file = TERVOX_TRY(at.open_read());
  return std::optional<std::string>(TERVOX_TRY(sha256_of(file)));
}

bool exists(const BeneathPath& at) {
  auto st = at.stat();
  return !st || st->has_value();  // an unreadable entry counts as present
}

// Two spellings of a case-only move name one file only when both exist with
// one identity (a case-insensitive file system).
std::expected<bool, TwoWayError> same_file(const BeneathPath& a, const BeneathPath& b) {
  if (!TERVOX_TRY(a.stat()) || !TERVOX_TRY(b.stat())) return false;
  return TERVOX_TRY(file_identity(a.absolute())) == TERVOX_TRY(file_identity(b.absolute()));
}

// Whether the journaled deletion of `row` goes on. A refusal keeps the file
// and ends the row, so the passes decide the path afresh; a question still
// waiting stops the recovery.
std::expected<bool, TwoWayError> ask_deletion_approval(store::StoreConnection& conn, std::string_view job_id,
                                                       const JournalRecord& row) {
  if (TERVOX_TRY(load_deletion_approval(conn, job_id, row.path)).value_or(false)) return true;
  const std::string state = "journal-local|" + row.path + "|" + optional_text(row.old_hash);
  switch (TERVOX_TRY(
      record_deletion_request(conn, job_id, row.path, operation_id_hash(state), kUnfinishedDeletionReason))) {
    case DeletionAnswer::Approved:
      return true;
    case DeletionAnswer::Refused:
      TERVOX_TRY(stored(conn.execute("DELETE FROM two_way_journal WHERE job_id=?1 AND path=?2", job_id, row.path)));
      return false;
    case DeletionAnswer::Waiting:
      break;
  }
  return std::unexpected(
      TwoWayError::refused("Удаление «" + bidi_isolated_path(row.path) + "» ожидает подтверждения. Файл сохранён"));
}

std::expected<void, TwoWayError> clean_move_source(const fs::path& root, const JournalRecord& row) {
  const BeneathPath source = TERVOX_TRY(BeneathPath::open(root, row.path));
  if (!exists(source)) return {};
  const auto hash = TERVOX_TRY(current_hash(source));
  if (!row.old_hash || hash != row.old_hash) {
    return std::unexpected(TwoWayError::refused(std::string(kMoveSourceChangedText)));
  }
  return source.remove();
}

std::expected<void, TwoWayError> place_stage(const fs::path& root, std::string_view relative,
                                             const JournalRecord& row) {
  const fs::path stage(*row.stage);
  auto stage_hash = local_file_hash(stage);
  if (!stage_hash) return std::unexpected(std::move(stage_hash).error());
  if (!row.new_hash || *stage_hash != *row.new_hash) {
    return std::unexpected(TwoWayError::refused(std::string(kStagingCorruptText)));
  }
  const BeneathPath target = TERVOX_TRY(BeneathPath::open(root, relative, /*create_parents=*/true));
  return target.move_from(stage, /*replace=*/true);
}

std::expected<void, TwoWayError> finish_row(store::StoreConnection& conn, std::string_view job_id,
                                            const JournalRecord& row) {
  if (row.entry) {
    auto entry = read_sync_entry(*row.entry);
    if (!entry) return std::unexpected(TwoWayError::refused(entry.error()));
    TERVOX_TRY(record_baseline(conn, job_id, *entry));
  } else if (!row.new_hash) {
    TERVOX_TRY(stored(conn.execute("DELETE FROM two_way_baseline WHERE job_id=?1 AND json_extract(entry,'$.path')=?2",
                                   job_id, row.path)));
  }
  TERVOX_TRY(stored(conn.execute("DELETE FROM two_way_journal WHERE job_id=?1 AND path=?2", job_id, row.path)));
  if (!row.new_hash) TERVOX_TRY(delete_deletion_request(conn, job_id, row.path));
  return {};
}

std::expected<void, TwoWayError> recover_row(store::StoreConnection& conn, std::string_view job_id,
                                             const fs::path& root, const JournalRecord& row) {
  const std::string& relative = row.new_path ? *row.new_path : row.path;
  const BeneathPath target = TERVOX_TRY(BeneathPath::open(root, relative));
  bool case_only = row.new_path && *row.new_path != row.path && fold_case(*row.new_path) == fold_case(row.path);
  if (case_only) {
    // Unless both spellings name one file (a case-insensitive file system),
    // they are two names on this one, and the row is an ordinary move.
    const BeneathPath source = TERVOX_TRY(BeneathPath::open(root, row.path));
    case_only = TERVOX_TRY(same_file(source, target));
  }
  const bool is_move = row.new_path && !case_only;
  const auto current = TERVOX_TRY(current_hash(target));

  if (!row.new_hash && !row.stage && exists(target) && !TERVOX_TRY(ask_deletion_approval(conn, job_id, row))) {
    return {};
  }

  const bool done = current == row.new_hash;
  bool carry_out = !done;
  if (done && case_only && row.stage) {
    // The stage is still to be renamed only while it exists; a stage that
    // cannot be looked at counts as there, and renaming it reports why.
    std::error_code ec;
    const auto stage = fs::symlink_status(fs::path(*row.stage), ec);
    carry_out = ec ? ec != std::errc::no_such_file_or_directory : fs::exists(stage);
  }
  if (carry_out) {
    const std::optional<std::string> expected = is_move ? std::nullopt : row.old_hash;
    const bool passes = current == expected || (case_only && current == row.new_hash);
    if (!passes) return std::unexpected(TwoWayError::refused(unfinished_text(row.path)));
    if (!row.stage) {
      if (exists(target)) TERVOX_TRY(target.remove());
    } else {
      TERVOX_TRY(place_stage(root, relative, row));
    }
  }
  if (is_move) TERVOX_TRY(clean_move_source(root, row));
  return finish_row(conn, job_id, row);
}

// "<32 hex>" of 16 fresh random bytes.
std::string random_hex() { return new_random_id(); }

// Copies whatever is at `target` to the new file `backup` and flushes it; a
// failed copy leaves no backup file.
std::expected<void, TwoWayError> copy_to_backup(const BeneathPath& target, const fs::path& backup) {
  platform::File in = TERVOX_TRY(target.open_read());
  platform::File out = TERVOX_TRY(internal::create_new_file(backup));
  auto copied = internal::copy_and_sync(in, out);
  if (copied) copied = internal::io_result(out.close());
  if (!copied) {
    std::error_code ignored;
    fs::remove(backup, ignored);  // the copy's failure is the one reported; a leftover is only unnamed
    return copied;
  }
  return internal::io_result(in.close());
}

// Flushes the state folder, so the backup and its note the journal row names
// survive a power loss before the row does.
std::expected<void, TwoWayError> sync_folder(const fs::path& folder) {
  platform::OpenOptions as_folder;
  as_folder.folder = true;
  platform::File dir = TERVOX_TRY(internal::io_result(platform::open_file(folder, as_folder)));
  return internal::io_result(dir.sync());
}

std::expected<void, TwoWayError> insert_row(store::StoreConnection& conn, std::string_view job_id,
                                            const JournalRecord& row) {
  TERVOX_TRY(stored(
      conn.execute("INSERT INTO two_way_journal(job_id,path,old_hash,new_hash,stage,backup,entry,new_path) "
                   "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
                   job_id, row.path, row.old_hash, row.new_hash, row.stage, row.backup, row.entry, row.new_path)));
  return {};
}

std::expected<std::string, TwoWayError> entry_text(const SyncEntry& entry) {
  auto text = write_sync_entry(entry);
  if (!text) return std::unexpected(TwoWayError::refused(text.error()));
  return std::move(*text);
}

}  // namespace

std::string operation_id_hash(std::string_view text) { return sha256_hex(text); }

namespace {

// Checks that the target of `change` is as planned, backs up what is there
// into `state_dir` and gives the journal row that carries the change out.
std::expected<JournalRecord, TwoWayError> prepared_row(std::string_view job_id, const fs::path& root,
                                                       const PlannedChange& change, const fs::path& state_dir) {
  const BeneathPath target = TERVOX_TRY(BeneathPath::open(root, change.relative));
  const auto current = TERVOX_TRY(current_hash(target));
  if (current != change.expected_hash) return std::unexpected(TwoWayError::refused(std::string(kLocalChangedText)));

  const fs::path backup = state_dir / (random_hex() + "-" + operation_id_hash(change.relative));
  if (TERVOX_TRY(target.stat())) TERVOX_TRY(copy_to_backup(target, backup));
  TERVOX_TRY(write_backup_note(backup, job_id, change.relative, change.expected_hash));

  JournalRecord row{change.relative, change.expected_hash, std::nullopt, std::nullopt, utf8_lossy(backup.string()),
                    std::nullopt,    std::nullopt};
  if (change.change) {
    row.stage = utf8_lossy(change.change->stage.string());
    row.new_hash = change.change->entry.hash;
    row.entry = TERVOX_TRY(entry_text(change.change->entry));
  }
  return row;
}

}  // namespace

std::expected<void, TwoWayError> apply_local_change(store::StoreConnection& conn, std::string_view job_id,
                                                    const fs::path& root, std::string_view relative,
                                                    const std::optional<std::string>& expected_hash,
                                                    const std::optional<StagedChange>& change,
                                                    const fs::path& state_dir) {
  const PlannedChange planned{std::string(relative), expected_hash, change};
  return apply_local_changes(conn, job_id, root, std::span(&planned, 1), state_dir);
}

std::expected<void, TwoWayError> apply_local_changes(store::StoreConnection& conn, std::string_view job_id,
                                                     const fs::path& root, std::span<const PlannedChange> changes,
                                                     const fs::path& state_dir) {
  std::vector<JournalRecord> rows;
  rows.reserve(changes.size());
  for (const PlannedChange& change : changes) rows.push_back(TERVOX_TRY(prepared_row(job_id, root, change, state_dir)));
  TERVOX_TRY(sync_folder(state_dir));
  // All rows or none: a crash between two of them cannot leave one change
  // of the set without the others.
  auto tx = TERVOX_TRY(stored(conn.begin(store::TransactionKind::Immediate)));
  for (const JournalRecord& row : rows) TERVOX_TRY(insert_row(conn, job_id, row));
  TERVOX_TRY(stored(tx.commit()));
  return recover_journal(conn, job_id, root);
}

std::expected<void, TwoWayError> apply_remote_move(store::StoreConnection& conn, std::string_view job_id,
                                                   const fs::path& root, const SyncEntry& old_entry,
                                                   const std::optional<std::string>& expected_local_hash,
                                                   const fs::path& staged, const SyncEntry& new_entry,
                                                   const fs::path& backup_dir) {
  const BeneathPath source = TERVOX_TRY(BeneathPath::open(root, old_entry.path));
  const BeneathPath target = TERVOX_TRY(BeneathPath::open(root, new_entry.path));
  const bool case_only = old_entry.path != new_entry.path && fold_case(old_entry.path) == fold_case(new_entry.path);
  if (exists(target) && !(case_only && TERVOX_TRY(same_file(source, target)))) {
    return std::unexpected(TwoWayError::refused(std::string(kMoveTargetTakenText)));
  }
  const bool source_exists = exists(source);
  if (source_exists) {
    const auto hash = TERVOX_TRY(current_hash(source));
    if (!expected_local_hash || hash != expected_local_hash) {
      return std::unexpected(TwoWayError::refused(std::string(kMoveSourceNotExpectedText)));
    }
  } else if (expected_local_hash) {
    return std::unexpected(TwoWayError::refused(std::string(kMoveSourceNotExpectedText)));
  }

  // The source stays where it is until the journal row exists: a copy is the
  // backup, and the recovery removes the source only once the new file is in
  // place. A crash before the row leaves the folder as it was.
  const fs::path backup = backup_dir / ("move-backup-" + random_hex());
  if (source_exists) TERVOX_TRY(copy_to_backup(source, backup));
  TERVOX_TRY(write_backup_note(backup, job_id, old_entry.path, expected_local_hash));
  TERVOX_TRY(sync_folder(backup_dir));
  const JournalRecord row{old_entry.path,
                          expected_local_hash,
                          new_entry.hash,
                          utf8_lossy(staged.string()),
                          utf8_lossy(backup.string()),
                          TERVOX_TRY(entry_text(new_entry)),
                          new_entry.path};
  TERVOX_TRY(insert_row(conn, job_id, row));
  return recover_journal(conn, job_id, root);
}

std::expected<void, TwoWayError> recover_journal(store::StoreConnection& conn, std::string_view job_id,
                                                 const fs::path& root) {
  const auto rows = TERVOX_TRY(list_journal(conn, job_id));
  for (const JournalRecord& row : rows) TERVOX_TRY(recover_row(conn, job_id, root, row));
  return {};
}

}  // namespace tervox::two_way
