// The two-client step: one two-way reconciliation of one client (its own
// device public id, folder, index database and working folder) against the
// service or the isolated test tunnel. A test of two clients is a sequence of
// such steps run by separate processes; the first creates the root, the
// later ones attach to the root id its report names.
//
// Report (at `report` of the configuration), keys in byte order:
//   success  {"conflicts": [SyncConflictItem...], "result": TwoWaySummary,
//             "root_id", "status": "PASS"}
//   failure  {"error", "status": "FAIL"}   (failures inside the step only)

#include <optional>

#include "files.h"
#include "mode_support.h"
#include "tervox/account/requests.h"
#include "tervox/app_state/app_state.h"
#include "tervox/foundation/unicode.h"
#include "tervox/selftest/frame.h"
#include "tervox/selftest/modes.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"
#include "tervox/transport/drive_api.h"
#include "tervox/two_way/conflicts.h"
#include "tervox/two_way/state_store.h"
#include "tervox/two_way_run/two_way_run.h"

namespace tervox::selftest {
namespace {

namespace fs = std::filesystem;
using store::EncryptionMode;
using store::SyncMode;

constexpr std::string_view kDeviceName = "Two-client native test";
constexpr std::string_view kCreatedAt = "2026-10-04";
constexpr std::string_view kJobId = "two-way-job";
constexpr std::string_view kVanishedFolderText = "Локальная папка недоступна; удаление не передаётся";
constexpr std::string_view kNoDeletionRequestText = "Запрос удаления не найден";

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json success_report(const std::vector<two_way::SyncConflictItem>& items,
                              const two_way_run::TwoWaySummary& summary, const std::string& root_id) {
  nlohmann::json conflicts = nlohmann::json::array();
  for (const two_way::SyncConflictItem& item : items) {
    conflicts.push_back({{"deletion_fingerprint", optional_text(item.deletion_fingerprint)},
                         {"path", item.path},
                         {"reason", item.reason},
                         {"remote_copy", optional_text(item.remote_copy)}});
  }
  return {{"conflicts", std::move(conflicts)},
          {"result",
           {{"conflicts", summary.conflicts},
            {"cursor", summary.cursor},
            {"deleted", summary.deleted},
            {"downloaded", summary.downloaded},
            {"moved", summary.moved},
            {"uploaded", summary.uploaded}}},
          {"root_id", root_id},
          {"status", "PASS"}};
}

// Settles the one conflict or deletion request the configuration names.
[[nodiscard]] ModeResult decide(const TwoWayConfig& config) {
  const std::string& path = *config.resolve_path;
  const std::string& choice = *config.resolve_choice;
  if (choice == "approve" || choice == "retain") {
    const auto items = SELFTEST_TRY(two_way::list_pending(config.db, kJobId));
    const two_way::SyncConflictItem* request = nullptr;
    for (const two_way::SyncConflictItem& item : items) {
      if (item.path == path) {
        request = &item;
        break;
      }
    }
    if (request == nullptr || !request->deletion_fingerprint) return fail(kNoDeletionRequestText);
    SELFTEST_TRY(
        two_way::approve_deletion(config.db, kJobId, path, *request->deletion_fingerprint, choice == "approve"));
    return {};
  }
  SELFTEST_TRY(two_way::resolve_conflict(config.db, kJobId, path, choice));
  return {};
}

[[nodiscard]] ModeResult run_two_client_step(const TwoWayConfig& config, const transport::AuthClient& client,
                                             std::string_view session, std::string_view base,
                                             const ModeDeadline& deadline) {
  std::optional<secrets::MasterKey> master_key;
  if (config.encrypted) master_key = SELFTEST_TRY(account::easy_recovery(client, session));

  // A client whose database already knows the job never turns a vanished
  // folder into deletions on the service.
  if (metadata_readable(config.db) && !is_existing_folder(config.local)) return fail(kVanishedFolderText);
  SELFTEST_TRY(create_folders(config.local));

  const transport::ApiClient api = SELFTEST_TRY(transport::new_api_client(base, session));
  const std::string local_path = utf8_lossy(config.local);
  const transport::DeviceIdentity device{config.device_public_id, kDeviceName, app_state::kDevicePlatform};
  std::string root_id;
  if (config.root_id) {
    SELFTEST_TRY(transport::attach_device_to_root(api, device, *config.root_id, local_path));
    root_id = *config.root_id;
  } else {
    root_id = SELFTEST_TRY(
                  transport::bootstrap_remote_root(api, device, local_path, config.root_name, SyncMode::SyncVersions))
                  .root_id;
  }
  SELFTEST_TRY(transport::verify_remote_binding(api, root_id, config.root_name, config.device_public_id, local_path,
                                                SyncMode::SyncVersions));

  const store::SyncJob job{std::string(kJobId),
                           std::string(store::kLocalDeviceId),
                           local_path,
                           config.root_name,
                           std::string(kCreatedAt),
                           config.encrypted ? EncryptionMode::Encrypted : EncryptionMode::Plain,
                           SyncMode::SyncVersions};
  {
    store::StoreConnection conn = SELFTEST_TRY(store::open_store(config.db));
    SELFTEST_TRY(store::upsert_device(
        conn, {std::string(store::kLocalDeviceId), config.device_public_id, std::string(app_state::kDevicePlatform),
               std::string(kDeviceName), std::string(kCreatedAt)}));
    SELFTEST_TRY(store::upsert_job(conn, job));
    SELFTEST_TRY(store::set_job_remote_root(conn, job.id, root_id));
  }

  if (config.resolve_path && config.resolve_choice) SELFTEST_TRY(decide(config));

  std::optional<tervox_file::MasterKeyView> key;
  if (master_key) key = master_key->span();
  const two_way_run::TwoWaySummary summary = SELFTEST_TRY(two_way_run::two_way_run_quiet(
      config.db, job, base, session, key, config.work, [&] { return deadline.passed(); }));
  const auto pending = SELFTEST_TRY(two_way::list_pending(config.db, kJobId));
  return write_report(config.report, success_report(pending, summary, root_id));
}

ModeResult run_step(const fs::path& config_path, const ModeDeadline& deadline) {
  TwoWayConfig config = SELFTEST_TRY(read_config<TwoWayConfig>(config_path));
  const secrets::SecretString password = take_password(config.password);
  if (!is_synthetic_account(config.email) || !config.root_name.starts_with(kTwoClientsRootPrefix)) {
    return fail("Only the dedicated synthetic test scope is allowed");
  }
  const std::string production = production_base();
  const std::string base = config.api_base.value_or(production);
  if (!is_allowed_endpoint(base, production)) return fail("Only production or the isolated test tunnel is allowed");
  const SignedIn signed_in = SELFTEST_TRY(sign_in(base, config.email, password));
  const SignOutOnExit sign_out(base, signed_in.session);

  ModeResult result =
      deadline.judged(run_two_client_step(config, signed_in.client, signed_in.session.view(), base, deadline));
  if (!result) {
    const nlohmann::json report = {{"error", result.error().text()}, {"status", "FAIL"}};
    // The step's own failure is what the caller needs; a report that cannot
    // be written either (its folder is gone) adds nothing to it.
    (void)write_report(config.report, report);
  }
  return result;
}

}  // namespace

ModeResult run_two_way_step(const fs::path& config) {
  return guarded([&](const ModeDeadline& deadline) { return run_step(config, deadline); });
}

}  // namespace tervox::selftest
