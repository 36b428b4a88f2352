/*
 * Starts one HTTPS service double with one account for the whole suite, and gives each test a
 * fresh installation and a queue handle pointed at that double. A test begins signed out: it calls
 * the sign-in helper when it needs one, adds jobs, starts the queue through the handle and then
 * polls the shared runtime state until the queue stops. What a test leaves on the double, such as
 * server folders or account security, is still there for the next one.
 */
#pragma once
// One installation of the application (data directory, credential store,
// shared states) signed in to a service double over HTTPS on 127.0.0.1, and
// the queue's application handle over both.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "hang_detector.h"
#include "tervox/account/service.h"
#include "tervox/account/sign_in.h"
#include "tervox/fake_service/fake_service.h"
#include "tervox/foundation/ids.h"
#include "tervox/queue/queue_app.h"
#include "tervox/store/jobs.h"
#include "tervox/testing/app_state_fixture.h"

namespace tervox::queue::testing {

// The members are public because table-driven cases reach them through a plain QueueTest
// reference, which protected access would refuse even inside a TEST_F body.
class QueueTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto started = fake_service::FakeService::start();
    ASSERT_TRUE(started) << started.error().text();
    service_ = std::move(*started);
    account_ = service_->add_account("queue@example.test", "secret-pw");
  }
  static void TearDownTestSuite() { service_.reset(); }

  void SetUp() override {
    qapp_.app = test_app_.app;
    qapp_.secrets = test_app_.secrets;
    qapp_.runtime = test_app_.runtime;
    qapp_.service.base_url = service_->https_url();
    qapp_.service.client_settings.extra_ca_file = service_->ca_file().string();
  }
  // The runner works in the background, so a queue still running has to end before the members it
  // uses are destroyed.
  void TearDown() override { wait_idle(); }

  void sign_in() {
    account::AccountService svc;
    svc.base_url = service_->https_url();
    svc.client_settings = qapp_.service.client_settings;
    auto r = account::login(*test_app_.secrets, svc, {"queue@example.test", secrets::SecretString("secret-pw")});
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->signed_in);
  }

  // A plain job over a folder of `files` small files, with its own server folder name.
  std::string add_job(const std::string& id, store::SyncMode mode, int files = 3,
                      store::EncryptionMode encryption = store::EncryptionMode::Plain) {
    const auto folder = test_app_.folder(id);
    for (int i = 0; i < files; ++i) {
      // The id is part of the content, so equal file names in two jobs differ: f0.txt holds "a-0"
      // in one and "b-0" in the other.
      std::ofstream(folder / ("f" + std::to_string(i) + ".txt"), std::ios::binary) << id << "-" << i;
    }
    // The double outlives the test, so a fixed name could meet a folder left by an earlier one.
    const std::string name = "Q-" + new_random_id();
    store::SyncJob job{id, "local-device", folder.string(), name, "2026-01-01T00:00:00.000Z", encryption, mode};
    auto store = app_state::lock_store(*test_app_.app);
    EXPECT_TRUE(store);
    EXPECT_TRUE(store::upsert_job(**store, job));
    return name;
  }
  std::string job_status(const std::string& id) {
    auto store = app_state::lock_store(*test_app_.app);
    auto v = (*store)->query_scalar<std::string>("SELECT status FROM sync_jobs WHERE id=?1", id);
    return v ? *v : "<none>";
  }
  void sql(const std::string& text) {
    auto store = app_state::lock_store(*test_app_.app);
    ASSERT_TRUE((*store)->execute_batch(text));
  }

  // Returns a copy taken under the lock, so predicates run without holding it; two calls may see
  // different moments.
  runtime::SyncRuntimeState state() {
    auto s = test_app_.runtime->state.lock();
    return **s;
  }
  // Waits until `pred(state)` holds; the bound only turns a hang into a
  // failure, however slow and loaded the machine.
  template <class P>
  bool wait_for(P pred) {
    const auto give_up = std::chrono::steady_clock::now() + kHangDetector;
    // Polling every 10 ms can miss a state that passes sooner, so wait for one that lasts.
    while (!pred(state())) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  void wait_idle() {
    EXPECT_TRUE(wait_for([](const runtime::SyncRuntimeState& s) { return !s.running; }));
  }

  static inline std::unique_ptr<fake_service::FakeService> service_;
  static inline std::string account_;
  app_state::testing::TestApp test_app_;
  // Shares its pointers with test_app_, which the helpers read; a test that replaces one must set
  // both.
  QueueApp qapp_;
};

}  // namespace tervox::queue::testing
