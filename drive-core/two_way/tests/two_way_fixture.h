/*
 * Opens a new database for each test and keeps its connection in `conn_`, which the helpers use to
 * write and read rows. `SetUp` has to finish first: it applies the two-way tables and stores the
 * device "dev" that `add_job` names as the owner of its jobs. A failed statement fails the test
 * with its SQL in the message.
 */
#pragma once
// A migrated index database in a fresh temporary folder with one device and
// the two-way tables, plus helpers to arrange and read rows.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tervox/foundation/ids.h"
#include "tervox/testing/scratch_dir.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"
#include "tervox/two_way/state_store.h"

namespace tervox::two_way::testing {

using tervox::testing::ScratchDir;

class TwoWayStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = store::open_store(db_path());
    ASSERT_TRUE(conn) << conn.error().text();
    conn_.emplace(std::move(*conn));
    auto schema = two_way_schema(*conn_);
    ASSERT_TRUE(schema) << schema.error().text();
    auto d = store::upsert_device(*conn_, store::DeviceRecord{"dev", "pub-1", "linux", "test", "2026-01-01T00:00:00.000Z"});
    ASSERT_TRUE(d) << d.error().text();
  }

  std::filesystem::path db_path() const { return scratch_.path / "drive.sqlite"; }

  // The root id goes in with a separate UPDATE after the upsert; with the default empty id the
  // column stays as `upsert_job` left it.
  void add_job(const std::string& id, const std::string& local_path, const std::string& remote_root_id = "") {
    auto r = store::upsert_job(*conn_, store::SyncJob{id, "dev", local_path, "Root", "2026-01-01T00:00:00.000Z",
                                                      store::EncryptionMode::Plain, store::SyncMode::SyncVersions});
    ASSERT_TRUE(r) << r.error().text();
    if (!remote_root_id.empty()) exec_bound("UPDATE sync_jobs SET remote_root_id=?1 WHERE id=?2", remote_root_id, id);
  }

  void exec(const std::string& sql) {
    auto r = conn_->execute_batch(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  template <class... Args>
  void exec_bound(const std::string& sql, const Args&... args) {
    auto r = conn_->execute(sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  // ASSERT macros return void and can't be used here, so a failed query is reported by EXPECT and
  // gives -1, a value no COUNT yields.
  std::int64_t count(const std::string& sql) {
    auto v = conn_->query_scalar<std::int64_t>(sql);
    EXPECT_TRUE(v) << sql << ": " << v.error().text();
    return v ? *v : -1;
  }
  // A failed query, a missing row and a NULL column all give nullopt; only the failed query also
  // fails the test.
  std::optional<std::string> text(const std::string& sql) {
    auto v = conn_->query_optional<std::optional<std::string>>(sql);
    EXPECT_TRUE(v) << sql << ": " << v.error().text();
    if (!v || !*v) return std::nullopt;
    return **v;
  }

  // Declared before `conn_`, so the connection is destroyed before the folder that holds its
  // database.
  ScratchDir scratch_;
  std::optional<store::StoreConnection> conn_;
};

}  // namespace tervox::two_way::testing
