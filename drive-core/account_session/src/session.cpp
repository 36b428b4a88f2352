#include "tervox/account_session/session.h"

#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "tervox/foundation/poison_mutex.h"
#include "tervox/json/record.h"

namespace tervox::account_session {
namespace {

using RenewalMap = std::unordered_map<std::string, std::string>;

PoisonMutex<RenewalMap>& session_renewals() {
  static PoisonMutex<RenewalMap> renewals;
  return renewals;
}

}  // namespace

// The strict record reader gives the bundle's rules: object or positional
// form, other keys skipped, "cookies" or "expires" twice refused (a cookie name
// repeated inside the map keeps its last value), "expires" an integer of u64,
// only white space around the value, nesting limited to 128 levels.
constexpr auto describe_record(json::Tag<CookieBundle>) {
  return json::record<CookieBundle>("CookieBundle", json::field<&CookieBundle::cookies>("cookies"),
                                    json::field<&CookieBundle::expires>("expires"));
}

std::optional<CookieBundle> read_cookie_bundle(std::string_view text) {
  auto bundle = json::read_record<CookieBundle>(text);
  if (!bundle) return std::nullopt;
  return std::move(*bundle);
}

std::string write_cookie_bundle(const CookieBundle& bundle) {
  nlohmann::ordered_json out;
  out["cookies"] = nlohmann::ordered_json::object();
  for (const auto& [name, value] : bundle.cookies) out["cookies"][name] = value;
  out["expires"] = bundle.expires;
  return out.dump();
}

std::string join_cookies(const std::map<std::string, std::string>& cookies) {
  std::string out;
  for (const auto& [name, value] : cookies) {
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string cookie_header(std::string_view session) {
  const std::string resolved = resolve_session(session);
  if (auto bundle = read_cookie_bundle(resolved)) return join_cookies(bundle->cookies);
  return "tervox_session=" + resolved;
}

std::string resolve_session(std::string_view session) {
  auto guard = session_renewals().lock_ignoring_poison();
  const auto found = guard->find(std::string(session));
  return found != guard->end() ? found->second : std::string(session);
}

void record_session_renewal(const std::string& old_session, const std::string& new_session) {
  auto guard = session_renewals().lock_ignoring_poison();
  for (auto& [key, value] : *guard) {
    if (value == old_session) value = new_session;
  }
  (*guard)[old_session] = new_session;
}

void clear_session_renewals() {
  auto guard = session_renewals().lock_ignoring_poison();
  guard->clear();
}

}  // namespace tervox::account_session
