// The baseline live test, run on what a native live pilot left behind (its
// "pilot.sqlite", the two job folders, their roots with "same-size.txt" at
// revision 3): files already on the service with the same content are not
// queued again by a first baseline, and a file changed at the same size is
// found by its hash and uploaded as revision 4 of the same server file.
//
// The pilot's database is only read; each queue checked lives in a fresh
// in-memory database. Lasting changes per area: the job's "same-size.txt"
// holds "native-v4\n", the service holds it as revision 4, and the upload's
// staging is "baseline-staging" in the pilot's folder.
//
// Report (only when both areas pass), keys in byte order:
//   {"status": "PASS", "tests": [{"area", "changed_files_uploaded": 1,
//     "matching_files_skipped", "revision": 4, "status": "PASS"}, ...]}

#include <fmt/format.h>

#include <optional>

#include "files.h"
#include "mode_support.h"
#include "tervox/account/requests.h"
#include "tervox/app_state/app_state.h"
#include "tervox/executor/upload_executor.h"
#include "tervox/remote_paths/remote_paths.h"
#include "tervox/scanner/scanner.h"
#include "tervox/selftest/frame.h"
#include "tervox/selftest/modes.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"
#include "tervox/store/scans.h"
#include "tervox/store/uploads.h"
#include "tervox/tervox_file/file_hash.h"
#include "tervox/transport/drive_api.h"

namespace tervox::selftest {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFixtureName = "same-size.txt";
constexpr std::string_view kChangedFixture = "native-v4\n";
constexpr std::uint64_t kExpectedRevision = 4;
// The protected-queue check claims with limits wide enough for every fixture.
constexpr std::uint64_t kProbeBatchCount = 100;
constexpr std::uint64_t kProbeBatchBytes = 262144;

struct AreaContext {
  const BaselineTestConfig& config;
  std::string_view base;
  std::string_view session;
  const secrets::MasterKey& master_key;
  const transport::ApiClient& api;
  store::StoreConnection& pilot;
};

const store::DeviceRecord& test_device() {
  static const store::DeviceRecord device{std::string(store::kLocalDeviceId), "test",
                                          std::string(app_state::kDevicePlatform), "Baseline test", "now"};
  return device;
}

[[nodiscard]] std::expected<store::StoreConnection, std::string> fresh_queue(const store::SyncJob& job) {
  store::StoreConnection conn = SELFTEST_TRY(store::open_store_in_memory());
  SELFTEST_TRY(store::upsert_device(conn, test_device()));
  SELFTEST_TRY(store::upsert_job(conn, job));
  return conn;
}

const transport::ManifestItem* find_fixture(const transport::ManifestResponse& manifest) {
  for (const transport::ManifestItem& item : manifest.items) {
    if (item.path.size() >= 14 && item.path.ends_with("/same-size.txt")) return &item;
  }
  return nullptr;
}

// One area's run; answers its report entry.
[[nodiscard]] std::expected<nlohmann::json, std::string> run_area(const AreaContext& c, std::string_view area) {
  const std::string job_id = fmt::format("job-{}", area);
  const auto loaded = SELFTEST_TRY(store::load_job(c.pilot, job_id));
  if (!loaded) return fail("Missing synthetic job");
  const store::SyncJob& job = *loaded;
  if (job.remote_root_name.size() < kNativeRootPrefix.size() || !job.remote_root_name.starts_with(kNativeRootPrefix)) {
    return fail("Synthetic root required");
  }
  const auto root_id = SELFTEST_TRY(store::job_remote_root_id(c.pilot, job_id));
  if (!root_id) return fail("Missing root");
  const bool encrypted = job.encryption == store::EncryptionMode::Encrypted;
  const transport::ManifestResponse manifest =
      SELFTEST_TRY(transport::fetch_manifest(c.api, encrypted, job.remote_root_name));
  const fs::path folder(job.local_path);
  const scanner::ScanResult first_scan = SELFTEST_TRY(scanner::scan_root(folder, {}));

  // First queue: every local file is new to this database.
  std::vector<store::RemoteMatch> matched;
  std::vector<store::RemoteSeed> seeds;
  {
    store::StoreConnection queue = SELFTEST_TRY(fresh_queue(job));
    SELFTEST_TRY(store::commit_scan_results(queue, job_id, first_scan));
    std::vector<std::string> protected_paths;
    for (const transport::ManifestItem& item : manifest.items) {
      if (auto relative = remote_paths::relative_remote_path(job.remote_root_name, item.path)) {
        protected_paths.push_back(std::move(*relative));
      }
    }
    SELFTEST_TRY(store::replace_baseline_protection(queue, job_id, protected_paths));
    const auto next = SELFTEST_TRY(store::claim_next_upload(queue, job_id));
    const auto batch = SELFTEST_TRY(store::claim_upload_batch(queue, job_id, kProbeBatchCount, kProbeBatchBytes));
    if (next || !batch.empty()) return fail("Protected persisted queue escaped");

    for (const transport::ManifestItem& item : manifest.items) {
      const auto relative = remote_paths::relative_remote_path(job.remote_root_name, item.path);
      // A path from the service is joined below the job's folder only when it
      // stays there.
      if (!relative || !is_safe_relative_path(*relative)) return fail(kInvalidRelativePathText);
      const std::string hash = SELFTEST_TRY(tervox_file::sha256_file(folder / *relative));
      if (item.content_hash != hash) return fail("Backfilled hash differs from original bytes");
      if (!item.file_id) return fail("Missing file id");
      if (!item.revision) return fail("Missing revision");
      seeds.push_back({*relative, *item.file_id, *item.revision});
      matched.push_back({*relative, *item.file_id, item.original_size, *item.revision, hash});
    }
    SELFTEST_TRY(store::mark_remote_synced(queue, job_id, first_scan, matched));
    SELFTEST_TRY(store::seed_remote_nodes(queue, job_id, first_scan, seeds));
    SELFTEST_TRY(store::replace_baseline_protection(queue, job_id, {}));
    if (SELFTEST_TRY(store::count_open_uploads(queue, job_id)) != 0) return fail("Matching legacy files queued again");
  }

  // Second queue: the fixture changed at the same size is the one upload.
  SELFTEST_TRY(write_file_bytes(folder / kFixtureName, kChangedFixture));
  const scanner::ScanResult second_scan = SELFTEST_TRY(scanner::scan_root(folder, {}));
  store::StoreConnection queue = SELFTEST_TRY(fresh_queue(job));
  std::vector<store::RemoteMatch> unchanged;
  for (const store::RemoteMatch& match : matched) {
    if (match.relative_path != kFixtureName) unchanged.push_back(match);
  }
  SELFTEST_TRY(store::mark_remote_synced(queue, job_id, second_scan, unchanged));
  SELFTEST_TRY(store::seed_remote_nodes(queue, job_id, second_scan, seeds));
  SELFTEST_TRY(store::commit_scan_results(queue, job_id, second_scan));

  const transport::StorageClient storage = SELFTEST_TRY(transport::new_storage_client(c.base, c.session));
  const executor::ExecutorContext context{fs::path(c.config.source) / "baseline-staging", storage, c.master_key.span()};
  const executor::BatchOutcome uploaded = SELFTEST_TRY(executor::upload_small_batch(queue, context, job_id, *root_id));
  if (uploaded.files != 1) return fail("Unexpected upload count");

  const transport::ManifestResponse after =
      SELFTEST_TRY(transport::fetch_manifest(c.api, encrypted, job.remote_root_name));
  const transport::ManifestItem* fixture = find_fixture(after);
  if (fixture == nullptr || fixture->revision != kExpectedRevision) {
    return fail("Update did not preserve revision identity");
  }
  return nlohmann::json{{"area", std::string(area)},
                        {"changed_files_uploaded", 1},
                        {"matching_files_skipped", matched.size()},
                        {"revision", kExpectedRevision},
                        {"status", "PASS"}};
}

ModeResult run_test(const fs::path& config_path) {
  BaselineTestConfig config = SELFTEST_TRY(read_config<BaselineTestConfig>(config_path));
  const secrets::SecretString password = take_password(config.password);
  if (!is_synthetic_account(config.email)) return fail("Synthetic account required");
  const std::string base = production_base();
  const SignedIn signed_in = SELFTEST_TRY(sign_in(base, config.email, password));
  const SignOutOnExit sign_out(base, signed_in.session);
  const std::string_view session = signed_in.session.view();
  const secrets::MasterKey master_key = SELFTEST_TRY(account::easy_recovery(signed_in.client, session));
  const transport::ApiClient api = SELFTEST_TRY(transport::new_api_client(base, session));
  store::StoreConnection pilot = SELFTEST_TRY(store::open_store_connection(fs::path(config.source) / "pilot.sqlite"));

  const AreaContext context{config, base, session, master_key, api, pilot};
  nlohmann::json tests = nlohmann::json::array();
  for (const std::string_view area : {"plain", "encrypted"}) tests.push_back(SELFTEST_TRY(run_area(context, area)));
  return write_report(config.report, nlohmann::json{{"status", "PASS"}, {"tests", std::move(tests)}});
}

}  // namespace

ModeResult run_baseline_live_test(const fs::path& config) {
  return guarded([&] { return run_test(config); });
}

}  // namespace tervox::selftest
