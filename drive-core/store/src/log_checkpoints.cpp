#include "log_checkpoints.h"

#include <sqlite3.h>

namespace tervox::store::internal {
namespace {

int checkpoint_after_commit(void*, sqlite3* db, const char* schema, int log_pages) {
  if (log_pages < kAutoCheckpointPages) return SQLITE_OK;
  const int mode = log_pages >= kRewindPages ? SQLITE_CHECKPOINT_RESTART : SQLITE_CHECKPOINT_PASSIVE;
  // A checkpoint that cannot finish (a reader still on the log when the busy
  // handler gives up) leaves the log whole and the commit done; a later
  // commit checkpoints again, so the result is not the commit's.
  sqlite3_wal_checkpoint_v2(db, schema, mode, nullptr, nullptr);
  return SQLITE_OK;
}

}  // namespace

void use_log_checkpoints(StoreConnection& conn) { sqlite3_wal_hook(conn.raw(), checkpoint_after_commit, nullptr); }

void pause_log_checkpoints(StoreConnection& conn) { sqlite3_wal_hook(conn.raw(), nullptr, nullptr); }

}  // namespace tervox::store::internal
