// Fuzz target of the session text: the whole input is a stored session text
// (the credential store's "session" entry or a renewal the service sent).
// Promises checked:
//   - a text that reads as a bundle writes back to a text that reads as the
//     same bundle and writes the same text again (what we store, we read back);
//   - the Cookie header of a bundle is its cookies joined, and of any other
//     text "tervox_session=" and the text;
//   - a chain of renewals leads every earlier text to the newest one.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tervox/account_session/session.h"
#include "tervox/testing/fuzz_support.h"

namespace {

using tervox::fuzz::broken;
namespace account_session = tervox::account_session;

void check_renewals(const std::string& first, const std::string& second, const std::string& third) {
  if (first == second || second == third || first == third) return;
  account_session::clear_session_renewals();
  account_session::record_session_renewal(first, second);
  account_session::record_session_renewal(second, third);
  if (account_session::resolve_session(first) != third || account_session::resolve_session(second) != third)
    broken("a renewed session does not lead to its newest renewal", first);
  if (account_session::resolve_session(third) != third) broken("the newest session leads elsewhere", third);
  account_session::clear_session_renewals();
  if (account_session::resolve_session(first) != first) broken("a cleared renewal still leads elsewhere", first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(tervox::fuzz::as_text(data, size));
  if (auto bundle = account_session::read_cookie_bundle(text)) {
    const std::string written = account_session::write_cookie_bundle(*bundle);
    auto again = account_session::read_cookie_bundle(written);
    if (!again || !(*again == *bundle)) broken("a written bundle does not read back equal", written);
    if (account_session::write_cookie_bundle(*again) != written) broken("a written bundle writes differently", written);
    if (account_session::cookie_header(text) != account_session::join_cookies(bundle->cookies))
      broken("the Cookie header of a bundle is not its cookies joined", text);
  } else if (account_session::cookie_header(text) != "tervox_session=" + text) {
    broken("the Cookie header of an older session text", text);
  }
  check_renewals(text, text + "2", "3" + text);
  return 0;
}
