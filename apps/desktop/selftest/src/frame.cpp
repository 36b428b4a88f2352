/*
 * Supplies what the self-test modes share: settings taken from the environment with built-in
 * fallbacks, string checks on accounts, endpoints and paths, password handling, and the JSON
 * report. The checks answer false for whatever does not match. A report starts as RUNNING, gains
 * one entry for each recorded step and is closed as PASS or FAIL. Recording and closing both write
 * the full text again, so the file on disk follows the run.
 */
#include "tervox/selftest/frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "files.h"
#include "tervox/account/service.h"

namespace tervox::selftest {

namespace {

// A variable that is set but empty counts as unset, so clearing it brings the built-in value back.
std::string setting(const char* name, std::string_view built_in) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(built_in);
}

}  // namespace

std::string test_domain() { return setting("TERVOX_SELFTEST_DOMAIN", kDefaultTestDomain); }
std::string repair_account_id() { return setting("TERVOX_REPAIR_ACCOUNT_ID", "00000000-0000-4000-8000-00000000a001"); }
std::string repair_documents_root_id() {
  return setting("TERVOX_REPAIR_DOCUMENTS_ROOT_ID", "00000000-0000-4000-8000-00000000d001");
}
std::string repair_projects_root_id() {
  return setting("TERVOX_REPAIR_PROJECTS_ROOT_ID", "00000000-0000-4000-8000-00000000d002");
}

std::string production_base() { return account::AccountService::from_settings().base_url; }

std::string config_error_text(const json::ReadError& error) {
  switch (error.kind) {
    case json::ReadErrorKind::InvalidType:
    case json::ReadErrorKind::InvalidValue:
    case json::ReadErrorKind::Syntax:
      // Wrong types, wrong values and syntax errors are reduced to a fixed text with the position,
      // so the reader's own wording stays out of the message; the other kinds pass it through.
      if (error.position) {
        return fmt::format("invalid configuration at line {} column {}", error.position->line, error.position->column);
      }
      return "invalid configuration";
    case json::ReadErrorKind::Eof:
    case json::ReadErrorKind::TrailingCharacters:
    case json::ReadErrorKind::RecursionLimit:
    case json::ReadErrorKind::InvalidLength:
    case json::ReadErrorKind::MissingField:
    case json::ReadErrorKind::DuplicateField:
    case json::ReadErrorKind::UnknownField:
      break;
  }
  return error.text();
}

namespace internal {

std::expected<std::string, IoError> read_config_bytes(const std::filesystem::path& path) {
  return read_file_bytes(path);
}

void wipe_text(std::string& text) {
  // Wiping comes first because clear() sets the size to 0, after which the span would cover
  // nothing and the old characters could stay in the buffer.
  secrets::wipe(std::span<char>(text.data(), text.size()));
  text.clear();
}

}  // namespace internal

// Leaves the caller's string empty; the secret must be built before the wipe, or it would hold
// nothing of the password.
secrets::SecretString take_password(std::string& password) {
  secrets::SecretString secret(password);
  internal::wipe_text(password);
  return secret;
}

bool is_synthetic_account(std::string_view email, std::string_view domain) {
  // The unsigned char parameter keeps bytes from 0x80 up, as in UTF-8 text, from turning negative
  // and counting as below 0x20.
  const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  if (std::ranges::any_of(email, control)) return false;
  const std::size_t at = email.find('@');
  if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) return false;
  return email.substr(0, at).starts_with(kSyntheticAccountPrefix) && email.substr(at + 1) == domain;
}

bool is_synthetic_account(std::string_view email) { return is_synthetic_account(email, test_domain()); }

bool is_allowed_endpoint(std::string_view base, std::string_view production) {
  return base == production || base == kTestTunnelBase;
}

bool is_synthetic_backup_root(std::string_view name) {
  return name.starts_with(kNativeRootPrefix) || name.starts_with(kTwoClientsRootPrefix);
}

// Walks the components between slashes. For "a//b" the second round has start 2 and end 2, an
// empty component, so the path is refused; "a/" fails the same way on its last component.
bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view component = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string report_text(const nlohmann::json& report) {
  // Bytes that are not valid UTF-8 become replacement characters; under the library's default
  // handler dump() would throw instead.
  return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, IoError> write_report(const std::filesystem::path& path, const nlohmann::json& report) {
  return write_file_bytes(path, report_text(report));
}

nlohmann::json new_test_report(std::string_view environment) {
  nlohmann::json report = nlohmann::json::object();
  report["environment"] = std::string(environment);
  report["status"] = "RUNNING";
  report["tests"] = nlohmann::json::array();
  return report;
}

std::expected<void, IoError> record_test_pass(nlohmann::json& report, const std::filesystem::path& path,
                                              std::string_view name) {
  auto tests = report.find("tests");
  if (tests == report.end() || !tests->is_array()) {
    // Every mode builds its report with a list of tests before the first step.
    std::fputs("self-test report without a list of tests\n", stderr);
    std::abort();
  }
  nlohmann::json entry = nlohmann::json::object();
  entry["name"] = std::string(name);
  entry["status"] = "PASS";
  tests->push_back(std::move(entry));
  return write_report(path, report);
}

std::expected<void, IoError> finish_test_report(nlohmann::json& report, const std::filesystem::path& path,
                                                const std::expected<void, SelftestError>& result) {
  if (result) {
    report["status"] = "PASS";
  } else {
    report["status"] = "FAIL";
    report["error"] = result.error().text();
  }
  return write_report(path, report);
}

}  // namespace tervox::selftest
