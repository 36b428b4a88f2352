#include "mode_support.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include "tervox/account_session/session.h"
#include "tervox/http/http.h"
#include "tervox/selftest/frame.h"

namespace tervox::selftest {
namespace {

constexpr std::chrono::seconds kDefaultDeadline{30 * 60};
// The sign-out's bound on its whole exchange, connection set-up included.
constexpr std::chrono::seconds kSignOutLimit{30};

std::chrono::seconds deadline_setting() {
  const char* value = std::getenv("TERVOX_SELFTEST_DEADLINE_SECONDS");
  if (value == nullptr) return kDefaultDeadline;
  const std::string_view text(value);
  // A year at most, so that the time point stays far inside the clock's range.
  std::uint32_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size() || seconds == 0 || seconds > 366u * 24 * 3600) {
    return kDefaultDeadline;
  }
  return std::chrono::seconds(seconds);
}

// Sets a full backup's stop flag once the mode's deadline passes, unless the
// backup ended first (the guard going away wakes the thread).
class StopAtDeadline {
 public:
  StopAtDeadline(std::atomic<bool>& flag, const ModeDeadline& deadline)
      : thread_([&flag, at = deadline.at()](const std::stop_token& stop) {
          std::mutex mu;
          std::condition_variable_any woken;
          std::unique_lock lock(mu);
          if (!woken.wait_until(lock, stop, at, [] { return false; }) && !stop.stop_requested()) flag.store(true);
        }) {}

 private:
  std::jthread thread_;
};

}  // namespace

ModeDeadline::ModeDeadline() : ModeDeadline(deadline_setting()) {}

std::string ModeDeadline::text() const { return fmt::format("did not finish within {} s", limit_.count()); }

ModeResult ModeDeadline::judged(ModeResult result) const {
  if (passed()) return std::unexpected(text());
  return result;
}

retry::RetryObserver ModeDeadline::retry_observer() const {
  return retry::make_retry_observer([at = at_](const retry::RetryStatus&) { return Clock::now() < at; });
}

std::expected<void, backup::BackupError> full_backup_by(const ModeDeadline& deadline,
                                                        std::shared_ptr<app_state::FullBackupRuntime> runtime,
                                                        std::string_view session, const std::filesystem::path& folder,
                                                        backup::BackupChoices choices,
                                                        const std::vector<std::string>& roots) {
  // `runtime` (and so its flag) outlives the stopping thread.
  const StopAtDeadline stop(runtime->cancel, deadline);
  return backup::run_full_backup(runtime, session, folder, choices, roots);
}

std::expected<SignedIn, std::string> sign_in(std::string_view base, std::string_view email,
                                             const secrets::SecretString& password) {
  auto client = SELFTEST_TRY(transport::new_auth_client(base));
  std::string session = SELFTEST_TRY(account::login_without_challenge(client, email, password.view()));
  SignedIn signed_in{std::move(client), secrets::SecretString(session)};
  internal::wipe_text(session);
  return signed_in;
}

SignOutOnExit::~SignOutOnExit() {
  try {
    http::HttpClientOptions options;
    options.total_limit = kSignOutLimit;
    auto client = http::HttpClient::build(std::move(options));
    if (!client) return;
    auto reply = client->request("POST", base_ + "/api/v1/auth/logout")
                     .header("Cookie", account_session::cookie_header(session_.view()))
                     .json_body("{}")
                     .send();
    (void)reply;  // the reply and any transport failure are ignored (see the header)
  } catch (...) {
    // An allocation failure on the way out: the session expires by itself.
  }
}

}  // namespace tervox::selftest
