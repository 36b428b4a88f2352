/*
 * Gives tests of store-backed code a database, a folder of files and a runtime handle. SetUp
 * creates the directories first, then opens the store in one of them, then adds the device, the
 * job and its remote root. Helpers change the folder or read the tables through the same
 * connection the tested code is given, so a test sees its effects at once.
 */
#pragma once
// A real index database in a fresh data directory, with one plain mirror job
// whose folder lies in the same scratch directory.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tervox/foundation/ids.h"
#include "tervox/runtime/sync_runtime.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"

namespace tervox::sync_engine::testing {

// The bound of the tests' waits: each waits for the event itself, and only a
// hang reaches the bound, however slow and loaded the machine.
inline constexpr auto kHangDetector = std::chrono::minutes(3);

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder_);
    std::filesystem::create_directories(data_dir_);
    auto conn = store::open_store(data_dir_ / "drive.sqlite");
    ASSERT_TRUE(conn) << conn.error().text();
    conn_.emplace(std::move(*conn));
    ASSERT_TRUE(store::upsert_device(*conn_, {"local-device", "pub", "linux", "test", "2026-01-01T00:00:00.000Z"}));
    add_job("job", store::SyncMode::Mirror);
    ASSERT_TRUE(store::set_job_remote_root(*conn_, "job", "root-1"));
    app_.runtime = std::make_shared<runtime::SyncRuntime>();
  }
  void TearDown() override {
    // Drops the connection before its database file is removed, since some platforms refuse to
    // delete an open file.
    conn_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }

  void add_job(const std::string& id, store::SyncMode mode, const std::string& folder = "") {
    store::SyncJob job{id,
                       "local-device",
                       folder.empty() ? folder_.string() : folder,
                       "Docs",
                       "2026-01-01T00:00:00.000Z",
                       store::EncryptionMode::Plain,
                       mode};
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_TRUE(store::upsert_job(*conn_, job));
  }

  void write_file(const std::string& relative, std::size_t size = 3) {
    const auto p = folder_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
  }

  // A failed query fails the test and yields -1, which no COUNT(*) can equal.
  std::int64_t count(const std::string& sql) {
    auto v = conn_->query_scalar<std::int64_t>(sql);
    EXPECT_TRUE(v) << sql << ": " << v.error().text();
    return v ? *v : -1;
  }
  std::string job_status(const std::string& id = "job") {
    auto v = conn_->query_scalar<std::string>("SELECT status FROM sync_jobs WHERE id = ?1", id);
    return v ? *v : "<none>";
  }

  // Members initialize in declaration order, so this must stay above the two paths built from it.
  std::filesystem::path scratch_ = std::filesystem::temp_directory_path() / ("tervox-engine-" + new_random_id());
  std::filesystem::path data_dir_ = scratch_ / "data";
  std::filesystem::path folder_ = scratch_ / "folder";
  std::optional<store::StoreConnection> conn_;
  runtime::AppHandle app_;
};

}  // namespace tervox::sync_engine::testing
