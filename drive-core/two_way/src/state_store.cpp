/*
 * Holds the tables of the two-way synchronization and the queries that read and change them. The
 * reads go through two helpers that convert rows with a small function and turn a store error into
 * a TwoWayError. A deletion request is tied to a path and a fingerprint: it waits until it is
 * answered, and asking with another fingerprint makes it wait again. Functions that take a
 * database path open a connection of their own, while the others use the caller's, and the ones
 * that write deletion requests in several steps join a transaction already open there.
 */
#include "tervox/two_way/state_store.h"

#include <utility>

#include "tervox/foundation/expected.h"
#include "tervox/store/jobs.h"

namespace tervox::two_way {
namespace {

using store::Statement;
using store::StoreError;

// Each statement can run again on every opening, but a table that exists is left as it is: a
// column added here would not reach a database that already has the table. In
// sync_deletion_requests, approved is NULL while no answer was given, 0 for a refusal and another
// integer for an approval. Uploads are keyed by the operation alone and carry no job id.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS two_way_baseline(job_id TEXT NOT NULL, file_id TEXT NOT NULL, entry TEXT NOT NULL, PRIMARY KEY(job_id,file_id));
CREATE TABLE IF NOT EXISTS two_way_conflicts(job_id TEXT NOT NULL, path TEXT NOT NULL, fingerprint TEXT NOT NULL, reason TEXT NOT NULL, remote_copy TEXT, resolution TEXT, PRIMARY KEY(job_id,path));
CREATE TABLE IF NOT EXISTS two_way_journal(job_id TEXT NOT NULL, path TEXT NOT NULL, old_hash TEXT, new_hash TEXT, stage TEXT, backup TEXT NOT NULL, entry TEXT, new_path TEXT, PRIMARY KEY(job_id,path));
CREATE TABLE IF NOT EXISTS two_way_local_ids(job_id TEXT NOT NULL, file_id TEXT NOT NULL, local_id TEXT NOT NULL, PRIMARY KEY(job_id,file_id));
CREATE TABLE IF NOT EXISTS two_way_uploads(operation TEXT PRIMARY KEY, upload_id TEXT);
CREATE TABLE IF NOT EXISTS sync_deletion_requests(job_id TEXT NOT NULL, path TEXT NOT NULL, fingerprint TEXT NOT NULL, reason TEXT NOT NULL, approved INTEGER, PRIMARY KEY(job_id,path));
)sql";

TwoWayError store_error(const StoreError& e) { return TwoWayError::from_store(e); }

// NULL -> none; an INTEGER -> true unless 0; any other storage class fails.
std::expected<std::optional<bool>, StoreError> optional_flag(const Statement& row, int index) {
  auto value = row.column<std::optional<std::int64_t>>(index);
  if (!value) return std::unexpected(std::move(value).error());
  if (!*value) return std::optional<bool>();
  return std::optional<bool>(**value != 0);
}

// The first row of a query, converted by `convert`; none without a row.
template <class T, class Convert, class... Args>
std::expected<std::optional<T>, TwoWayError> first_row(StoreConnection& conn, std::string_view sql, Convert convert,
                                                       const Args&... args) {
  std::optional<T> found;
  auto done = conn.query_each(
      sql,
      [&](const Statement& row) -> std::expected<void, StoreError> {
        // Later rows are passed over without being converted, so only a bad value in the first one
        // can fail the query.
        if (found) return {};
        auto value = convert(row);
        if (!value) return std::unexpected(std::move(value).error());
        found.emplace(std::move(*value));
        return {};
      },
      args...);
  if (!done) return std::unexpected(store_error(done.error()));
  return found;
}

// Every row of a query, in the order the SQL gives. One row that cannot be converted fails the
// whole call, and the rows read before it are dropped, so a caller never works with a partial
// list.
template <class T, class Convert, class... Args>
std::expected<std::vector<T>, TwoWayError> all_rows(StoreConnection& conn, std::string_view sql, Convert convert,
                                                    const Args&... args) {
  std::vector<T> rows;
  auto done = conn.query_each(
      sql,
      [&](const Statement& row) -> std::expected<void, StoreError> {
        auto value = convert(row);
        if (!value) return std::unexpected(std::move(value).error());
        rows.push_back(std::move(*value));
        return {};
      },
      args...);
  if (!done) return std::unexpected(store_error(done.error()));
  return rows;
}

// Reads column 0, so it fits only queries that select the wanted text first. A NULL-able column
// needs a converter of its own.
std::expected<std::string, StoreError> text_column(const Statement& row) { return row.column<std::string>(0); }

// The part of a deletion request that decides its answer; approved is none while the request
// waits.
struct RequestRow {
  std::string fingerprint;
  std::optional<bool> approved;
};

// The read and the write are two statements, so the caller must hold a transaction around them.
// Otherwise another connection could record and approve the same fingerprint in between, and the
// write would set that approval back to NULL.
std::expected<DeletionAnswer, TwoWayError> upsert_in_transaction(StoreConnection& conn, std::string_view job_id,
                                                                 std::string_view path, std::string_view fingerprint,
                                                                 std::string_view reason) {
  auto row = TERVOX_TRY(first_row<RequestRow>(
      conn, "SELECT fingerprint,approved FROM sync_deletion_requests WHERE job_id=?1 AND path=?2",
      [](const Statement& r) -> std::expected<RequestRow, StoreError> {
        auto fp = r.column<std::string>(0);
        if (!fp) return std::unexpected(std::move(fp).error());
        auto approved = optional_flag(r, 1);
        if (!approved) return std::unexpected(std::move(approved).error());
        return RequestRow{std::move(*fp), *approved};
      },
      job_id, path));
  // The same deletion asked again leaves the row untouched, so an answer survives repeated runs.
  // The stored reason stays too, even if this call brings another one.
  if (row && row->fingerprint == fingerprint) {
    if (!row->approved) return DeletionAnswer::Waiting;
    return *row->approved ? DeletionAnswer::Approved : DeletionAnswer::Refused;
  }
  // An answer holds only for the fingerprint it was given to. If the row has fingerprint A with
  // approved=1 and the call brings B, the row becomes B with approved=NULL and the result is
  // Waiting, so the approval of A never lets B through.
  auto written = conn.execute(
      "INSERT INTO sync_deletion_requests(job_id,path,fingerprint,reason,approved) VALUES(?1,?2,?3,?4,NULL) "
      "ON CONFLICT(job_id,path) DO UPDATE SET fingerprint=excluded.fingerprint,reason=excluded.reason,approved=NULL",
      job_id, path, fingerprint, reason);
  if (!written) return std::unexpected(store_error(written.error()));
  return DeletionAnswer::Waiting;
}

}  // namespace

std::expected<void, TwoWayError> two_way_schema(StoreConnection& conn) {
  if (auto r = conn.execute_batch(kSchema); !r) return std::unexpected(store_error(r.error()));
  return {};
}

std::expected<StoreConnection, TwoWayError> open_private_connection(const std::filesystem::path& database) {
  auto conn = store::StoreConnection::open(database.string());
  if (!conn) return std::unexpected(store_error(conn.error()));
  // Set before the schema runs, so that those statements already wait for a lock held by another
  // connection and do not fail at once.
  if (auto r = conn->set_busy_timeout_ms(kPrivateBusyTimeoutMs); !r) return std::unexpected(store_error(r.error()));
  TERVOX_TRY(two_way_schema(*conn));
  return std::move(*conn);
}

std::expected<DeletionAnswer, TwoWayError> record_deletion_request(StoreConnection& conn, std::string_view job_id,
                                                                   std::string_view path, std::string_view fingerprint,
                                                                   std::string_view reason) {
  // Inside the caller's transaction its own boundaries hold.
  if (conn.in_transaction()) return upsert_in_transaction(conn, job_id, path, fingerprint, reason);
  // An immediate transaction takes the write lock before the SELECT, so no other connection can
  // change the row between reading and writing it.
  auto tx = conn.begin(store::TransactionKind::Immediate);
  if (!tx) return std::unexpected(store_error(tx.error()));
  const DeletionAnswer answer = TERVOX_TRY(upsert_in_transaction(conn, job_id, path, fingerprint, reason));
  if (auto c = tx->commit(); !c) return std::unexpected(store_error(c.error()));
  return answer;
}

// Folds the answer into whether the deletion may go ahead: Waiting and Refused both give false. A
// caller that must tell them apart needs record_deletion_request.
std::expected<bool, TwoWayError> upsert_deletion_request(StoreConnection& conn, std::string_view job_id,
                                                         std::string_view path, std::string_view fingerprint,
                                                         std::string_view reason) {
  return TERVOX_TRY(record_deletion_request(conn, job_id, path, fingerprint, reason)) == DeletionAnswer::Approved;
}

// The new connection has no transaction open, so the request is committed before this returns and
// does not depend on what the caller does with its own connection. A caller holding a write
// transaction on the same database would block it until the busy timeout ends.
std::expected<bool, TwoWayError> request_trash_approval(const std::filesystem::path& database, std::string_view job_id,
                                                        std::string_view path, std::string_view fingerprint) {
  auto conn = TERVOX_TRY(open_private_connection(database));
  return upsert_deletion_request(conn, job_id, path, fingerprint, kTrashApprovalReason);
}

// Stores the user's answer, with the fingerprint as part of the condition, so that it reaches only
// the deletion it was given for. An earlier answer to the same fingerprint can be replaced, for
// example a refusal by an approval.
std::expected<void, TwoWayError> approve_deletion(const std::filesystem::path& database, std::string_view job_id,
                                                  std::string_view path, std::string_view fingerprint, bool approve) {
  auto conn = TERVOX_TRY(open_private_connection(database));
  auto changed =
      conn.execute("UPDATE sync_deletion_requests SET approved=?1 WHERE job_id=?2 AND path=?3 AND fingerprint=?4",
                   approve ? 1 : 0, job_id, path, fingerprint);
  if (!changed) return std::unexpected(store_error(changed.error()));
  // Job and path are the primary key, so at most one row can match. Zero means that the request
  // was removed or now has another fingerprint. Giving the same answer twice still matches one row
  // and succeeds.
  if (*changed != 1) return std::unexpected(TwoWayError::refused(std::string(kDeletionRequestChangedText)));
  return {};
}

// Removes the request whatever its fingerprint or answer. A path without a request is no error.
std::expected<void, TwoWayError> delete_deletion_request(StoreConnection& conn, std::string_view job_id,
                                                         std::string_view path) {
  auto r = conn.execute("DELETE FROM sync_deletion_requests WHERE job_id=?1 AND path=?2", job_id, path);
  if (!r) return std::unexpected(store_error(r.error()));
  return {};
}

std::expected<std::uint64_t, TwoWayError> forget_deletion_requests(
    StoreConnection& conn, std::string_view job_id, const std::function<bool(std::string_view path)>& moot) {
  // The paths are read in full first, so that moot is called, and the rows are deleted, with no
  // query still running. moot also runs before the transaction below begins and so does not
  // lengthen its write lock.
  std::vector<std::string> paths = TERVOX_TRY(
      all_rows<std::string>(conn, "SELECT path FROM sync_deletion_requests WHERE job_id=?1", text_column, job_id));
  std::erase_if(paths, [&](const std::string& path) { return !moot(path); });
  // Most runs find nothing moot and write nothing. A request answered between
  // the reading and its removal is removed all the same: the answer was
  // given to a deletion this run no longer sees.
  if (paths.empty()) return 0;
  // Stops at the first failure, which the caller then gets in place of a count.
  const auto remove_all = [&]() -> std::expected<void, TwoWayError> {
    for (const std::string& path : paths) TERVOX_TRY(delete_deletion_request(conn, job_id, path));
    return {};
  };
  // Inside the caller's transaction its own boundaries hold.
  if (conn.in_transaction()) {
    // No commit here: the removals become permanent only when the caller commits.
    TERVOX_TRY(remove_all());
  } else {
    auto tx = conn.begin(store::TransactionKind::Immediate);
    if (!tx) return std::unexpected(store_error(tx.error()));
    TERVOX_TRY(remove_all());
    if (auto c = tx->commit(); !c) return std::unexpected(store_error(c.error()));
  }
  // Counts the paths found moot, not the rows deleted: a request that another connection removed
  // in the meantime is still included.
  return paths.size();
}

// This loader and the two after it have no SQL of their own: they pass on the store's answer and
// turn its error into a TwoWayError.
std::expected<std::string, TwoWayError> load_remote_root_id(StoreConnection& conn, std::string_view job_id) {
  return TERVOX_TRY_MAP(store::bound_remote_root_id(conn, job_id), store_error);
}

std::expected<std::string, TwoWayError> load_job_local_path(StoreConnection& conn, std::string_view job_id) {
  return TERVOX_TRY_MAP(store::job_local_path(conn, job_id), store_error);
}

std::expected<std::string, TwoWayError> load_job_device_public_id(StoreConnection& conn, std::string_view job_id) {
  return TERVOX_TRY_MAP(store::job_device_public_id(conn, job_id), store_error);
}

// None means that no local id is recorded for the server file. The primary key allows one row at
// most, so taking the first loses nothing.
std::expected<std::optional<std::string>, TwoWayError> load_local_id(StoreConnection& conn, std::string_view job_id,
                                                                     std::string_view file_id) {
  return first_row<std::string>(conn, "SELECT local_id FROM two_way_local_ids WHERE job_id=?1 AND file_id=?2",
                                text_column, job_id, file_id);
}

// The stored answer for a path, without comparing fingerprints: it belongs to whichever deletion
// the row holds now. Use record_deletion_request where the answer must fit a certain deletion.
std::expected<std::optional<bool>, TwoWayError> load_deletion_approval(StoreConnection& conn, std::string_view job_id,
                                                                       std::string_view path) {
  auto row = TERVOX_TRY(first_row<std::optional<bool>>(
      conn, "SELECT approved FROM sync_deletion_requests WHERE job_id=?1 AND path=?2",
      [](const Statement& r) { return optional_flag(r, 0); }, job_id, path));
  // The outer optional is empty without a row and the inner one while the answer is NULL. Both
  // become none here, so the caller cannot tell a missing request from a waiting one.
  if (!row) return std::optional<bool>();
  return *row;
}

// None means no conflict is stored for the path; a row whose resolution is none is a conflict
// still without one.
std::expected<std::optional<ConflictRow>, TwoWayError> load_conflict(StoreConnection& conn, std::string_view job_id,
                                                                     std::string_view path) {
  return first_row<ConflictRow>(
      conn, "SELECT fingerprint,resolution FROM two_way_conflicts WHERE job_id=?1 AND path=?2",
      [](const Statement& r) -> std::expected<ConflictRow, StoreError> {
        auto fp = r.column<std::string>(0);
        if (!fp) return std::unexpected(std::move(fp).error());
        auto resolution = r.column<std::optional<std::string>>(1);
        if (!resolution) return std::unexpected(std::move(resolution).error());
        return ConflictRow{std::move(*fp), std::move(*resolution)};
      },
      job_id, path);
}

// The records come in no promised order, as the query has no ORDER BY. The column numbers in the
// converter follow the SELECT list, so a change to one needs the same change in the other. The
// entry stays text and is not parsed here.
std::expected<std::vector<JournalRecord>, TwoWayError> list_journal(StoreConnection& conn, std::string_view job_id) {
  return all_rows<JournalRecord>(
      conn, "SELECT path,old_hash,new_hash,stage,backup,entry,new_path FROM two_way_journal WHERE job_id=?1",
      [](const Statement& r) -> std::expected<JournalRecord, StoreError> {
        JournalRecord rec;
        rec.path = TERVOX_TRY(r.column<std::string>(0));
        rec.old_hash = TERVOX_TRY(r.column<std::optional<std::string>>(1));
        rec.new_hash = TERVOX_TRY(r.column<std::optional<std::string>>(2));
        rec.stage = TERVOX_TRY(r.column<std::optional<std::string>>(3));
        rec.backup = TERVOX_TRY(r.column<std::string>(4));
        rec.entry = TERVOX_TRY(r.column<std::optional<std::string>>(5));
        rec.new_path = TERVOX_TRY(r.column<std::optional<std::string>>(6));
        return rec;
      },
      job_id);
}

// Gives the stored texts unparsed and in no promised order, so one that cannot be read as an entry
// does not fail this call.
std::expected<std::vector<std::string>, TwoWayError> list_baseline_entries(StoreConnection& conn,
                                                                           std::string_view job_id) {
  return all_rows<std::string>(conn, "SELECT entry FROM two_way_baseline WHERE job_id=?1", text_column, job_id);
}

// Conflicts come first and deletions after them, each group sorted by path but not merged: a
// conflict on b and a deletion of a give b, then a. A path in both tables appears twice. Conflicts
// are listed whether or not they have a resolution.
std::expected<std::vector<SyncConflictItem>, TwoWayError> list_pending_items(StoreConnection& conn,
                                                                             std::string_view job_id) {
  auto items = TERVOX_TRY(all_rows<SyncConflictItem>(
      conn, "SELECT path,reason,remote_copy FROM two_way_conflicts WHERE job_id=?1 ORDER BY path",
      [](const Statement& r) -> std::expected<SyncConflictItem, StoreError> {
        SyncConflictItem item;
        item.path = TERVOX_TRY(r.column<std::string>(0));
        item.reason = TERVOX_TRY(r.column<std::string>(1));
        item.remote_copy = TERVOX_TRY(r.column<std::optional<std::string>>(2));
        return item;
      },
      job_id));
  // Refused requests stay in the list beside the waiting ones, so they can still be approved
  // later; approved ones drop out.
  auto deletions = TERVOX_TRY(all_rows<SyncConflictItem>(
      conn,
      "SELECT path,reason,fingerprint FROM sync_deletion_requests WHERE job_id=?1 AND (approved IS NULL OR "
      "approved=0) ORDER BY path",
      [](const Statement& r) -> std::expected<SyncConflictItem, StoreError> {
        SyncConflictItem item;
        item.path = TERVOX_TRY(r.column<std::string>(0));
        item.reason = TERVOX_TRY(r.column<std::string>(1));
        // Only deletions carry this value. It is what approve_deletion compares, so an answer must
        // bring back the fingerprint listed here.
        item.deletion_fingerprint = TERVOX_TRY(r.column<std::string>(2));
        return item;
      },
      job_id));
  for (SyncConflictItem& d : deletions) items.push_back(std::move(d));
  return items;
}

}  // namespace tervox::two_way
