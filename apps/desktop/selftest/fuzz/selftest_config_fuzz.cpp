// Fuzz target of the self-test modes' configurations and guards
// (tervox/selftest/frame.h). The first byte picks the record (its value
// modulo 3: the live pilot's and backup check's, the baseline test's, the
// two-client step's); the rest is the file's text, in which every byte 0x01
// stands for a password text (two of the same length are tried). Promises
// checked:
//   - each record reads by the strict reader's rules and writes back to a
//     text that reads back equal (tervox/testing/fuzz_support.h);
//   - the text of a configuration that does not read never holds the
//     password unless a key holds it, and reads the same for either
//     password but for the password itself;
//   - a path the relative-path guard lets through stays below the folder it
//     is joined to; an e-mail the synthetic-account guard lets through has
//     the prefix, an "@" and the domain; a report with the texts read is
//     written as valid UTF-8 JSON.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tervox/foundation/unicode.h"
#include "tervox/selftest/frame.h"
#include "tervox/testing/fuzz_scratch.h"

namespace {

namespace selftest = tervox::selftest;
using tervox::fuzz::broken;

constexpr std::string_view kPassword = "Pa55-Wx7q";
constexpr std::string_view kOtherPassword = "Zr84-Km2v";

std::string with_password(std::string_view text, std::string_view password) {
  std::string out;
  for (char c : text) {
    if (c == '\x01') {
      out += password;
    } else {
      out += c;
    }
  }
  return out;
}

bool key_holds(const nlohmann::json& value, std::string_view text) {
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if (key.find(text) != std::string::npos || key_holds(item, text)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (key_holds(item, text)) return true;
    }
  }
  return false;
}

template <class T>
std::string refusal(const std::string& text) {
  auto read = tervox::json::read_record<T>(text);
  return read ? std::string() : selftest::config_error_text(read.error());
}

void check_texts(std::initializer_list<std::string_view> texts) {
  const auto& folder = tervox::fuzz::scratch_folder();
  nlohmann::json report = selftest::new_test_report("fuzz");
  for (std::string_view text : texts) {
    if (selftest::is_safe_relative_path(text) && !tervox::fuzz::is_below(folder / std::string(text), folder))
      broken("a relative path that leaves its folder", text);
    if (selftest::is_synthetic_account(text, "tervox.test") &&
        !(text.starts_with(selftest::kSyntheticAccountPrefix) && text.ends_with("@tervox.test") &&
          text.size() >= selftest::kSyntheticAccountPrefix.size() + 12))
      broken("a synthetic account without its prefix and domain", text);
    report["tests"].push_back({{"name", std::string(text)}, {"status", "PASS"}});
  }
  const std::string written = selftest::report_text(report);
  if (!tervox::is_valid_utf8(written)) broken("a report that is not UTF-8");
  if (nlohmann::json::parse(written, nullptr, false).is_discarded()) broken("a report that is not JSON", written);
}

template <class T>
void check_config(std::string_view input) {
  const std::string text = with_password(input, kPassword);
  if (auto config = tervox::fuzz::read_and_check<T>(text)) {
    if constexpr (requires { config->source; }) {
      check_texts({config->email, config->source, config->report});
    } else if constexpr (requires { config->work; }) {
      check_texts({config->email, config->local, config->db, config->work, config->report});
    } else {
      check_texts({config->email, config->output_dir});
    }
    return;
  }
  const std::string first = refusal<T>(text);
  const std::string second = refusal<T>(with_password(input, kOtherPassword));
  if (first.find(kPassword) != std::string::npos && !key_holds(nlohmann::json::parse(text, nullptr, false), kPassword))
    broken("a refused configuration whose text holds the password", first);
  std::string expected = first;
  for (std::size_t at = expected.find(kPassword); at != std::string::npos; at = expected.find(kPassword, at))
    expected.replace(at, kPassword.size(), kOtherPassword);
  if (second != expected) broken("a refusal that depends on the password", first + " | " + second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = tervox::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check_config<selftest::Config>(text);
      break;
    case 1:
      check_config<selftest::BaselineTestConfig>(text);
      break;
    default:
      check_config<selftest::TwoWayConfig>(text);
      break;
  }
  return 0;
}
