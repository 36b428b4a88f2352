#pragma once
// Small pieces every mode is written with: the top-level guard that keeps an
// exception inside the mode and bounds its run by the overall deadline, the
// full backup under that deadline, error values turned into their display
// texts, and the sign-in and sign-out of a configuration-driven mode.
//
// Setting read here (environment): TERVOX_SELFTEST_DEADLINE_SECONDS, the
// overall deadline of one mode, a whole number of seconds above 0; unset or
// anything else: 1800 (30 minutes).

#include <chrono>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tervox/account/requests.h"
#include "tervox/app_state/full_backup_runtime.h"
#include "tervox/backup/runner.h"
#include "tervox/retry/retry.h"
#include "tervox/secrets/secret_bytes.h"
#include "tervox/selftest/modes.h"
#include "tervox/transport/clients.h"

namespace tervox::selftest {

// The overall deadline of one mode run, counted from its making. Once it has
// passed, the retry observer of the mode's thread answers false, so every
// retry loop and every wait of the HTTP layer on that thread ends, and the
// mode's result becomes the deadline's failure.
class ModeDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // The setting's limit (see the header comment).
  ModeDeadline();
  explicit ModeDeadline(std::chrono::seconds limit) : limit_(limit), at_(Clock::now() + limit) {}

  Clock::time_point at() const { return at_; }
  bool passed() const { return Clock::now() >= at_; }
  // "did not finish within {} s" with the limit.
  std::string text() const;
  // `result`, or the deadline's failure text once the deadline has passed
  // (whatever the mode ended with then, the deadline is what ended it).
  [[nodiscard]] ModeResult judged(ModeResult result) const;
  // Answers true until the deadline has passed.
  retry::RetryObserver retry_observer() const;

 private:
  std::chrono::seconds limit_;
  Clock::time_point at_;
};

// Runs one mode under its overall deadline (the mode may take the
// `ModeDeadline` to end waits of its own); an exception thrown by a library
// underneath (an allocation failure, a library's own error) becomes the
// mode's failure text.
template <class F>
ModeResult guarded(F&& mode) {
  const ModeDeadline deadline;
  const retry::RetryObserverGuard stop_at_deadline(deadline.retry_observer());
  ModeResult result;
  try {
    if constexpr (std::is_invocable_v<F&, const ModeDeadline&>) {
      result = mode(deadline);
    } else {
      result = mode();
    }
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  } catch (...) {
    result = std::unexpected(std::string("unknown failure"));
  }
  return deadline.judged(std::move(result));
}

// The full backup (backup::run_full_backup) on the mode's thread, ended by
// the mode's deadline like every other wait of the mode: the backup installs
// a retry observer of its own that asks only its runtime's stop flag, so the
// flag is set once the deadline passes. Every mode that runs a full backup
// runs it through here.
[[nodiscard]] std::expected<void, backup::BackupError> full_backup_by(
    const ModeDeadline& deadline, std::shared_ptr<app_state::FullBackupRuntime> runtime, std::string_view session,
    const std::filesystem::path& folder, backup::BackupChoices choices, const std::vector<std::string>& roots = {});

// `expected.error()` as its display text, for error types with `text()`.
template <class E>
std::string text_of(const E& error) {
  if constexpr (std::is_convertible_v<const E&, std::string>) {
    return error;
  } else {
    return error.text();
  }
}

// Propagates the error of `expr` as its display text; the value otherwise.
#define SELFTEST_TRY(expr)                                                               \
  ({                                                                                     \
    auto&& selftest_try_result_ = (expr);                                                \
    if (!selftest_try_result_) [[unlikely]]                                              \
      return std::unexpected(::tervox::selftest::text_of(selftest_try_result_.error())); \
    std::move(selftest_try_result_).value();                                             \
  })

// A fixed failure text.
inline std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The account client for `base` and a session signed in with e-mail and
// password (a second factor is refused). The session text lives only in memory.
struct SignedIn {
  transport::AuthClient client;
  secrets::SecretString session;
};
[[nodiscard]] std::expected<SignedIn, std::string> sign_in(std::string_view base, std::string_view email,
                                                           const secrets::SecretString& password);

// Ends the session on the service when it goes, so a mode that signed in signs
// out on every way out: POST /api/v1/auth/logout under `base` with the
// session's Cookie header and the body {}, on a client of its own (whole
// request at most 30 s), after the mode's last report. The reply and any
// failure are ignored: a session that is not ended expires by itself.
class SignOutOnExit {
 public:
  SignOutOnExit(std::string_view base, const secrets::SecretString& session) : base_(base), session_(session) {}
  ~SignOutOnExit();
  SignOutOnExit(const SignOutOnExit&) = delete;
  SignOutOnExit& operator=(const SignOutOnExit&) = delete;

 private:
  std::string base_;
  const secrets::SecretString& session_;
};

}  // namespace tervox::selftest
