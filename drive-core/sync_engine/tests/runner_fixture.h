#pragma once
// A real index database shared the way the application shares it, a service
// double over HTTPS on 127.0.0.1 with one signed-in account, and a job run
// context pointing at both. Every test gets its own data directory and its own
// server folder name, so tests of one suite share the double safely.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "tervox/fake_service/fake_service.h"
#include "tervox/foundation/ids.h"
#include "tervox/platform/clock.h"
#include "tervox/runtime/sync_runtime.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"
#include "tervox/sync_engine/job_context.h"
#include "tervox/tervox_file/file_hash.h"

namespace tervox::sync_engine::testing {

class RunnerTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto started = fake_service::FakeService::start();
    ASSERT_TRUE(started) << started.error().text();
    service_ = std::move(*started);
    account_ = service_->add_account("runner@example.test", "pw");
    session_ = service_->sign_in(account_).session_text();
  }
  static void TearDownTestSuite() { service_.reset(); }

  void SetUp() override {
    std::filesystem::create_directories(folder_);
    std::filesystem::create_directories(data_dir_);
    auto conn = store::open_store(data_dir_ / "drive.sqlite");
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(store::upsert_device(*conn, {"local-device", device_, "linux", "test", "2026-01-01T00:00:00.000Z"}));
    app_.store = std::make_shared<runtime::SharedStore>(std::optional<store::StoreConnection>(std::move(*conn)));
    app_.runtime = std::make_shared<runtime::SyncRuntime>();
    ctx_.app = app_;
    ctx_.data_dir = data_dir_;
    ctx_.device_public_id = device_;
    ctx_.service.base_url = service_->https_url();
    ctx_.service.client_settings.extra_ca_file = service_->ca_file().string();
    ctx_.clock = &clock_;
  }
  void TearDown() override {
    app_ = {};
    ctx_ = {};
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }

  // Runs `f` on the shared connection.
  template <class F>
  auto db(F&& f) {
    auto locked = app_.store->lock();
    EXPECT_TRUE(locked.has_value());
    return f(***locked);
  }

  void add_job(const std::string& id, store::SyncMode mode,
               store::EncryptionMode encryption = store::EncryptionMode::Plain) {
    const store::SyncJob job{id,  "local-device", folder_.string(), root_name_, "2026-01-01T00:00:00.000Z", encryption,
                             mode};
    ASSERT_TRUE(db([&](store::StoreConnection& c) { return store::upsert_job(c, job); }));
  }

  // A server folder of the job's name with this device attached at the job's
  // folder, recorded as the job's root; answers its id.
  std::string bind_existing_root(const std::string& job_id, const std::string& mode = "mirror") {
    const std::string root_id = service_->add_root(account_, root_name_, mode);
    service_->update_root(root_id, [&](fake_service::RootInfo& r) {
      r.devices.push_back({"device-entry-1", device_, "test", "linux", folder_.string(), true, true, std::nullopt});
    });
    EXPECT_TRUE(db([&](store::StoreConnection& c) { return store::set_job_remote_root(c, job_id, root_id); }));
    return root_id;
  }

  void write_file(const std::string& relative, const std::string& content) {
    const auto p = folder_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  // A file already on the server under the job's folder name.
  std::string add_server_file(const std::string& root_id, const std::string& relative, const std::string& content,
                              bool with_hash, const std::string& area = "plain") {
    fake_service::FileSpec spec;
    spec.root_id = root_id;
    spec.area = area;
    spec.path = relative;
    spec.size = content.size();
    spec.content = content;
    if (with_hash) spec.content_hash = sha256_text(content);
    return service_->add_file(spec);
  }

  static std::string sha256_text(const std::string& content) {
    const auto tmp = std::filesystem::temp_directory_path() / ("tervox-hash-" + new_random_id());
    std::ofstream(tmp, std::ios::binary) << content;
    auto h = tervox_file::sha256_file(tmp);
    std::filesystem::remove(tmp);
    return h ? *h : std::string();
  }

  std::int64_t count(const std::string& sql) {
    return db([&](store::StoreConnection& c) {
      auto v = c.query_scalar<std::int64_t>(sql);
      EXPECT_TRUE(v) << sql << ": " << v.error().text();
      return v ? *v : -1;
    });
  }
  std::string job_status(const std::string& id) {
    return db([&](store::StoreConnection& c) {
      auto v = c.query_scalar<std::string>("SELECT status FROM sync_jobs WHERE id = ?1", id);
      return v ? *v : std::string("<none>");
    });
  }
  std::string server_path(const std::string& relative) const { return root_name_ + "/" + relative; }

  static inline std::unique_ptr<fake_service::FakeService> service_;
  static inline std::string account_;
  static inline std::string session_;

  std::filesystem::path scratch_ = std::filesystem::temp_directory_path() / ("tervox-runner-" + new_random_id());
  std::filesystem::path data_dir_ = scratch_ / "data";
  std::filesystem::path folder_ = scratch_ / "folder";
  // Fixed length, so no folder name is a prefix of another.
  std::string root_name_ = "Docs-" + new_random_id();
  std::string device_ = "device-" + new_random_id();
  runtime::AppHandle app_;
  platform::FakeClock clock_;
  JobRunContext ctx_;
};

}  // namespace tervox::sync_engine::testing
