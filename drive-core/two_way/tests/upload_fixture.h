#pragma once
// A two-way job "job" of root "Docs" on a migrated index database, with the
// two-way client of a signed-in account of the service double, for the
// upload tests of either area.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tervox/store/jobs.h"
#include "tervox/testing/scratch_dir.h"
#include "tervox/testing/service_fixture.h"
#include "tervox/two_way/client.h"
#include "tervox/two_way/state_store.h"

namespace tervox::two_way::testing {

class UploadServiceTest : public transport::testing::ServiceTest {
 protected:
  void prepare(store::EncryptionMode encryption) {
    ServiceTest::SetUp();
    root_id_ = service->add_root(session.account_id, "Docs", "sync");
    auto conn = store::open_store(scratch_.path / "drive.sqlite");
    ASSERT_TRUE(conn) << conn.error().text();
    conn_.emplace(std::move(*conn));
    ASSERT_TRUE(two_way_schema(*conn_));
    ASSERT_TRUE(store::upsert_device(*conn_, store::DeviceRecord{"dev", "pub-1", "linux", "t", "t"}));
    ASSERT_TRUE(store::upsert_job(
        *conn_, store::SyncJob{"job", "dev", root_.string(), "Docs", "t", encryption, store::SyncMode::SyncVersions}));
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(state_);
    transport::ClientSettings settings;
    settings.extra_ca_file = ca();
    auto c = new_two_way_client(service->https_url(), session.session_text(), settings);
    ASSERT_TRUE(c) << c.error().text();
    client_.emplace(std::move(*c));
  }

  std::string root_id_;
  tervox::testing::ScratchDir scratch_;
  std::filesystem::path root_ = scratch_.path / "root";
  std::filesystem::path state_ = scratch_.path / "state";
  std::optional<store::StoreConnection> conn_;
  std::optional<TwoWayClient> client_;
};

}  // namespace tervox::two_way::testing
