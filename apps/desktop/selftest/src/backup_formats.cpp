// The backup formats check: the full backup of the synthetic account in each
// output format, twice into the same folder (the second run resumes from the
// first one's plan), then every data file of the selected roots verified
// against the service's manifest. Result in "report.json" of the output
// folder, one entry per format that passed.
//
// Formats, in this order:
//   decrypted/   (left out with raw_only) plain files and decrypted copies
//   containers/  plain files and the stored containers, each decoded into
//                verify-decoded.part of the output folder to be verified
//
// One check at a time works in an output folder: the run holds the lock of
// .backup-formats-check.lock there from before it signs in to its end, and a
// second check started meanwhile on the same folder is refused with
// kFolderInUseText before it sends anything. (Two checks at once would
// download the same copies side by side and fail on each other's files.) A
// later check resumes from the plans the earlier one left, as the backup does.

#include <optional>

#include "files.h"
#include "mode_support.h"
#include "tervox/account/requests.h"
#include "tervox/app_state/full_backup_runtime.h"
#include "tervox/backup/runner.h"
#include "tervox/backup/service.h"
#include "tervox/platform/file_lock.h"
#include "tervox/platform/io_error.h"
#include "tervox/selftest/frame.h"
#include "tervox/selftest/modes.h"
#include "tervox/tervox_file/container.h"
#include "tervox/tervox_file/file_hash.h"

namespace tervox::selftest {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEnvironment = "native full backup functions / selected test endpoint";
constexpr std::string_view kReportName = "report.json";
constexpr std::string_view kDecodedName = "verify-decoded.part";
constexpr std::string_view kLockName = ".backup-formats-check.lock";
constexpr std::string_view kFolderInUseText = "Output folder is in use by another backup check";

struct Format {
  std::string_view folder;
  std::string_view report_text;
  bool containers;
};
constexpr Format kDecrypted{"decrypted", "decrypted files + plain files", false};
constexpr Format kContainers{"containers", "original encrypted containers + plain files", true};

struct CheckContext {
  const ModeDeadline& deadline;
  fs::path output_dir;
  const std::vector<std::string>& root_names;
  bool raw_only;
  std::string_view session;
  const secrets::MasterKey& master_key;
  nlohmann::json& report;
  fs::path report_path;
};

bool under_selected_root(std::string_view path, const std::vector<std::string>& roots) {
  if (roots.empty()) return true;
  for (const std::string& root : roots) {
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') return true;
  }
  return false;
}

// Verifies one manifest item's copy in the format folder.
[[nodiscard]] ModeResult verify_item(const CheckContext& c, const fs::path& format_folder, const Format& format,
                                     std::string_view area, const backup::StorageBackupItem& item) {
  const bool container = format.containers && area == "encrypted";
  std::string_view base = backup::kPlainFolder;
  std::string relative = item.path;
  if (area == "encrypted") {
    base = format.containers ? backup::kContainerFolder : backup::kDecryptedFolder;
    if (format.containers) relative = backup::container_file_name(item.path);
  }
  const fs::path copy = SELFTEST_TRY(backup::sanitize_backup_path(format_folder, base, relative));
  fs::path verified = copy;
  if (container) {
    verified = c.output_dir / kDecodedName;
    SELFTEST_TRY(tervox_file::decrypt_file(copy, verified, c.master_key.span()));
  }
  if (SELFTEST_TRY(file_size_of(verified)) != item.original_size) return fail("Backup original size mismatch");
  if (item.content_hash && SELFTEST_TRY(tervox_file::sha256_file(verified)) != *item.content_hash) {
    return fail("Backup content hash mismatch");
  }
  if (container) SELFTEST_TRY(remove_file(verified));
  return {};
}

[[nodiscard]] ModeResult check_format(const CheckContext& c, const Format& format) {
  const fs::path folder = c.output_dir / format.folder;
  SELFTEST_TRY(create_folders(folder));
  const backup::BackupChoices choices{
      .include_photos = false, .include_data = true, .encrypted_containers = format.containers};
  auto first = std::make_shared<app_state::FullBackupRuntime>();
  SELFTEST_TRY(full_backup_by(c.deadline, first, c.session, folder, choices, c.root_names));
  SELFTEST_TRY(full_backup_by(c.deadline, std::make_shared<app_state::FullBackupRuntime>(), c.session, folder, choices,
                              c.root_names));

  const http::HttpClient client = SELFTEST_TRY(backup::backup_http_client());
  std::uint64_t verified = 0;
  for (const std::string_view area : {"plain", "encrypted"}) {
    const backup::StorageBackupManifest manifest = SELFTEST_TRY(backup::backup_manifest_error(client, c.session, area));
    for (const backup::StorageBackupItem& item : manifest.items) {
      if (!under_selected_root(item.path, c.root_names)) continue;
      SELFTEST_TRY(verify_item(c, folder, format, area, item));
      ++verified;
    }
  }

  auto status = first->status.lock();
  if (!status) return fail("Backup state busy");
  const app_state::FullBackupStatus& counts = **status;
  if (counts.completed_files != counts.total_files || counts.total_files != verified) {
    return fail("Incomplete backup set");
  }
  nlohmann::json entry = nlohmann::json::object();
  entry["format"] = std::string(format.report_text);
  entry["status"] = "PASS";
  entry["verified_files"] = verified;
  c.report["tests"].push_back(std::move(entry));
  return write_report(c.report_path, c.report);
}

[[nodiscard]] ModeResult verify_backup_formats(const CheckContext& c) {
  if (!c.raw_only) SELFTEST_TRY(check_format(c, kDecrypted));
  return check_format(c, kContainers);
}

// The output folder's lock for this run; another check holding it is named,
// any other cause of failure gives the system's text.
[[nodiscard]] std::expected<platform::FileLock, std::string> lock_output_folder(const fs::path& output_dir) {
  auto lock = platform::FileLock::try_acquire(output_dir / kLockName);
  if (lock) return std::move(*lock);
  if (lock.error().kind() == IoErrorKind::WouldBlock) return fail(kFolderInUseText);
  return std::unexpected(lock.error().text());
}

ModeResult run_check(const fs::path& config_path, const ModeDeadline& deadline) {
  Config config = SELFTEST_TRY(read_config<Config>(config_path));
  const secrets::SecretString password = take_password(config.password);
  if (!is_synthetic_account(config.email)) return fail("Only the dedicated synthetic account is allowed");
  for (const std::string& root : config.root_names) {
    if (!is_synthetic_backup_root(root)) return fail("Only synthetic backup roots are allowed");
  }
  const fs::path output_dir(config.output_dir);
  SELFTEST_TRY(create_folders(output_dir));
  const std::string production = production_base();
  const std::string base = config.api_base.value_or(production);
  if (!is_allowed_endpoint(base, production)) return fail("Only production or isolated test tunnel allowed");
  const platform::FileLock lock = SELFTEST_TRY(lock_output_folder(output_dir));
  // Every full-backup request of this thread goes to the chosen base from here on.
  const backup::BackupBaseOverride base_override(base);

  const SignedIn signed_in = SELFTEST_TRY(sign_in(base, config.email, password));
  const SignOutOnExit sign_out(base, signed_in.session);
  const secrets::MasterKey master_key =
      SELFTEST_TRY(account::easy_recovery(signed_in.client, signed_in.session.view()));

  nlohmann::json report = new_test_report(kEnvironment);
  const CheckContext context{deadline,   output_dir, config.root_names,       config.raw_only, signed_in.session.view(),
                             master_key, report,     output_dir / kReportName};
  ModeResult result = deadline.judged(verify_backup_formats(context));
  if (auto written = finish_test_report(report, context.report_path, result); !written) return written;
  return result;
}

}  // namespace

ModeResult run_backup_formats_check(const fs::path& config) {
  return guarded([&](const ModeDeadline& deadline) { return run_check(config, deadline); });
}

}  // namespace tervox::selftest
