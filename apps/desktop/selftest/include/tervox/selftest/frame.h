#pragma once
// What the self-test modes share: their configuration records and how they
// are read, the guards that keep a mode on the synthetic test account, its
// roots and the allowed endpoints, and the JSON reports.
//
// Reports are JSON objects whose keys are written in ascending byte order
// (nlohmann::json keeps its members sorted), pretty-printed with two spaces
// per level and no line feed after the closing brace, and written with the
// platform's crash-safe write (a temporary sibling renamed over the name, so
// a link planted at the report's name is replaced, never followed; a run that
// stops half-way leaves the last report it wrote whole).
//
// Settings read here (environment, each with a built-in value):
//   TERVOX_SERVICE_URL      the production service base (account/service.h)
//   TERVOX_SELFTEST_DOMAIN  the reserved domain of the synthetic accounts
//   TERVOX_REPAIR_*         the identifiers of the repair baseline (below)
//
// Nothing here keeps state; every function may run on any thread.

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/foundation/error_text.h"
#include "tervox/json/record.h"
#include "tervox/platform/io_error.h"
#include "tervox/secrets/secret_bytes.h"

namespace tervox::selftest {

// The failure of a self-test step: the step's own words, or the file
// system's error kept with its type. A mode's failure ends as a line, the
// "error" of its report or the line the process prints, and `text()` is
// what is written there.
using SelftestError = ModuleError<IoError>;

// The isolated test tunnel: plain HTTP to the loopback address on a fixed
// port, the one endpoint besides production that a mode may be pointed at.
inline constexpr std::string_view kTestTunnelBase = "http://127.0.0.1:18986";
// Every synthetic account's e-mail begins with this.
inline constexpr std::string_view kSyntheticAccountPrefix = "sync-pilot-";
// The built-in reserved test domain (a placeholder of the same length as the
// service's); TERVOX_SELFTEST_DOMAIN replaces it.
inline constexpr std::string_view kDefaultTestDomain = "tervox.test";
// Roots a backup formats check may select.
inline constexpr std::string_view kNativeRootPrefix = "sync-native-";
inline constexpr std::string_view kTwoClientsRootPrefix = "sync-two-clients-";

// The reserved test domain in use.
std::string test_domain();
// The built-in identifiers of the repair baseline: the repair account and its
// two encrypted roots. Placeholders of the service's UUID form, replaced by
// TERVOX_REPAIR_ACCOUNT_ID, TERVOX_REPAIR_DOCUMENTS_ROOT_ID and
// TERVOX_REPAIR_PROJECTS_ROOT_ID.
std::string repair_account_id();
std::string repair_documents_root_id();
std::string repair_projects_root_id();
// The production service base URL in use, exactly as configured.
std::string production_base();

// The configuration of the live pilot and the backup formats check.
struct Config {
  std::string email;
  std::string password;
  std::string output_dir;
  std::vector<std::string> root_names;
  bool raw_only = false;
  std::optional<std::string> api_base;  // JSON null counts as absent
};
constexpr auto describe_record(json::Tag<Config>) {
  return json::record<Config>(
      "Config", json::field<&Config::email>("email"), json::field<&Config::password>("password"),
      json::field<&Config::output_dir>("output_dir"), json::field<&Config::root_names>("root_names").or_default(),
      json::field<&Config::raw_only>("raw_only").or_default(), json::field<&Config::api_base>("api_base").or_default());
}

// The configuration of the baseline live test.
struct BaselineTestConfig {
  std::string email;
  std::string password;
  std::string source;
  std::string report;
};
constexpr auto describe_record(json::Tag<BaselineTestConfig>) {
  using R = BaselineTestConfig;
  return json::record<R>("BaselineTestConfig", json::field<&R::email>("email"), json::field<&R::password>("password"),
                         json::field<&R::source>("source"), json::field<&R::report>("report"));
}

// The configuration of one step of the two-client test.
struct TwoWayConfig {
  std::string email;
  std::string password;
  std::string device_public_id;
  std::string root_name;
  std::optional<std::string> root_id;
  std::string local;
  std::string db;
  std::string work;
  std::string report;
  bool encrypted = false;
  std::optional<std::string> resolve_path;
  std::optional<std::string> resolve_choice;
  std::optional<std::string> api_base;
};
constexpr auto describe_record(json::Tag<TwoWayConfig>) {
  using R = TwoWayConfig;
  return json::record<R>("TwoWayConfig", json::field<&R::email>("email"), json::field<&R::password>("password"),
                         json::field<&R::device_public_id>("device_public_id"), json::field<&R::root_name>("root_name"),
                         json::field<&R::root_id>("root_id"), json::field<&R::local>("local"),
                         json::field<&R::db>("db"), json::field<&R::work>("work"), json::field<&R::report>("report"),
                         json::field<&R::encrypted>("encrypted"), json::field<&R::resolve_path>("resolve_path"),
                         json::field<&R::resolve_choice>("resolve_choice"), json::field<&R::api_base>("api_base"));
}

// The text of a configuration that does not read. A failure that can quote
// the file's content (a value of the wrong type or range, text that is not
// JSON) is told by its position only, since the quoted part could be the
// password; the other failures name only keys and counts and keep the
// reader's text.
std::string config_error_text(const json::ReadError& error);

namespace internal {
[[nodiscard]] std::expected<std::string, IoError> read_config_bytes(const std::filesystem::path& path);
void wipe_text(std::string& text);
}  // namespace internal

// Reads the file named on the command line whole and parses it as one `T`.
// Failures: the file system's error, or `config_error_text`. The bytes read
// are wiped once parsed (they hold the password).
template <class T>
[[nodiscard]] std::expected<T, SelftestError> read_config(const std::filesystem::path& path) {
  auto bytes = internal::read_config_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto record = json::read_record<T>(*bytes);
  internal::wipe_text(*bytes);
  if (!record) return std::unexpected(config_error_text(record.error()));
  return std::move(*record);
}

// Moves a password read from a configuration into a wiping buffer and wipes
// the text it came in.
secrets::SecretString take_password(std::string& password);

// Guards. All compare byte for byte, case-sensitively.

// The e-mail holds exactly one "@" and no NUL or other control character;
// the part before it begins with "sync-pilot-" and the part after it is
// exactly `domain`.
bool is_synthetic_account(std::string_view email, std::string_view domain);
// The same with the reserved test domain in use.
bool is_synthetic_account(std::string_view email);
// Exactly the production base or exactly the test tunnel's origin.
bool is_allowed_endpoint(std::string_view base, std::string_view production);
// Begins with "sync-native-" or "sync-two-clients-".
bool is_synthetic_backup_root(std::string_view name);
// A relative path that stays below the folder it is joined to: not empty, not
// absolute, no empty, "." or ".." component, no backslash, no NUL.
bool is_safe_relative_path(std::string_view path);

// The failure text of a relative path from the service that `is_safe_relative_path` refuses.
inline constexpr std::string_view kInvalidRelativePathText = "Invalid relative path";

// Reports.

// The pretty text of a report (see the header comment); text that is not
// valid UTF-8 is written with U+FFFD in its place.
std::string report_text(const nlohmann::json& report);
// Writes the report to `path` as above, replacing what was there.
[[nodiscard]] std::expected<void, IoError> write_report(const std::filesystem::path& path,
                                                        const nlohmann::json& report);

// The report of a configuration-driven mode before its first step:
// {"environment", "status": "RUNNING", "tests": []}. Not written yet.
nlohmann::json new_test_report(std::string_view environment);
// Appends {"name", "status": "PASS"} to the report's tests and writes the
// whole report. On a write failure the entry stays in memory.
[[nodiscard]] std::expected<void, IoError> record_test_pass(nlohmann::json& report, const std::filesystem::path& path,
                                                            std::string_view name);
// The end of a configuration-driven run: status "PASS", or "FAIL" with the
// failure's text as "error", written a last time; the write's failure.
[[nodiscard]] std::expected<void, IoError> finish_test_report(nlohmann::json& report, const std::filesystem::path& path,
                                                              const std::expected<void, SelftestError>& result);

}  // namespace tervox::selftest
