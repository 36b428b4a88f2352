// The native live pilot: the client end to end against the production
// service with the synthetic account, every passed step recorded in
// "native-report.json" of the output folder.
//
// Output folder:
//   native-report.json   the report
//   pilot.sqlite         the pilot's own index store (never the desktop profile)
//   plain/, encrypted/   the local roots of the two jobs; each must not exist yet
//   staging/             the upload staging folder
//   full-backup/         the full backup's target
//
// Steps, in the order they pass (13 on success): account, Master Key,
// protocol, the registration of each job, versions 1 to 3 of
// "same-size.txt" from each job, the reopened store, the full backup.

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <thread>

#include "files.h"
#include "mode_support.h"
#include "tervox/account/requests.h"
#include "tervox/account_session/session.h"
#include "tervox/app_state/app_state.h"
#include "tervox/app_state/full_backup_runtime.h"
#include "tervox/backup/runner.h"
#include "tervox/executor/upload_executor.h"
#include "tervox/foundation/unicode.h"
#include "tervox/selftest/frame.h"
#include "tervox/selftest/modes.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"
#include "tervox/store/uploads.h"
#include "tervox/sync_engine/job_gate.h"
#include "tervox/tervox_file/file_hash.h"
#include "tervox/transport/drive_api.h"

namespace tervox::selftest {
namespace {

namespace fs = std::filesystem;
using store::EncryptionMode;
using store::SyncJob;
using store::SyncMode;

constexpr std::string_view kEnvironment = "Windows native tervox-sync.exe; real HTTPS; no mocks";
constexpr std::string_view kReportName = "native-report.json";
constexpr std::string_view kDeviceName = "Native live pilot";
constexpr std::string_view kCreatedAt = "2026-10-04";
// upload_version() and full_backup() spell this name out again in their own literals, so a new
// name has to be changed there too.
constexpr std::string_view kFixtureName = "same-size.txt";
// 17 MiB and 13 bytes: a resumable upload whose last chunk is not full.
constexpr std::uint64_t kLargeSize = 17825805;
constexpr unsigned kLargeModulus = 251;
// Files are numbered from 0, so the last one is tiny-119.txt, which full_backup() checks by name;
// a smaller count would make that check fail.
constexpr int kTinyFiles = 120;
constexpr std::size_t kTinySize = 1024;
// Between two versions, so that the rewritten fixture's modification time differs.
constexpr std::chrono::milliseconds kVersionPause{10};

// One of the two folders under test. The first three fields are set when the job is listed; `job`
// and `root_id` stay empty until register_job() fills them, and every later step reads them.
struct PilotJob {
  std::string label;    // "plain" or "encrypted"
  std::string variant;  // "Plain" or "Encrypted"
  EncryptionMode encryption;
  SyncJob job;
  std::string root_id;
};

// Holds references to locals of run_pilot(), so it must not outlive that call. The password in
// `config` has already been emptied by then.
struct PilotContext {
  const ModeDeadline& deadline;
  const Config& config;
  fs::path output_dir;
  std::string base;
  const SignedIn& signed_in;
  nlohmann::json& report;
  fs::path report_path;
};

// Versions 1 to 3 are 10 bytes each ("native-v1" and a newline), so a rewrite changes content and
// modification time but never the size. A two-digit version would lose that property.
std::string fixture_version(int n) { return fmt::format("native-v{}\n", n); }

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// Writes 123 files: an empty one, the versioned one, 120 of 1024 identical bytes and the large
// one. They cover zero length, many small files with the same content, and an upload in chunks.
[[nodiscard]] ModeResult write_fixtures(const fs::path& root) {
  SELFTEST_TRY(write_file_bytes(root / "empty.bin", ""));
  SELFTEST_TRY(write_file_bytes(root / kFixtureName, fixture_version(1)));
  const std::string tiny(kTinySize, 'a');
  for (int i = 0; i < kTinyFiles; ++i) SELFTEST_TRY(write_file_bytes(root / fmt::format("tiny-{}.txt", i), tiny));
  return write_pattern_file(root / "large.bin", kLargeSize, kLargeModulus);
}

// Runs the steps once, in a fixed order, on state that builds up in the members: the key, the
// clients, the store connection and the jobs. The first failing step ends the run with its text,
// and the steps recorded before it stay in the report.
class Pilot {
 public:
  explicit Pilot(PilotContext& context) : c_(context) {}

  ModeResult run() {
    const std::string_view session = c_.signed_in.session.view();
    const auto& client = c_.signed_in.client;

    const account::Account account = SELFTEST_TRY(account::fetch_account(client, session));
    if (account.email != c_.config.email) return fail("Unexpected account");
    SELFTEST_TRY(record("real_login_and_account"));

    master_key_ = SELFTEST_TRY(account::easy_recovery(client, session));
    SELFTEST_TRY(record("real_vault_recovery"));

    api_.emplace(SELFTEST_TRY(transport::new_api_client(c_.base, session)));
    SELFTEST_TRY(transport::ensure_protocol(*api_));
    SELFTEST_TRY(record("live_integrity_contract"));

    device_public_id_ = transport::new_device_public_id();
    conn_.emplace(SELFTEST_TRY(store::open_store(store_path())));
    // The local device row goes in before the jobs, which name it as their device, and before
    // register_job() stores the server's device id under it.
    SELFTEST_TRY(store::upsert_device(
        *conn_, {std::string(store::kLocalDeviceId), device_public_id_, std::string(app_state::kDevicePlatform),
                 std::string(kDeviceName), std::string(kCreatedAt)}));
    storage_.emplace(SELFTEST_TRY(transport::new_storage_client(c_.base, session)));

    jobs_.push_back({"plain", "Plain", EncryptionMode::Plain, {}, {}});
    jobs_.push_back({"encrypted", "Encrypted", EncryptionMode::Encrypted, {}, {}});
    for (PilotJob& job : jobs_) SELFTEST_TRY(register_job(job));

    // The jobs take turns within each version, so both have version 1 on the service before either
    // file is rewritten for version 2.
    for (int n = 1; n <= 3; ++n) {
      for (PilotJob& job : jobs_) SELFTEST_TRY(upload_version(job, n));
    }

    SELFTEST_TRY(reopen());
    return full_backup();
  }

 private:
  fs::path store_path() const { return c_.output_dir / "pilot.sqlite"; }

  [[nodiscard]] ModeResult record(std::string_view name) { return record_test_pass(c_.report, c_.report_path, name); }

  // Registers the same device on the same root twice and then reads the binding back; all three
  // answers must carry one device id. Only after that is anything about the job saved locally.
  [[nodiscard]] ModeResult register_job(PilotJob& job) {
    const fs::path root = c_.output_dir / job.label;
    SELFTEST_TRY(create_new_folder(root));
    SELFTEST_TRY(write_fixtures(root));

    const std::string root_name = fmt::format("sync-native-{}-{}", job.label, device_public_id_);
    const std::string local_path = path_text(root);
    const transport::DeviceIdentity device{device_public_id_, kDeviceName, app_state::kDevicePlatform};
    const transport::BootstrappedRoot created =
        SELFTEST_TRY(transport::bootstrap_remote_root(*api_, device, local_path, root_name, SyncMode::SyncVersions));
    const std::string again =
        SELFTEST_TRY(transport::attach_device_to_root(*api_, device, created.root_id, local_path));
    if (again != created.device_id) return fail("Repeated registration changed device_id");
    const std::string bound = SELFTEST_TRY(transport::verify_remote_binding(
        *api_, created.root_id, root_name, device_public_id_, local_path, SyncMode::SyncVersions));
    if (bound != again) return fail("Saved binding identity mismatch");
    SELFTEST_TRY(store::set_server_device_id(*conn_, store::kLocalDeviceId, bound));

    job.job = SyncJob{fmt::format("job-{}", job.label),
                      std::string(store::kLocalDeviceId),
                      local_path,
                      root_name,
                      std::string(kCreatedAt),
                      job.encryption,
                      SyncMode::SyncVersions};
    job.root_id = created.root_id;
    SELFTEST_TRY(store::upsert_job(*conn_, job.job));
    // The root id is saved by a call of its own, after the job row it belongs to.
    SELFTEST_TRY(store::set_job_remote_root(*conn_, job.job.id, job.root_id));
    return record(fmt::format("{}_register_and_rebind_same_device", job.label));
  }

  // Takes one version from the local file to a checked manifest entry: rewrite, scan, upload,
  // compare. Version 1 uses the file written by write_fixtures(), so only later versions rewrite
  // it.
  [[nodiscard]] ModeResult upload_version(const PilotJob& job, int n) {
    const fs::path fixture = fs::path(job.job.local_path) / kFixtureName;
    if (n > 1) {
      std::this_thread::sleep_for(kVersionPause);
      SELFTEST_TRY(write_file_bytes(fixture, fixture_version(n)));
    }
    // The scan has to follow the rewrite, since it is what queues the changed file for the uploads
    // below.
    SELFTEST_TRY(sync_engine::job_gate(*conn_, job.job.id));

    const executor::ExecutorContext context{c_.output_dir / "staging", *storage_, master_key_.span()};
    // Small files go first, batch by batch, until a batch reports 0 files; the loop after it then
    // runs the remaining uploads one at a time until none is left to run.
    for (;;) {
      const executor::BatchOutcome batch =
          SELFTEST_TRY(executor::upload_small_batch(*conn_, context, job.job.id, job.root_id));
      if (batch.files == 0) break;
    }
    while (SELFTEST_TRY(executor::run_upload(*conn_, context, job.job.id))) {
    }
    // Having nothing left to run does not prove that everything was confirmed, so the store is
    // asked for uploads still open.
    if (SELFTEST_TRY(store::count_open_uploads(*conn_, job.job.id)) > 0) {
      return fail("Unconfirmed native uploads remain");
    }

    const bool encrypted = job.encryption == EncryptionMode::Encrypted;
    const transport::ManifestResponse manifest =
        SELFTEST_TRY(transport::fetch_manifest(*api_, encrypted, job.job.remote_root_name));
    const transport::ManifestItem* item = nullptr;
    for (const transport::ManifestItem& candidate : manifest.items) {
      // The leading slash makes this match a whole file name: "/a/same-size.txt" fits,
      // "/a/not-same-size.txt" does not. The literal is 14 characters long, the slash included.
      if (candidate.path.size() >= 14 && candidate.path.ends_with("/same-size.txt")) {
        item = &candidate;
        break;
      }
    }
    if (item == nullptr) return fail("Missing manifest file");
    const std::string local_hash = SELFTEST_TRY(tervox_file::sha256_file(fixture));
    // The hash is that of the local plain file for the encrypted job as well. The revision must
    // equal n, so each version has to arrive as exactly one new revision: 1, 2, then 3.
    if (item->content_hash != local_hash || item->revision != static_cast<std::uint64_t>(n)) {
      return fail("Manifest receipt/hash/revision mismatch");
    }
    return record(fmt::format("{}_v{}_upload_verified", job.variant, n));
  }

  [[nodiscard]] ModeResult reopen() {
    const auto before = SELFTEST_TRY(store::get_server_device_id(*conn_, store::kLocalDeviceId));
    // Closes the old connection before the file is opened again. With emplace() alone,
    // open_store() would run while the old connection was still open, and the reopening would
    // prove less.
    conn_.reset();
    conn_.emplace(SELFTEST_TRY(store::open_store(store_path())));
    const auto after = SELFTEST_TRY(store::get_server_device_id(*conn_, store::kLocalDeviceId));
    if (before != after) return fail("Device ID lost after reopen");
    for (const PilotJob& job : jobs_) {
      const auto loaded = SELFTEST_TRY(store::load_job(*conn_, job.job.id));
      if (!loaded || *loaded != job.job) return fail("Job changed after reopen");
      // The files have not changed since version 3, so a new scan must queue nothing; a queued
      // upload would mean the saved baseline was not recognised.
      const sync_engine::ScanOutcome scan = SELFTEST_TRY(sync_engine::job_gate(*conn_, job.job.id));
      if (scan.queued_uploads > 0) return fail("Reopen queued duplicate uploads");
    }
    return record("native_profile_reopen_preserves_bindings_and_baseline");
  }

  [[nodiscard]] ModeResult full_backup() {
    const fs::path folder = c_.output_dir / "full-backup";
    SELFTEST_TRY(create_folders(folder));
    auto runtime = std::make_shared<app_state::FullBackupRuntime>();
    // Containers are turned off, so the encrypted job's files arrive decrypted and can be compared
    // byte for byte with the local ones through their hashes.
    SELFTEST_TRY(full_backup_by(
        c_.deadline, runtime, c_.signed_in.session.view(), folder,
        backup::BackupChoices{.include_photos = false, .include_data = true, .encrypted_containers = false}));
    for (const PilotJob& job : jobs_) {
      // These folder names must match those the backup creates. For the plain job the path ends in
      // "Данные/Без шифрования/" and the job's remote root name.
      const fs::path copies = folder / "Данные" /
                              (job.encryption == EncryptionMode::Encrypted ? "Расшифрованные" : "Без шифрования") /
                              job.job.remote_root_name;
      for (const std::string_view name : {"empty.bin", "same-size.txt", "large.bin", "tiny-0.txt", "tiny-119.txt"}) {
        const std::string local = SELFTEST_TRY(tervox_file::sha256_file(fs::path(job.job.local_path) / name));
        const std::string copy = SELFTEST_TRY(tervox_file::sha256_file(copies / name));
        if (local != copy) return fail("Full backup bytes mismatch");
      }
    }
    return record("native_full_backup_plain_and_encrypted_vault_download_exact_bytes");
  }

  PilotContext& c_;
  secrets::MasterKey master_key_;
  std::optional<transport::ApiClient> api_;
  std::optional<transport::StorageClient> storage_;
  // Optional so that it can be opened partway through run() and closed and opened again by
  // reopen().
  std::optional<store::StoreConnection> conn_;
  std::string device_public_id_;
  std::vector<PilotJob> jobs_;
};

ModeResult run_pilot(const fs::path& config_path, const ModeDeadline& deadline) {
  Config config = SELFTEST_TRY(read_config<Config>(config_path));
  // Taken before the first check, so the configuration's plain copy is wiped even when the account
  // is then refused.
  const secrets::SecretString password = take_password(config.password);
  if (!is_synthetic_account(config.email)) return fail("Live pilot requires the dedicated synthetic account");
  const fs::path output_dir(config.output_dir);
  SELFTEST_TRY(create_folders(output_dir));
  nlohmann::json report = new_test_report(kEnvironment);
  const fs::path report_path = output_dir / kReportName;
  const std::string base = production_base();
  const SignedIn signed_in = SELFTEST_TRY(sign_in(base, config.email, password));
  // Declared after `signed_in`, so it is destroyed first, while the session it refers to still
  // exists.
  const SignOutOnExit sign_out(base, signed_in.session);

  PilotContext context{deadline, config, output_dir, base, signed_in, report, report_path};
  // Judged before the report is closed, so a run that ended too late is written as FAIL with the
  // deadline's text. The temporary Pilot is gone after this statement, and its store connection
  // with it.
  ModeResult result = deadline.judged(Pilot(context).run());
  // A report that cannot be written replaces the result, even when that was already a failure.
  if (auto written = finish_test_report(report, report_path, result); !written) return written;
  return result;
}

}  // namespace

// An exception skips the closing of the report, so the file keeps the state of the last recorded
// step, while unwinding still signs out.
ModeResult run_sync_live_pilot(const fs::path& config) {
  return guarded([&](const ModeDeadline& deadline) { return run_pilot(config, deadline); });
}

}  // namespace tervox::selftest
