#include "tervox/two_way/conflicts.h"

#include <map>

#include "tervox/foundation/expected.h"
#include "tervox/foundation/unicode.h"
#include "tervox/platform/file_ops.h"
#include "tervox/tervox_file/upload_staging.h"
#include "tervox/two_way/journal.h"
#include "tervox/two_way/local_files.h"
#include "tervox/two_way/local_tree.h"

namespace tervox::two_way {
namespace {

// The server copy a conflict row names, none without a row or a copy.
std::expected<std::optional<std::string>, TwoWayError> remote_copy_of(store::StoreConnection& conn,
                                                                      std::string_view job_id, std::string_view path) {
  auto copy = conn.query_optional<std::optional<std::string>>(
      "SELECT remote_copy FROM two_way_conflicts WHERE job_id=?1 AND path=?2", job_id, path);
  if (!copy) return std::unexpected(TwoWayError::from_store(copy.error()));
  if (!*copy) return std::optional<std::string>();
  return std::move(**copy);
}

// Removes a server copy no row names any more. For an encrypted job it is
// plaintext; a copy that cannot be removed now is swept at the start of the
// job's next run, so its failure changes nothing the caller could act on.
// The path comes from the store: one that does not lie in the job state
// folder once resolved (a link, a file elsewhere) is not this job's copy and
// is left alone, refused.
std::expected<void, TwoWayError> remove_copy(const std::optional<std::string>& copy,
                                             const std::filesystem::path& state_dir) {
  if (!copy) return {};
  const std::filesystem::path path(*copy);
  if (!tervox_file::path_inside_folder(state_dir, path)) {
    return std::unexpected(TwoWayError::refused(std::string(kCopyOutsideStateText)));
  }
  // Swept at the next run's start when it stays (see above).
  (void)platform::remove_file(path);
  return {};
}

}  // namespace

std::expected<std::string, TwoWayError> conflict_fingerprint(const std::optional<std::string>& local_hash,
                                                             const std::optional<SyncEntry>& server_entry) {
  std::string text = "[";
  if (local_hash) {
    auto quoted = json::write_record(*local_hash);
    if (!quoted) return std::unexpected(TwoWayError::refused(quoted.error().text()));
    text += *quoted;
  } else {
    text += "null";
  }
  text += ",";
  if (server_entry) {
    auto entry = write_sync_entry(*server_entry);
    if (!entry) return std::unexpected(TwoWayError::refused(entry.error()));
    text += *entry;
  } else {
    text += "null";
  }
  text += "]";
  return operation_id_hash(text);
}

std::expected<std::optional<std::string>, TwoWayError> record_conflict(
    store::StoreConnection& conn, std::string_view job_id, std::string_view path,
    const std::optional<std::string>& local_hash, const std::optional<SyncEntry>& server_entry,
    const TwoWayClient& client, std::string_view root_id, std::string_view area, const std::filesystem::path& state_dir,
    std::optional<tervox_file::MasterKeyView> master_key) {
  const std::string fingerprint = TERVOX_TRY(conflict_fingerprint(local_hash, server_entry));
  if (const auto row = TERVOX_TRY(load_conflict(conn, job_id, path)); row && row->fingerprint == fingerprint) {
    return row->resolution;
  }
  const std::optional<std::string> replaced_copy = TERVOX_TRY(remote_copy_of(conn, job_id, path));
  std::optional<std::string> remote_copy;
  if (server_entry) {
    const std::filesystem::path copy = state_dir / ("conflict-" + fingerprint);
    TERVOX_TRY(download_remote_version(client, root_id, area, *server_entry, copy, master_key));
    remote_copy = utf8_lossy(copy.string());
  }
  auto written = conn.execute(
      "INSERT INTO two_way_conflicts(job_id,path,fingerprint,reason,remote_copy,resolution) "
      "VALUES(?1,?2,?3,?4,?5,NULL)\n"
      "        ON CONFLICT(job_id,path) DO UPDATE SET fingerprint=excluded.fingerprint,reason=excluded.reason,"
      "remote_copy=excluded.remote_copy,resolution=NULL",
      job_id, path, fingerprint, kConflictReason, remote_copy);
  if (!written) return std::unexpected(TwoWayError::from_store(written.error()));
  if (replaced_copy != remote_copy) TERVOX_TRY(remove_copy(replaced_copy, state_dir));
  return std::optional<std::string>();
}

std::expected<void, TwoWayError> forget_conflict(store::StoreConnection& conn, std::string_view job_id,
                                                 std::string_view path, const std::filesystem::path& state_dir) {
  const std::optional<std::string> copy = TERVOX_TRY(remote_copy_of(conn, job_id, path));
  auto removed = conn.execute("DELETE FROM two_way_conflicts WHERE job_id=?1 AND path=?2", job_id, path);
  if (!removed) return std::unexpected(TwoWayError::from_store(removed.error()));
  return remove_copy(copy, state_dir);
}

// The reasons of blocked files and their fingerprints. Stored keys: the
// texts below with the names as they are, the «» around each name and the
// "blocked|" prefix are hashed into the fingerprints that rows stored by this
// and earlier versions hold; a rewording of any of them, however small,
// drops every stored answer to such a row at the next run. Never reword
// them (tests/stored_keys_test.cpp holds today's rows).
namespace {

std::string quoted(std::string_view path, NameQuoting quoting) {
  return "«" + (quoting == NameQuoting::Isolated ? bidi_isolated_path(path) : std::string(path)) + "»";
}

}  // namespace

std::string blocked_fingerprint(std::string_view reason_as_is) {
  return operation_id_hash("blocked|" + std::string(reason_as_is));
}

std::string invalid_name_text(std::string_view path, NameQuoting quoting) {
  return std::string(kInvalidSyncPathText) + " " + quoted(path, quoting) +
         ": такое имя недопустимо на других устройствах; переименуйте файл";
}
std::string case_twins_text(std::string_view path, std::string_view twin, NameQuoting quoting) {
  return std::string(kCaseCollisionText) + ": " + quoted(path, quoting) + " и " + quoted(twin, quoting) +
         "; переименуйте один из них";
}
std::string not_utf8_text(std::string_view shown, NameQuoting quoting) {
  return "Имя " + quoted(shown, quoting) + " записано не в UTF-8 и не синхронизируется; переименуйте файл";
}
std::string too_long_text(std::string_view path, NameQuoting quoting) {
  return "Путь " + quoted(path, quoting) + " слишком длинный для файловой системы этого ПК; файл не синхронизируется";
}
std::string folder_in_the_way_text(std::string_view path, NameQuoting quoting) {
  return "На месте файла " + quoted(path, quoting) + " на этом ПК папка; файл и папка оставлены как есть";
}
std::string file_in_the_way_text(std::string_view path, std::string_view blocker, NameQuoting quoting) {
  return "Файл " + quoted(path, quoting) + " не записан: " + quoted(blocker, quoting) +
         " на этом ПК не папка; оба оставлены как есть";
}
std::string special_file_in_the_way_text(std::string_view path, NameQuoting quoting) {
  return "На месте файла " + quoted(path, quoting) + " на этом ПК особый файл (не обычный); оба оставлены как есть";
}

std::expected<void, TwoWayError> record_blocked_files(store::StoreConnection& conn, std::string_view job_id,
                                                      const std::vector<BlockedFile>& blocked) {
  struct Row {
    std::string path, fingerprint, reason;
  };
  std::vector<Row> rows;
  auto read = conn.query_each(
      "SELECT path,fingerprint,reason FROM two_way_conflicts WHERE job_id=?1",
      [&](const store::Statement& row) -> std::expected<void, store::StoreError> {
        rows.push_back(Row{TERVOX_TRY(row.column<std::string>(0)), TERVOX_TRY(row.column<std::string>(1)),
                           TERVOX_TRY(row.column<std::string>(2))});
        return {};
      },
      job_id);
  if (!read) return std::unexpected(TwoWayError::from_store(read.error()));
  std::map<std::string_view, const BlockedFile*> wanted;
  for (const BlockedFile& file : blocked) wanted.emplace(file.path, &file);
  auto tx = conn.begin(store::TransactionKind::Immediate);
  if (!tx) return std::unexpected(TwoWayError::from_store(tx.error()));
  for (const Row& row : rows) {
    const auto it = wanted.find(row.path);
    const bool same = it != wanted.end() && row.fingerprint == it->second->fingerprint;
    if (same) {
      // A row stored before names were isolated holds its text with the
      // names as they are: it is shown in today's form from now on, with its
      // fingerprint and answer kept.
      if (row.reason != it->second->reason) {
        auto shown = conn.execute("UPDATE two_way_conflicts SET reason=?1 WHERE job_id=?2 AND path=?3",
                                  it->second->reason, job_id, row.path);
        if (!shown) return std::unexpected(TwoWayError::from_store(shown.error()));
      }
      wanted.erase(it);
    } else if (it == wanted.end() && row.reason != kConflictReason) {
      // Every row record_conflict files holds kConflictReason, a stored key;
      // any other row is a blocked file. (Its fingerprint cannot tell: that
      // of a name shown isolated is made from the text with the name as it
      // is.)
      auto gone = conn.execute("DELETE FROM two_way_conflicts WHERE job_id=?1 AND path=?2", job_id, row.path);
      if (!gone) return std::unexpected(TwoWayError::from_store(gone.error()));
    }
  }
  for (const auto& [path, file] : wanted) {
    auto written = conn.execute(
        "INSERT INTO two_way_conflicts(job_id,path,fingerprint,reason,remote_copy,resolution) VALUES(?1,?2,?3,?4,NULL,"
        "NULL) ON CONFLICT(job_id,path) DO UPDATE SET fingerprint=excluded.fingerprint,reason=excluded.reason,"
        "remote_copy=NULL,resolution=NULL",
        job_id, file->path, file->fingerprint, file->reason);
    if (!written) return std::unexpected(TwoWayError::from_store(written.error()));
  }
  auto committed = tx->commit();
  if (!committed) return std::unexpected(TwoWayError::from_store(committed.error()));
  return {};
}

std::expected<std::vector<SyncConflictItem>, TwoWayError> list_pending(const std::filesystem::path& database,
                                                                       std::string_view job_id) {
  auto conn = TERVOX_TRY(open_private_connection(database));
  return list_pending_items(conn, job_id);
}

std::expected<void, TwoWayError> resolve_conflict(const std::filesystem::path& database, std::string_view job_id,
                                                  std::string_view path, std::string_view choice) {
  if (choice != "local" && choice != "remote" && choice != "both") {
    return std::unexpected(TwoWayError::refused(std::string(kUnknownResolutionText)));
  }
  auto conn = TERVOX_TRY(open_private_connection(database));
  auto changed =
      conn.execute("UPDATE two_way_conflicts SET resolution=?1 WHERE job_id=?2 AND path=?3", choice, job_id, path);
  if (!changed) return std::unexpected(TwoWayError::from_store(changed.error()));
  if (*changed != 1) return std::unexpected(TwoWayError::refused(std::string(kConflictNotFoundText)));
  return {};
}

}  // namespace tervox::two_way
