/*
 * Signs an account in and out and keeps its session alive. A login either yields a session at once
 * or leaves a challenge in state.pending_login, which confirm_login answers; both paths end in
 * store_login_result, which stores and caches the session. session_status and refresh_pass renew
 * the stored session and drop it when the service rejects it. The commands work under the login
 * lock, while the thread of SessionRefresher runs refresh_pass at intervals and skips its turn
 * when that lock is taken.
 */
#include "tervox/account/sign_in.h"

#include <algorithm>

#include "account_internal.h"
#include "tervox/account/requests.h"
#include "tervox/account_session/session.h"
#include "tervox/foundation/expected.h"
#include "tervox/secrets/secret_store.h"

namespace tervox::account {
namespace {

using detail::lock_login;

// Stores a renewed session: the entry, then the renewal from `old_session`,
// then the cache (left alone when its lock is poisoned; the next read of the
// entry fills it).
std::expected<void, AccountError> store_renewal(SecretState& state, const std::string& old_session,
                                                const std::string& new_session, bool poisoned_cache_fails) {
  TERVOX_TRY(secrets::secret_set(*state.store, secrets::kSessionEntry, new_session));
  account_session::record_session_renewal(old_session, new_session);
  auto cache = state.session_cache.lock();
  if (!cache) {
    if (poisoned_cache_fails) return std::unexpected(std::string(secrets::kSessionUnavailableText));
    return {};
  }
  (*cache)->set(secrets::SecretString(new_session));
  return {};
}

}  // namespace

std::expected<LoginResult, AccountError> login(SecretState& state, const AccountService& service,
                                               LoginRequest request) {
  auto held = TERVOX_TRY(lock_login(state));
  const auto client = TERVOX_TRY(service.new_client());
  auto reply = TERVOX_TRY(start_login(client, request.email, request.password.view(), *service.clock));
  if (auto* session = std::get_if<Session>(&reply)) {
    return store_login_result(state, client, std::move(session->text));
  }
  auto& challenge = std::get<LoginChallenge>(reply);
  // challenge refers into reply and is moved away below, so its methods are copied into the result
  // first.
  LoginResult result{false, request.email, true, challenge.methods};
  auto pending = state.pending_login.lock();
  if (!pending) return std::unexpected(std::string(kSignInUnavailableText));
  **pending = std::move(challenge);
  return result;
}

std::expected<LoginResult, AccountError> confirm_login(SecretState& state, const AccountService& service,
                                                       std::string_view method, std::string_view code) {
  auto held = TERVOX_TRY(lock_login(state));
  const auto client = TERVOX_TRY(service.new_client());
  std::string session;
  {
    // The inner block frees this lock before store_login_result, which takes pending_login again
    // to clear the challenge.
    auto pending = state.pending_login.lock();
    if (!pending) return std::unexpected(std::string(kSignInUnavailableText));
    if (!**pending) return std::unexpected(std::string(kStartOverText));
    // Held across the request; a failure keeps the challenge for another try.
    session = TERVOX_TRY(verify_two_factor(client, ***pending, method, code, *service.clock));
  }
  return store_login_result(state, client, std::move(session));
}

// Both callers hold the login lock. The account is fetched before anything is written, so a failed
// fetch leaves the store as it was.
std::expected<LoginResult, AccountError> store_login_result(SecretState& state, const transport::AuthClient& client,
                                                            std::string session) {
  const Account account = TERVOX_TRY(fetch_account(client, session));

  const auto owner = TERVOX_TRY(secrets::secret_get(*state.store, secrets::kMasterKeyOwnerEntry));
  // A missing owner counts as a different one: with owner "A" stored, signing in as "B" drops the
  // key, and so does an absent owner entry, since nothing then ties the key to this account.
  if (!owner || owner->text() != account.id) {
    TERVOX_TRY(secrets::secret_delete(*state.store, secrets::kMasterKeyEntry));
    // If this delete fails, the old owner stays and still differs from this account, so its next
    // login comes through here again.
    TERVOX_TRY(secrets::secret_delete(*state.store, secrets::kMasterKeyOwnerEntry));
    auto cache = state.master_key_cache.lock();
    if (!cache) return std::unexpected(std::string(secrets::kKeyUnavailableText));
    (*cache)->clear();
  }

  TERVOX_TRY(secrets::secret_set(*state.store, secrets::kSessionEntry, session));
  {
    auto cache = state.session_cache.lock();
    if (!cache) return std::unexpected(std::string(secrets::kSessionUnavailableText));
    (*cache)->set(secrets::SecretString(session));
  }
  {
    // Cleared only once the session is stored; a failure before this point leaves the challenge
    // open to another confirm_login.
    auto pending = state.pending_login.lock();
    if (!pending) return std::unexpected(std::string(kSignInUnavailableText));
    (*pending)->reset();
  }

  // The key comes along when the service hands it out at once; otherwise it
  // is fetched later through the key-access commands.
  if (auto key = easy_recovery(client, session)) {
    // With the owner first, a failed key write leaves an owner without a key, which the next login
    // accepts, rather than a key without an owner, which it would delete.
    TERVOX_TRY(detail::store_master_key(state, *key, account.id, detail::KeyOrder::OwnerFirst));
  }
  return LoginResult{true, account.email, false, {}};
}

// Works without the service. The owner entry is kept, so the same account signing in again passes
// the owner check in store_login_result.
std::expected<void, AccountError> logout(SecretState& state) {
  auto held = TERVOX_TRY(lock_login(state));
  {
    auto pending = state.pending_login.lock();
    if (!pending) return std::unexpected(std::string(kSignInUnavailableText));
    (*pending)->reset();
  }
  account_session::clear_session_renewals();
  TERVOX_TRY(secrets::secret_delete(*state.store, secrets::kSessionEntry));
  TERVOX_TRY(secrets::secret_delete(*state.store, secrets::kMasterKeyEntry));
  return detail::empty_caches(state);
}

std::expected<SessionStatus, AccountError> session_status(SecretState& state, const AccountService& service) {
  auto held = TERVOX_TRY(lock_login(state));
  const SessionStatus signed_out{false, std::nullopt};
  auto stored = secrets::current_session(state);
  if (!stored) return signed_out;
  std::string session(stored->view());
  const auto client = TERVOX_TRY(service.new_client());

  auto renewed = refresh_session(client, session, *service.clock);
  if (!renewed) {
    // A session the service refuses to renew is dead: keeping it would only
    // have it refused again by every later request.
    if (!detail::is_session_rejected(renewed.error())) return std::unexpected(renewed.error().text());
    TERVOX_TRY(detail::forget_rejected_session(state));
    return signed_out;
  }
  if (*renewed) {
    // Needs the old and the new text together, so it runs before session is overwritten; the
    // account is then fetched with the new one.
    TERVOX_TRY(store_renewal(state, session, **renewed, /*poisoned_cache_fails=*/true));
    session = std::move(**renewed);
  }

  auto account = fetch_account(client, session);
  if (account) return SessionStatus{true, std::move(account->email)};
  if (detail::is_session_rejected(account.error())) {
    TERVOX_TRY(detail::forget_rejected_session(state));
    return signed_out;
  }
  // An error other than a rejection leaves the session stored, and the status is signed in with no
  // email.
  return SessionStatus{true, std::nullopt};
}

RefreshOutcome refresh_pass(SecretState& state, const AccountService& service) {
  // A command holding the login lock is not waited for: the pass gives up as Busy and the next
  // interval tries again. Otherwise tried keeps the lock until return.
  auto tried = state.login_lock.try_lock();
  if (!tried || !*tried) return RefreshOutcome::Busy;
  auto stored = secrets::current_session(state);
  if (!stored) return RefreshOutcome::NoSession;
  const std::string session(stored->view());
  const auto client = service.new_client();
  if (!client) return RefreshOutcome::NoSession;

  auto renewed = refresh_session(*client, session, *service.clock);
  if (!renewed) {
    if (!detail::is_session_rejected(renewed.error())) return RefreshOutcome::Failed;
    // Signed out as session_status does. A delete the store refused keeps
    // the entry, so the next pass or session_status meets the rejection
    // again; a poisoned cache is left for the commands to report.
    auto forgotten = detail::forget_rejected_session(state);
    if (!forgotten && forgotten.error().get<secrets::SecretStoreError>() != nullptr) return RefreshOutcome::Failed;
    return RefreshOutcome::SignedOut;
  }
  if (!*renewed) return RefreshOutcome::NotDue;
  if (!store_renewal(state, session, **renewed, /*poisoned_cache_fails=*/false)) return RefreshOutcome::Failed;
  return RefreshOutcome::Renewed;
}

// --- SessionRefresher ---------------------------------------------------------

namespace {

// The longest single sleep, which bounds how long `stop` waits.
constexpr auto kStopCheckStep = std::chrono::milliseconds(100);

}  // namespace

SessionRefresher::SessionRefresher(std::weak_ptr<SecretState> state, AccountService service)
    : state_(std::move(state)), service_(std::move(service)) {
  // Started in the body, when every member is initialised, because the new thread uses them at
  // once.
  thread_ = std::thread([this] { run(); });
}

SessionRefresher::~SessionRefresher() { stop(); }

void SessionRefresher::stop() {
  // Set before the join, or run would go on looping. A pass already under way finishes first; a
  // second call finds nothing to join.
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
}

std::uint64_t SessionRefresher::passes() const {
  std::lock_guard lock(mu_);
  return passes_;
}

bool SessionRefresher::wait_for_passes(std::uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return passed_.wait_for(lock, timeout, [&] { return passes_ >= n; });
}

bool SessionRefresher::sleep_interval() {
  platform::Clock& clock = *service_.clock;
  const auto deadline = clock.now() + kInterval;
  while (!stopping_.load()) {
    const auto now = clock.now();
    if (now >= deadline) return true;
    // With 250 ms left it sleeps 100, 100 and 50 ms, checking the flag before each.
    clock.sleep_for(std::min<platform::Clock::Duration>(deadline - now, kStopCheckStep));
  }
  return false;
}

void SessionRefresher::run() {
  // Nothing may leave the thread: a failure ends the passes silently, as the
  // refresher reports nothing.
  try {
    while (sleep_interval()) {
      // Owned for this one pass and released before the next sleep; once the last owner elsewhere
      // has gone, the thread ends.
      const std::shared_ptr<SecretState> state = state_.lock();
      if (!state) return;
      (void)refresh_pass(*state, service_);
      {
        std::lock_guard lock(mu_);
        ++passes_;
      }
      passed_.notify_all();
    }
  } catch (...) {
  }
}

}  // namespace tervox::account
