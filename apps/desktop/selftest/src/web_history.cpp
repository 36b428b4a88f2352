// The web history fixture and check, under the session the desktop
// application saved. The fixture makes a new synthetic root with one file,
// "versions.txt", in three versions; a person then restores version 1 in the
// service's web interface; the check confirms that the restore made revision
// 4 with exactly version 1's bytes and kept versions 3, 2 and 1.
//
// Fixture report, keys in byte order: {"account_id", "current_revision": 3,
// "file_id", "root_id", "root_name", "status": "PASS",
// "ui_restore_verified": false}; the check sets "ui_restore_verified" true.
// Beside the report: the local fixture folder named by the root, with v1.txt
// to v3.txt. Neither mode removes anything.

#include <fmt/format.h>

#include <optional>

#include "files.h"
#include "mode_support.h"
#include "saved_profile.h"
#include "tervox/account/requests.h"
#include "tervox/app_state/app_state.h"
#include "tervox/foundation/unicode.h"
#include "tervox/json/record.h"
#include "tervox/secrets/secret_store.h"
#include "tervox/selftest/frame.h"
#include "tervox/selftest/modes.h"
#include "tervox/tervox_file/file_hash.h"
#include "tervox/transport/backup_drive_api.h"
#include "tervox/transport/drive_api.h"
#include "tervox/transport/storage_transfers.h"

namespace tervox::selftest {
namespace {

namespace fs = std::filesystem;

// check_restore accepts only root names that begin with this. make_fixture spells the same text in
// its own format string, so the two must change together.
constexpr std::string_view kRootPrefix = "sync-web-ui-native-";
constexpr std::string_view kDeviceName = "Web history synthetic test";
constexpr int kVersions = 3;
// One past kVersions: a restore adds a new revision on top of the three and does not move the file
// back to revision 1.
constexpr std::uint64_t kRestoredRevision = 4;

// Every version is 17 bytes long and differs in one digit, so a size can't tell them apart, only
// the bytes or their hash. The check rebuilds version 1 from here, so fixtures already made depend
// on this text.
std::string version_content(int n) { return fmt::format("web-ui-version-{}\n", n); }

// The two clients are optional only because connect fills them in after the session is read. A
// Service that connect returns has both set, so the modes dereference them unchecked.
struct Service {
  std::string base;
  secrets::SecretString session;
  account::Account account;
  std::optional<transport::ApiClient> api;
  std::optional<transport::StorageClient> storage;
};

// Each step needs the ones before it: the saved session gives the token, the account request shows
// that the service accepts it, and only then are the clients for the root and the uploads made.
// The first failure's text is returned in place of a Service.
[[nodiscard]] std::expected<Service, std::string> connect() {
  Service s;
  auto store = desktop_credentials();
  s.session = SELFTEST_TRY(read_saved_text(*store, secrets::kSessionEntry, "Нет сохранённой сессии пилота"));
  s.base = production_base();
  const transport::AuthClient auth = SELFTEST_TRY(transport::new_auth_client(s.base));
  s.account = SELFTEST_TRY(account::fetch_account(auth, s.session.view()));
  s.api.emplace(SELFTEST_TRY(transport::new_api_client(s.base, s.session.view())));
  SELFTEST_TRY(transport::ensure_protocol(*s.api));
  s.storage.emplace(SELFTEST_TRY(transport::new_storage_client(s.base, s.session.view())));
  return s;
}

// One new id serves as the device's public id and as the tail of the root name, which also names
// the local folder. The report is written last, so a run that fails midway may leave a folder and
// a root but no report for check_restore to take up.
ModeResult make_fixture(const Service& s, const fs::path& report_path) {
  // The report holds the ids by which an earlier fixture is found again, so an existing one stops
  // the run before anything is created.
  if (metadata_readable(report_path)) return fail("Refusing to replace existing fixture report");
  const std::string id = transport::new_device_public_id();
  const std::string root_name = fmt::format("sync-web-ui-native-{}", id);
  // A bare file name has the working folder as its folder; only a path
  // without a file name has none.
  if (report_path.empty() || !report_path.has_filename()) return fail("Missing report directory");
  const fs::path folder = report_path.parent_path() / root_name;
  SELFTEST_TRY(create_new_folder(folder));

  const transport::DeviceIdentity device{id, kDeviceName, app_state::kDevicePlatform};
  const transport::BootstrappedRoot root = SELFTEST_TRY(transport::bootstrap_remote_root(
      *s.api, device, utf8_lossy(folder.native()), root_name, store::SyncMode::SyncVersions));
  const std::string remote_path = fmt::format("{}/versions.txt", root_name);
  std::string file_id;
  for (int n = 1; n <= kVersions; ++n) {
    const std::string content = version_content(n);
    const fs::path local = folder / fmt::format("v{}.txt", n);
    SELFTEST_TRY(write_file_bytes(local, content));
    const std::string hash = SELFTEST_TRY(tervox_file::sha256_file(local));
    transport::StartUploadRequest request;
    request.path = remote_path;
    // The plain area takes the content as it is, so the original and stored sizes are equal, and
    // one hash below serves for both content and blob.
    request.original_size = content.size();
    request.stored_size = content.size();
    request.area = "plain";
    request.section = "current";
    request.operation_id = transport::new_device_public_id();
    request.content_hash = hash;
    request.blob_sha256 = hash;
    // Each upload names the revision it builds on: 0 for the new file, then 1 and 2. From the
    // second on it also names the file id, which ties the versions to one file.
    request.expected_revision = static_cast<std::uint64_t>(n - 1);
    if (n > 1) request.expected_file_id = file_id;
    const transport::UploadReceipt receipt =
        SELFTEST_TRY(transport::upload_fast(*s.storage, request, transport::UploadBody::bytes(content)));
    // Upload n must come back as revision n with the hash sent; the later check counts on
    // revisions 1 to 3 being these contents in this order.
    if (receipt.revision != static_cast<std::uint64_t>(n) || receipt.content_hash != hash) {
      return fail("Fixture upload receipt mismatch");
    }
    if (n == 1) {
      file_id = receipt.file_id;
    } else if (receipt.file_id != file_id) {
      return fail("Fixture file identity changed");
    }
  }
  return write_report(report_path, nlohmann::json{{"account_id", s.account.id},
                                                  {"current_revision", kVersions},
                                                  {"file_id", file_id},
                                                  {"root_id", root.root_id},
                                                  {"root_name", root_name},
                                                  {"status", "PASS"},
                                                  {"ui_restore_verified", false}});
}

// Null when `object` is no object, lacks the key or holds something other than a string there. The
// result points into `object`, which must outlive it.
const nlohmann::json* text_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

// Compares the service's present state with what the report names, and rewrites the report only
// when all of it agrees. A check that fails, for instance because the restore has not been made
// yet, leaves the report as it was and can be run again.
ModeResult check_restore(const Service& s, const fs::path& report_path) {
  const std::string text = SELFTEST_TRY(read_file_bytes(report_path));
  nlohmann::json report = SELFTEST_TRY(json::read_record<nlohmann::json>(text));
  const nlohmann::json* account_id = text_member(report, "account_id");
  const nlohmann::json* root_name = text_member(report, "root_name");
  // The saved session may belong to another account by now, and the report is a file that anyone
  // could have edited, so both are matched before the root name goes into a request.
  if (account_id == nullptr || account_id->get_ref<const std::string&>() != s.account.id || root_name == nullptr ||
      !root_name->get_ref<const std::string&>().starts_with(kRootPrefix)) {
    return fail("Fixture does not belong to this account or synthetic test scope");
  }
  const std::string& root = root_name->get_ref<const std::string&>();
  const std::string bytes =
      SELFTEST_TRY(transport::download_object(*s.storage, fmt::format("{}/versions.txt", root), "plain"));
  const transport::ManifestResponse manifest = SELFTEST_TRY(transport::fetch_manifest(*s.api, false, root));
  const transport::ManifestItem* item = nullptr;
  for (const transport::ManifestItem& candidate : manifest.items) {
    // The suffix with its slash is 13 characters long. The slash makes it match a whole file name:
    // "x/versions.txt" passes, "x/old-versions.txt" does not.
    if (candidate.path.size() >= 13 && candidate.path.ends_with("/versions.txt")) {
      item = &candidate;
      break;
    }
  }
  if (item == nullptr) return fail("Missing test file");
  const transport::DriveClient drive = SELFTEST_TRY(transport::new_drive_client(s.base, s.session.view()));
  const nlohmann::json* file_id = text_member(report, "file_id");
  if (file_id == nullptr) return fail("Missing file id");
  const auto versions = SELFTEST_TRY(transport::list_versions(drive, file_id->get_ref<const std::string&>()));
  std::vector<std::uint64_t> kept;
  for (const transport::DriveFileVersion& version : versions) kept.push_back(version.revision);
  // Four facts must hold together: version 1's bytes, revision 4, the same file id, and earlier
  // versions listed as exactly 3, 2, 1, newest first. A list that also held 4, or lacked 2, would
  // fail.
  if (bytes != version_content(1) || item->revision != kRestoredRevision ||
      item->file_id != file_id->get_ref<const std::string&>() || kept != std::vector<std::uint64_t>{3, 2, 1}) {
    return fail("UI restore must produce v4 with exact v1 bytes and retain v3/v2/v1");
  }
  report["ui_restore_verified"] = true;
  return write_report(report_path, report);
}

// Connects before either mode looks at the report, so a missing session is reported ahead of a bad
// report path.
ModeResult run(const fs::path& report, bool verify) {
  const Service service = SELFTEST_TRY(connect());
  return verify ? check_restore(service, report) : make_fixture(service, report);
}

}  // namespace

ModeResult run_web_history_check(const fs::path& report, bool verify) {
  return guarded([&] { return run(report, verify); });
}

}  // namespace tervox::selftest
