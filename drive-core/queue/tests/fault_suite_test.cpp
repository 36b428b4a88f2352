// The fault suite: a first sync of 800 files (2,000 with
// TERVOX_FAULT_SUITE_FILES=2000; an encrypted mirror job and a two-way job in
// one queue of the application) against the service double
// while the double misbehaves by schedule: 429 storms with Retry-After, 503s,
// replies cut mid-body, replies lost after the service applied the request,
// stalls, malformed and oversized bodies. Afterwards every file is on the
// double exactly once with its content, nothing is left running or stranded
// in the index, and a second run sends nothing.
//
// The kill variant runs the same queue in a child process (fault_suite_child)
// on one data folder, SIGKILLs it at random moments (the arrival of a random
// request of its; the seed is printed) and starts it again until a run ends;
// the same checks follow.
#include "fault_suite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tervox/account/master_key.h"
#include "tervox/account/service.h"
#include "tervox/account/sign_in.h"
#include "tervox/fake_service/fake_service.h"
#include "tervox/foundation/ids.h"
#include "tervox/platform/clock.h"
#include "tervox/queue/queue_app.h"
#include "tervox/secrets/secret_store.h"
#include "tervox/store/jobs.h"
#include "tervox/testing/app_state_fixture.h"
#include "tervox/testing/child_process.h"

namespace tervox::queue::fault_suite {
namespace {

using fake_service::BodyShape;
using fake_service::Fault;

constexpr std::string_view kEmail = "faults@example.test";
constexpr std::string_view kPassword = "fault-suite-password";
constexpr std::size_t kOversizedBytes = 16u << 20;

// `n` requests answered for real: the gap between two scheduled faults.
Fault pass(int n) { return Fault::real().repeated(n); }

class FaultSuiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_service::Options options;
    options.log_request_bodies = false;  // the log is read while runs go on
    auto started = fake_service::FakeService::start(options);
    ASSERT_TRUE(started) << started.error().text();
    service_ = std::move(*started);
    service_->storage().set_chunk_size(kChunkBytes);
    account_ = service_->add_account(std::string(kEmail), std::string(kPassword));
    master_key_.resize(tervox_file::kMasterKeySize);
    std::mt19937 random(20261216);
    for (auto& b : master_key_) b = static_cast<unsigned char>(random());
    fake_service::AccountSecurity security;
    security.easy_recovery = fake_service::EasyRecovery::Direct;
    security.master_key = master_key_;
    security.bundle = fake_service::CryptoBundleInfo{"standard", "", ""};
    service_->set_account_security(account_, security);

    endpoint_.base_url = service_->https_url();
    endpoint_.client_settings.extra_ca_file = service_->ca_file().string();

    mirror_ = write_folder(app_.folder("mirror"), "m", mirror_files(), 1);
    two_way_ = write_folder(app_.folder("two-way"), "t", two_way_files(), 2);
    auto store = app_state::lock_store(*app_.app);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store::upsert_job(
        **store, {std::string(kMirrorJob), "local-device", app_.folder("mirror").string(), mirror_root_,
                  "2026-01-01T00:00:00.000Z", store::EncryptionMode::Encrypted, store::SyncMode::Mirror}));
    ASSERT_TRUE(store::upsert_job(
        **store, {std::string(kTwoWayJob), "local-device", app_.folder("two-way").string(), two_way_root_,
                  "2026-01-01T00:00:00.000Z", store::EncryptionMode::Plain, store::SyncMode::SyncVersions}));
  }

  // Sign-in with the password and the Master Key through Easy Recovery, as
  // the page does before an encrypted job can start.
  void sign_in() {
    auto signed_in = account::login(*app_.secrets, endpoint_, {std::string(kEmail), secrets::SecretString(kPassword)});
    ASSERT_TRUE(signed_in) << signed_in.error();
    ASSERT_TRUE(signed_in->signed_in);
    auto key = account::recover_master_key(*app_.secrets, endpoint_);
    ASSERT_TRUE(key) << key.error();
  }

  // What every suite checks once the runs are over.
  void expect_first_sync_whole() {
    const tervox_file::MasterKeyView key(master_key_.data(), master_key_.size());
    expect_on_service_once(*service_, mirror_root_, "encrypted", mirror_, key, app_.dir.path);
    expect_on_service_once(*service_, two_way_root_, "plain", two_way_, std::nullopt, app_.dir.path);
    int mirror_roots = 0, two_way_roots = 0;
    for (const auto& root : service_->roots_of(account_)) {
      mirror_roots += root.name == mirror_root_ ? 1 : 0;
      two_way_roots += root.name == two_way_root_ ? 1 : 0;
    }
    EXPECT_EQ(mirror_roots, 1);
    EXPECT_EQ(two_way_roots, 1);
    expect_index_settled(app_.data_dir() / "drive.sqlite");
  }

  // A run over the folders as they are now sends nothing.
  void expect_second_run_sends_nothing(const QueueApp& qapp) {
    service_->clear_faults();
    service_->clear_requests();
    auto again = run_queue_to_end(qapp);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->status, "completed") << again->message;
    EXPECT_EQ(again->uploaded_files, 0u);
    EXPECT_EQ(sending_requests(*service_), std::vector<std::string>{});
  }

  std::unique_ptr<fake_service::FakeService> service_;
  std::string account_;
  std::vector<unsigned char> master_key_;
  account::AccountService endpoint_;
  app_state::testing::TestApp app_;
  std::string mirror_root_ = "Faults-M-" + new_random_id();
  std::string two_way_root_ = "Faults-T-" + new_random_id();
  Contents mirror_;
  Contents two_way_;
};

TEST_F(FaultSuiteTest, FirstSyncThroughScheduledFaultsEndsWholeAndASecondRunSendsNothing) {
  sign_in();
  // The schedule: on each route its faults in order, real answers between.
  const Fault storm = Fault::reply(429, R"({"error":"rate_limited"})").with_retry_after("1").lasting(1500ms);
  const Fault busy = Fault::reply(503, R"({"error":"unavailable"})").with_retry_after("1");
  service_->inject("POST", "/api/v1/storage/roots",
                   {Fault::applied_then_dropped(), pass(1), busy, Fault::real().shaped(BodyShape::NotJson)});
  service_->inject("POST", "/api/v1/devices", {busy, Fault::real().cut_after_bytes(5)});
  service_->inject("GET", "/api/v1/storage/manifest",
                   {Fault::real().oversized(kOversizedBytes), pass(1), Fault::real().cut_after_bytes(30),
                    Fault::real().shaped(BodyShape::NotJson)});
  service_->inject("GET", "/api/v1/drive/sync-state/{root}",
                   {busy, Fault::real().cut_after_bytes(40), pass(1), Fault::real().oversized(kOversizedBytes),
                    Fault::real().shaped(BodyShape::Empty)});
  service_->inject("POST", "/api/v1/storage/sync/batch",
                   {pass(1), storm, pass(1), busy, Fault::real().cut_after_bytes(20), pass(1),
                    Fault::applied_then_dropped(), Fault::real().shaped(BodyShape::NotJson),
                    Fault::real().oversized(kOversizedBytes), Fault::real().stalled(1500ms)});
  service_->inject("POST", "/api/v1/storage/resumable/fast",
                   {pass(10), storm, pass(50), Fault::applied_then_dropped(), pass(20), busy, pass(20),
                    Fault::real().cut_after_bytes(10), pass(20), Fault::reset_connection(), pass(20),
                    Fault::real().shaped(BodyShape::NotJson), pass(20), Fault::real().oversized(kOversizedBytes),
                    pass(20), Fault::real().stalled(1500ms), pass(20), Fault::applied_then_dropped()});
  service_->inject("POST", "/api/v1/storage/resumable/start",
                   {busy, pass(1), Fault::applied_then_dropped(), pass(1), Fault::real().shaped(BodyShape::NotJson)});
  service_->inject("PUT", "/api/v1/storage/resumable/{id}/chunk/{n}",
                   {pass(2), Fault::drop_connection(), pass(3), Fault::applied_then_dropped(), pass(3),
                    Fault::real().stalled(1500ms), pass(2), storm});
  service_->inject("POST", "/api/v1/storage/resumable/{id}/complete",
                   {Fault::applied_then_dropped(), pass(1), Fault::real().cut_after_bytes(15), pass(1),
                    Fault::real().oversized(kOversizedBytes)});

  QueueApp qapp = make_queue_app(app_.app, app_.secrets, app_.runtime, endpoint_);
  platform::FakeClock polls;
  qapp.clock = &polls;
  // A transient failure is retried within the run; a reply the road cannot
  // read (the two-way road's malformed bodies) ends the job with its text,
  // and the user's next start goes on from there.
  std::vector<std::string> failed_runs;
  for (int run = 0; run < 6; ++run) {
    auto ended = run_queue_to_end(qapp);
    ASSERT_TRUE(ended) << ended.error();
    if (ended->status == "completed") break;
    failed_runs.push_back(ended->message);
  }
  for (const std::string& message : failed_runs) {
    EXPECT_THAT(message, ::testing::AnyOf(::testing::HasSubstr("Сервер вернул неожиданный"),
                                          ::testing::HasSubstr("Некорректный ответ сервера")))
        << "a run failed otherwise";
  }
  EXPECT_LE(failed_runs.size(), 5u);
  expect_first_sync_whole();
  expect_second_run_sends_nothing(qapp);
}

// The kill variant: children run the application's queue on one data folder
// and are killed as a random request of theirs arrives.
class KilledFaultSuiteTest : public FaultSuiteTest {
 protected:
  // Writes this installation's credential entries for the next child, with
  // a session of its own (a killed child may have been renewing its one).
  void write_credentials() {
    std::ofstream out(credentials_file_, std::ios::trunc);
    const fake_service::Session session = service_->sign_in(account_);
    out << secrets::kSessionEntry << " " << hex_lower(std::string_view(session.session_text())) << "\n";
    for (std::string_view entry :
         {secrets::kMasterKeyEntry, secrets::kMasterKeyOwnerEntry, secrets::kDevicePublicIdEntry}) {
      auto value = secrets::secret_get(*app_.credentials, entry);
      ASSERT_TRUE(value && *value) << entry;
      out << entry << " " << hex_lower((*value)->span()) << "\n";
    }
  }
  tervox::testing::ChildProcess start_child() {
    write_credentials();
    tervox::testing::ProgramCall call;
    call.argv = {TERVOX_FAULT_CHILD, app_.data_dir().string(), service_->https_url(), service_->ca_file().string(),
                 credentials_file_.string()};
    return tervox::testing::ChildProcess::start(call);
  }
  // The transfers a killed child had in flight are answered before the next
  // starts, or the test fails: a next child that ran beside them could see
  // the service as it was before they applied.
  void wait_in_flight_answered() {
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (service_->storage().in_flight(service_->https_url()) > 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a killed child's transfer was never answered";
      std::this_thread::sleep_for(1ms);
    }
  }

  fs::path credentials_file_ = app_.dir.path / "credentials";
  // A child's run has a hang limit of its own; the wait for the child outlasts
  // it, so that the child reports why it did not end.
  static constexpr auto kChildLimit = kHangLimit + std::chrono::minutes(1);
};

TEST_F(KilledFaultSuiteTest, FirstSyncKilledAtRandomMomentsEndsWholeAndASecondRunSendsNothing) {
  constexpr int kKills = 6;
  // Each kill waits for at most this many requests of its child, far fewer
  // than the first sync needs (about 350 for 800 files), so most kills land
  // mid-run. The moment is the arrival of the chosen request, whatever the
  // machine's speed: that request is being served or was just answered (the
  // service may have applied it without the child learning so), and the
  // child's other workers are wherever their own work has got to.
  constexpr int kMostRequestsBeforeKill = 60;
  sign_in();
  app_.app.reset();  // the children own the data folder from now on

  const unsigned seed = std::random_device{}();
  std::printf("# seed %u\n", seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> requests_before(1, kMostRequestsBeforeKill);
  bool done = false;
  for (int i = 0; i < kKills && !done; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i + 1));
    service_->clear_requests();
    const std::size_t k = static_cast<std::size_t>(requests_before(random));
    auto child = start_child();
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    std::optional<tervox::testing::ProgramResult> ended;
    while (!ended && service_->requests().size() < k) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child neither ended nor sent request " << k;
      ended = child.wait_for_exit(2ms);
    }
    if (!ended) {
      child.signal(SIGKILL);
      ended = child.wait_for_exit(kChildLimit);
    }
    ASSERT_TRUE(ended) << "the child did not end";
    if (!ended->signaled) {
      ASSERT_EQ(ended->exit_code, 0) << ended->err;
      done = true;
    }
    ASSERT_NO_FATAL_FAILURE(wait_in_flight_answered());
  }
  for (int run = 0; run < 3 && !done; ++run) {
    auto child = start_child();
    const auto ended = child.wait_for_exit(kChildLimit);
    ASSERT_TRUE(ended) << "the last run did not end";
    ASSERT_EQ(ended->exit_code, 0) << ended->err;
    done = true;
  }
  ASSERT_TRUE(done);
  expect_first_sync_whole();

  service_->clear_requests();
  auto again = start_child();
  const auto ended = again.wait_for_exit(kChildLimit);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 0) << ended->err;
  EXPECT_EQ(sending_requests(*service_), std::vector<std::string>{});
}

}  // namespace
}  // namespace tervox::queue::fault_suite
