// The two modes on the desktop application's own profile: the start of the
// repair account's baseline verification, and the read-only check that every
// saved folder is still bound to its server root for this device.
//
// Baseline report, keys in byte order:
//   {"file_contents_changed": false, "jobs": [{"name", "progress"}, ...]}
// Profile report:
//   {"account_authenticated": true, "environment", "folders": [{"binding",
//    "encryption", "error", "local_setting_id", "mode", "name",
//    "server_root_id"}, ...], "integrity_contract": "PASS",
//    "profile_metadata_unchanged": true, "status": "PASS" | "FAIL"}
// or the error report {"error", "status": "FAIL"}.
//
// The check is read-only towards everything but its report: two credential
// entries are read, the profile database is read only through the profile
// preview (twice, to see that it did not change meanwhile), and the service is
// only asked (account, capabilities, root listings).

#include <optional>

#include "files.h"
#include "mode_support.h"
#include "saved_profile.h"
#include "tervox/account/requests.h"
#include "tervox/profile_import/previous_profile.h"
#include "tervox/secrets/secret_store.h"
#include "tervox/selftest/frame.h"
#include "tervox/selftest/modes.h"
#include "tervox/store/jobs.h"
#include "tervox/transport/drive_api.h"

namespace tervox::selftest {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEnvironment = "Real Windows EXE, saved pilot session/device, live HTTPS; no file transfer";
constexpr std::string_view kUnboundText = "Папка требует подтверждения server root";

ModeResult start_baseline(const fs::path& report_path) {
  auto store = desktop_credentials();
  const secrets::SecretString session =
      SELFTEST_TRY(read_saved_text(*store, secrets::kSessionEntry, "Нет сохранённой сессии"));
  const std::string base = production_base();
  const transport::AuthClient auth = SELFTEST_TRY(transport::new_auth_client(base));
  const account::Account account = SELFTEST_TRY(account::fetch_account(auth, session.view()));
  if (account.id != repair_account_id()) return fail("Unexpected repair account");
  const transport::ApiClient api = SELFTEST_TRY(transport::new_api_client(base, session.view()));
  nlohmann::json jobs = nlohmann::json::array();
  for (const auto& [name, root_id] :
       {std::pair{"Документы", repair_documents_root_id()}, std::pair{"Projects", repair_projects_root_id()}}) {
    nlohmann::json progress = SELFTEST_TRY(transport::start_baseline_verification(api, root_id, true, false));
    jobs.push_back({{"name", name}, {"progress", std::move(progress)}});
  }
  return write_report(report_path, nlohmann::json{{"file_contents_changed", false}, {"jobs", std::move(jobs)}});
}

// Every element an object whose "binding" is the text "PASS"; true for none.
bool all_bindings_pass(const nlohmann::json& folders) {
  for (const nlohmann::json& folder : folders) {
    if (!folder.is_object()) return false;
    const auto binding = folder.find("binding");
    if (binding == folder.end() || *binding != "PASS") return false;
  }
  return true;
}

[[nodiscard]] std::expected<nlohmann::json, std::string> profile_report() {
  auto store = desktop_credentials();
  // Both entries are read before either is decoded.
  secrets::SecretBytes session_bytes =
      SELFTEST_TRY(read_saved_entry(*store, secrets::kSessionEntry, "В пилотном профиле нет сохранённой сессии"));
  secrets::SecretBytes device_bytes =
      SELFTEST_TRY(read_saved_entry(*store, secrets::kDevicePublicIdEntry, "Нет сохранённого device_public_id"));
  const secrets::SecretString session = SELFTEST_TRY(saved_text(std::move(session_bytes)));
  const secrets::SecretString device = SELFTEST_TRY(saved_text(std::move(device_bytes)));
  const std::string base = production_base();
  const transport::AuthClient auth = SELFTEST_TRY(transport::new_auth_client(base));
  SELFTEST_TRY(account::fetch_account(auth, session.view()));
  const transport::ApiClient api = SELFTEST_TRY(transport::new_api_client(base, session.view()));
  SELFTEST_TRY(transport::ensure_protocol(api));
  const std::optional<fs::path> database = profile_database();
  if (!database) return fail("APPDATA недоступен");
  const profile_import::ProfilePreview before = SELFTEST_TRY(profile_import::preview_old_profile(*database));

  nlohmann::json folders = nlohmann::json::array();
  for (const profile_import::ProfilePreviewFolder& folder : before.folders) {
    const std::optional<store::SyncMode> mode = store::parse_sync_mode(folder.mode);
    if (!mode) return fail("Неизвестный режим сохранённой папки");
    nlohmann::json error = nullptr;
    if (!folder.remote_root_id) {
      error = kUnboundText;
    } else if (auto bound = transport::verify_remote_binding(api, *folder.remote_root_id, folder.root_name,
                                                             device.view(), folder.local_path, *mode);
               !bound) {
      error = bound.error().text();
    }
    folders.push_back(
        {{"binding", error.is_null() ? "PASS" : "FAIL"},
         {"encryption", folder.encryption},
         {"error", error},
         {"local_setting_id", folder.id},
         {"mode", folder.mode},
         {"name", folder.root_name},
         {"server_root_id", folder.remote_root_id ? nlohmann::json(*folder.remote_root_id) : nlohmann::json(nullptr)}});
  }

  const profile_import::ProfilePreview after = SELFTEST_TRY(profile_import::preview_old_profile(*database));
  if (after.fingerprint != before.fingerprint) return fail("Метаданные профиля изменились во время read-only проверки");
  const bool pass = all_bindings_pass(folders);
  return nlohmann::json{{"account_authenticated", true},      {"environment", std::string(kEnvironment)},
                        {"folders", std::move(folders)},      {"integrity_contract", "PASS"},
                        {"profile_metadata_unchanged", true}, {"status", pass ? "PASS" : "FAIL"}};
}

ModeResult verify_profile(const fs::path& report_path) {
  auto report = profile_report();
  const nlohmann::json written = report ? *report : nlohmann::json{{"error", report.error()}, {"status", "FAIL"}};
  SELFTEST_TRY(write_report(report_path, written));
  if (!report) return std::unexpected(std::move(report.error()));
  if ((*report)["status"] != "PASS") return fail("Есть неподтверждённые связи сохранённых папок");
  return {};
}

}  // namespace

ModeResult start_current_baseline(const fs::path& report) {
  return guarded([&] { return start_baseline(report); });
}

ModeResult verify_current_profile(const fs::path& report) {
  return guarded([&] { return verify_profile(report); });
}

}  // namespace tervox::selftest
