#pragma once
// The session text of the account and the Cookie header made from it.
//
// Session text, one of two forms:
//   1. the compact JSON of a `CookieBundle`: {"cookies":{name:value,...},"expires":N}
//      with the cookie names in ascending byte order (every session this
//      application makes);
//   2. the older form: the bare value of the cookie `tervox_session`.
// Any text that does not read as a `CookieBundle` is the older form.
//
// `session_renewals` maps every session text that was renewed to its newest
// renewal, so that a thread still holding an old text sends the newest
// cookies. It is shared by the whole process behind one mutex, held only for
// one lookup, update or clearing, never across a request.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tervox::account_session {

struct CookieBundle {
  // Session cookies by name, in ascending byte order of the names.
  std::map<std::string, std::string> cookies;
  // Unix seconds at which the access cookie `tervox_access` expires.
  std::uint64_t expires = 0;

  friend bool operator==(const CookieBundle&, const CookieBundle&) = default;
};

// Reads `text` as a `CookieBundle`: the whole text (apart from spaces, tabs,
// CR and LF around it; no byte-order mark, no NUL) must be one JSON object holding "cookies" (an
// object of strings) and "expires" (an integer from 0 to 2^64-1), other keys
// ignored and neither of the two repeated, or an array of exactly those two
// values in that order; nesting deeper than 128 levels fails. None otherwise.
std::optional<CookieBundle> read_cookie_bundle(std::string_view text);
// The compact JSON of `bundle`, keys "cookies" then "expires".
std::string write_cookie_bundle(const CookieBundle& bundle);

// Each cookie as name "=" value, in ascending name order, joined by "; ".
std::string join_cookies(const std::map<std::string, std::string>& cookies);

// The Cookie header value for a request on behalf of the account: the
// session's newest renewal read as a bundle gives its cookies joined; any
// other text gives "tervox_session=" followed by the text.
std::string cookie_header(std::string_view session);

// The newest renewed form of `session`, or a copy of it when never renewed.
std::string resolve_session(std::string_view session);
// Records that `old_session` was renewed into `new_session`: every text that
// led to the old one now leads to the new one in one step.
void record_session_renewal(const std::string& old_session, const std::string& new_session);
// Forgets every renewal (sign-out).
void clear_session_renewals();

}  // namespace tervox::account_session
