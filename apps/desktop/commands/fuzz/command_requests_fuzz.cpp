// Fuzz target of the request records the command boundary reads from the
// page's arguments, read as the boundary reads them: from a JSON value. The
// first byte picks the record (its value modulo 7: `login`'s, `add_job`'s,
// `create_snapshot`'s, `attach_remote_root`'s, `start_full_backup`'s,
// `import_profile_folders`' request, or a password argument alone); the
// rest is the JSON text of the argument. Promises checked:
//   - every record reads by the strict reader's rules and writes back to a
//     text that reads back equal (tervox/testing/fuzz_support.h);
//   - a password is described by its type alone: a refusal of the sign-in
//     request or of a password argument reads the same whatever the
//     password's texts and numbers are, so no part of it reaches the
//     rejection the page is answered with.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "tervox/account/sign_in.h"
#include "tervox/backup/commands.h"
#include "tervox/jobs/records.h"
#include "tervox/profile_import/commands.h"
#include "tervox/secrets/secret_json.h"
#include "tervox/testing/fuzz_support.h"

namespace {

using tervox::fuzz::broken;
using tervox::fuzz::read_value_and_check;
namespace json = tervox::json;

// `value` with every text and number in it replaced by one of the same
// JSON type and another content.
nlohmann::json with_other_content(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>() == "#" ? "%" : "#";
    case nlohmann::json::value_t::number_integer:
      return value.get<std::int64_t>() == -7 ? -8 : -7;
    case nlohmann::json::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 7u ? 8u : 7u;
    case nlohmann::json::value_t::number_float:
      return value.get<double>() == 0.5 ? 0.25 : 0.5;
    case nlohmann::json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : value) out.push_back(with_other_content(item));
      return out;
    }
    case nlohmann::json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, item] : value.items()) out[key] = with_other_content(item);
      return out;
    }
    default:
      return value;
  }
}

template <class R>
std::string refusal(const nlohmann::json& value) {
  auto read = json::read_record_value<R>(value);
  return read ? std::string() : read.error().text();
}

// The refusal of `value` read as R, and of the same value with the password
// `secret_of(value)` given other content, must be the same text.
template <class R, class Secret>
void check_secret_kept_out(const nlohmann::json& value, Secret secret_of) {
  nlohmann::json other = value;
  nlohmann::json* secret = secret_of(other);
  if (secret == nullptr) return;
  *secret = with_other_content(*secret);
  const std::string first = refusal<R>(value);
  const std::string second = refusal<R>(other);
  if (first != second) broken("a refusal that depends on the password's content", first + " | " + second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const nlohmann::json value = nlohmann::json::parse(tervox::fuzz::as_text(data + 1, size - 1), nullptr, false);
  if (value.is_discarded()) return 0;
  switch (data[0] % 7) {
    case 0:
      read_value_and_check<tervox::account::LoginRequest>(value);
      check_secret_kept_out<tervox::account::LoginRequest>(value, [](nlohmann::json& v) -> nlohmann::json* {
        return v.is_object() && v.contains("password") ? &v["password"] : nullptr;
      });
      break;
    case 1:
      read_value_and_check<tervox::jobs::AddJobRequest>(value);
      break;
    case 2:
      read_value_and_check<tervox::jobs::SnapshotRequest>(value);
      break;
    case 3:
      read_value_and_check<tervox::jobs::AttachRemoteRootRequest>(value);
      break;
    case 4:
      read_value_and_check<tervox::backup::FullBackupRequest>(value);
      break;
    case 5:
      read_value_and_check<tervox::profile_import::ImportProfileRequest>(value);
      break;
    default:
      read_value_and_check<tervox::secrets::SecretString>(value);
      check_secret_kept_out<tervox::secrets::SecretString>(value, [](nlohmann::json& v) { return &v; });
      break;
  }
  return 0;
}
