// The secret probe: one process writes a synthetic credential entry of the
// desktop application's service and a report naming it; a later process
// reads the entry back, removes it and marks the report passed.
//
// Report, keys in byte order:
//   written  {"probe_key": "__sync_repair_probe_<32 hex>", "status": "WRITTEN"}
//   passed   the report as read, with "status": "PASS" and
//            "synthetic_credential_removed": true
// The prefix keeps the probe apart from the application's own entries: the
// read mode touches no entry without it.

#include <fmt/format.h>

#include "files.h"
#include "mode_support.h"
#include "saved_profile.h"
#include "tervox/json/record.h"
#include "tervox/secrets/secret_store.h"
#include "tervox/selftest/frame.h"
#include "tervox/selftest/modes.h"
#include "tervox/transport/clients.h"

namespace tervox::selftest {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProbePrefix = "__sync_repair_probe_";
// The value of every probe entry (59 ASCII characters).
constexpr std::string_view kProbeLabel = "Tervox Sync synthetic cross-process credential-store probe.";
static_assert(kProbeLabel.size() == 59);

ModeResult write_probe(const fs::path& report_path) {
  if (metadata_readable(report_path)) return fail("Probe report already exists");
  const std::string key = fmt::format("__sync_repair_probe_{}", transport::new_device_public_id());
  auto store = desktop_credentials();
  SELFTEST_TRY(secrets::secret_set(*store, key, kProbeLabel));
  return write_report(report_path, nlohmann::json{{"probe_key", key}, {"status", "WRITTEN"}});
}

ModeResult read_probe(const fs::path& report_path) {
  const std::string text = SELFTEST_TRY(read_file_bytes(report_path));
  nlohmann::json report = SELFTEST_TRY(json::read_record<nlohmann::json>(text));
  const auto key = report.is_object() ? report.find("probe_key") : report.end();
  if (key == report.end() || !key->is_string() || !key->get_ref<const std::string&>().starts_with(kProbePrefix)) {
    return fail("Invalid synthetic probe key");
  }
  const std::string entry = key->get<std::string>();
  auto store = desktop_credentials();
  const auto value = SELFTEST_TRY(secrets::secret_get(*store, entry));
  SELFTEST_TRY(secrets::secret_delete(*store, entry));
  if (!value || value->text() != kProbeLabel) return fail("Credential was not preserved between EXE processes");
  report["status"] = "PASS";
  report["synthetic_credential_removed"] = true;
  return write_report(report_path, report);
}

}  // namespace

ModeResult run_secret_probe(const fs::path& report, bool write) {
  return guarded([&] { return write ? write_probe(report) : read_probe(report); });
}

}  // namespace tervox::selftest
