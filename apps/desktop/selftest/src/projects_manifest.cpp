// The projects manifest diagnostic: for the desktop profile's saved folder
// "Projects", reads in full every local file the service's manifest lists
// with the same size and a content hash, and reports what it read. Nothing is
// compared, transferred or changed.
//
// Report, keys in byte order, rewritten after every file read:
//   progress {"bytes", "checked", "failed": [{"error", "path"}], "seconds", "status": "RUNNING"}
//   final    {"bytes", "checked", "failed", "manifest_items", "read_only": true, "seconds",
//             "status": "PASS" (nothing failed) | "FAIL"}
//   error    {"error", "read_only": true, "status": "FAIL"}
// The mode succeeds whenever it reaches the final report.

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "files.h"
#include "mode_support.h"
#include "saved_profile.h"
#include "tervox/foundation/unicode.h"
#include "tervox/profile_import/previous_profile.h"
#include "tervox/remote_paths/remote_paths.h"
#include "tervox/secrets/secret_store.h"
#include "tervox/selftest/frame.h"
#include "tervox/selftest/modes.h"
#include "tervox/tervox_file/file_hash.h"
#include "tervox/transport/drive_api.h"

namespace tervox::selftest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Counters {
  std::int32_t checked = 0;
  std::uint64_t bytes = 0;
  nlohmann::json failed = nlohmann::json::array();
  Clock::time_point started = Clock::now();

  std::uint64_t seconds() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count());
  }
  nlohmann::json report(std::string_view status) const {
    return {{"bytes", bytes},
            {"checked", checked},
            {"failed", failed},
            {"seconds", seconds()},
            {"status", std::string(status)}};
  }
};

[[nodiscard]] std::expected<nlohmann::json, std::string> diagnose(const fs::path& report_path) {
  auto store = desktop_credentials();
  const secrets::SecretString session = SELFTEST_TRY(read_saved_text(*store, secrets::kSessionEntry, "No session"));
  const std::optional<fs::path> database = profile_database();
  if (!database) return fail("APPDATA missing");
  const profile_import::ProfilePreview preview = SELFTEST_TRY(profile_import::preview_old_profile(*database));
  const profile_import::ProfilePreviewFolder* projects = nullptr;
  for (const auto& folder : preview.folders) {
    if (folder.root_name == "Projects") {
      projects = &folder;
      break;
    }
  }
  if (projects == nullptr) return fail("Projects missing");
  const transport::ApiClient api = SELFTEST_TRY(transport::new_api_client(production_base(), session.view()));

  Counters counters;
  auto manifest = transport::fetch_manifest(api, projects->encryption == "encrypted", projects->root_name);
  if (!manifest) {
    return std::unexpected(
        fmt::format("Server manifest after {} seconds: {}", counters.seconds(), manifest.error().text()));
  }
  const fs::path folder(projects->local_path);
  for (const transport::ManifestItem& item : manifest->items) {
    const auto relative = remote_paths::relative_remote_path(projects->root_name, item.path);
    // Only a path that stays inside the folder is opened.
    if (!relative || !is_safe_relative_path(*relative)) continue;
    const fs::path local = folder / *relative;
    const auto size = file_size_of(local);
    if (!size || *size != item.original_size || !item.content_hash) continue;
    if (auto hashed = tervox_file::sha256_file(local); hashed) {
      ++counters.checked;
      counters.bytes += *size;
    } else {
      counters.failed.push_back({{"error", hashed.error().text()}, {"path", utf8_lossy(local.native())}});
    }
    SELFTEST_TRY(write_report(report_path, counters.report("RUNNING")));
  }
  nlohmann::json final_report = counters.report(counters.failed.empty() ? "PASS" : "FAIL");
  final_report["manifest_items"] = manifest->items.size();
  final_report["read_only"] = true;
  return final_report;
}

ModeResult run(const fs::path& report_path) {
  auto report = diagnose(report_path);
  const nlohmann::json written =
      report ? *report : nlohmann::json{{"error", report.error()}, {"read_only", true}, {"status", "FAIL"}};
  SELFTEST_TRY(write_report(report_path, written));
  if (!report) return std::unexpected(std::move(report.error()));
  return {};
}

}  // namespace

ModeResult diagnose_projects_manifest(const fs::path& report) {
  return guarded([&] { return run(report); });
}

}  // namespace tervox::selftest
