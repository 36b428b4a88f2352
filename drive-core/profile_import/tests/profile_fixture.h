/*
 * Gives each test its own temporary tree holding a new data directory and, next to it, the
 * directory of an old profile. SetUp fixes the paths and creates the directories but no database;
 * that exists once a test calls make_old_profile, whose returned connection then goes to insert.
 * TearDown deletes the tree.
 */
#pragma once
// A data directory beside a previous profile "com.tervox.drive/drive.sqlite"
// whose `sync_jobs` table the tests fill by hand.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tervox/store/connection.h"

namespace tervox::profile_import::testing {

namespace fs = std::filesystem;

// The defaults pass parse_profile_fields, so a test fills in id, local_path and the field it is
// about.
struct OldRow {
  std::string id;
  std::string device_id = "local-device";
  std::string local_path;
  std::optional<std::string> remote_root_id = std::nullopt;
  std::string remote_root_name = "Root";
  std::string mode = "mirror";
  std::string encryption = "plain";
  std::string priority = "medium";
};

// insert names no status, so its rows hold NULL there.
inline constexpr const char* kOldSchemaWithPriority =
    "CREATE TABLE sync_jobs (id TEXT PRIMARY KEY, device_id TEXT, local_path TEXT, remote_root_id TEXT, "
    "remote_root_name TEXT, mode TEXT, encryption TEXT, priority TEXT, status TEXT)";

class ProfileDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so the text must be writable and afterwards holds the
    // real directory name.
    std::string pattern = (fs::temp_directory_path() / "tervox-profile-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    data_dir = root / "com.tervox.drive.pilot";
    old_dir = root / "com.tervox.drive";
    fs::create_directories(data_dir);
    fs::create_directories(old_dir);
    old_db = old_dir / "drive.sqlite";
  }
  void TearDown() override {
    // With an error code, a failed removal is ignored instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Creates the old database with `schema` (a CREATE TABLE text, or empty for
  // a database without sync_jobs).
  store::StoreConnection make_old_profile(const std::string& schema = kOldSchemaWithPriority) {
    auto conn = store::StoreConnection::open(old_db.string());
    EXPECT_TRUE(conn.has_value());
    if (!schema.empty()) {
      EXPECT_TRUE(conn->execute_batch(schema).has_value());
    }
    // SQLite writes a new database file at its first change, so this table makes a real database
    // even when the schema is empty.
    EXPECT_TRUE(conn->execute_batch("CREATE TABLE IF NOT EXISTS other (x)").has_value());
    return std::move(*conn);
  }

  // A failed ASSERT leaves just this function; the calling test runs on.
  static void insert(store::StoreConnection& conn, const OldRow& row) {
    auto done = conn.execute(
        "INSERT INTO sync_jobs (id, device_id, local_path, remote_root_id, remote_root_name, mode, encryption, "
        "priority) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        row.id, row.device_id, row.local_path, row.remote_root_id, row.remote_root_name, row.mode, row.encryption,
        row.priority);
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }

  fs::path root;
  fs::path data_dir;
  fs::path old_dir;
  fs::path old_db;
};

}  // namespace tervox::profile_import::testing
