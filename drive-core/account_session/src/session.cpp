#include "tervox/account_session/session.h"

#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "tervox/foundation/poison_mutex.h"

namespace tervox::account {
namespace {

using nlohmann::json;

// Deeper nesting than this is refused before it can exhaust the stack.
constexpr int kMaxDepth = 128;

using RenewalMap = std::unordered_map<std::string, std::string>;

PoisonMutex<RenewalMap>& session_renewals() {
  static PoisonMutex<RenewalMap> renewals;
  return renewals;
}

std::string_view trim_trailing_blank(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::map<std::string, std::string>> read_cookies(const json& value) {
  if (!value.is_object()) return std::nullopt;
  std::map<std::string, std::string> cookies;
  for (const auto& [name, cookie] : value.items()) {
    if (!cookie.is_string()) return std::nullopt;
    cookies[name] = cookie.get<std::string>();
  }
  return cookies;
}

std::optional<std::uint64_t> read_expires(const json& value) {
  // Non-negative integers read as unsigned; negative, fractional and too
  // large numbers do not.
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

}  // namespace

std::optional<CookieBundle> read_cookie_bundle(std::string_view text) {
  text = trim_trailing_blank(text);
  // The parser's callback sees each key of the top-level object; a repeated
  // "cookies" or "expires" fails the read (the cookie map itself keeps the last
  // value of a repeated name, other keys may repeat).
  bool refused = false;
  int cookies_seen = 0;
  int expires_seen = 0;
  json::parser_callback_t check = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth > kMaxDepth) refused = true;
    if (event == json::parse_event_t::key && depth == 1) {
      if (parsed == "cookies") ++cookies_seen;
      if (parsed == "expires") ++expires_seen;
    }
    return true;
  };
  json value = json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  if (value.is_discarded() || refused || cookies_seen > 1 || expires_seen > 1) return std::nullopt;

  const json* cookies = nullptr;
  const json* expires = nullptr;
  if (value.is_object()) {
    auto c = value.find("cookies");
    auto e = value.find("expires");
    if (c == value.end() || e == value.end()) return std::nullopt;
    cookies = &*c;
    expires = &*e;
  } else if (value.is_array() && value.size() == 2) {
    cookies = &value[0];
    expires = &value[1];
  } else {
    return std::nullopt;
  }
  auto map = read_cookies(*cookies);
  auto when = read_expires(*expires);
  if (!map || !when) return std::nullopt;
  return CookieBundle{std::move(*map), *when};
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

}  // namespace tervox::account
