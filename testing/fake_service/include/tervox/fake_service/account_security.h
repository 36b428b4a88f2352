#pragma once
// How the service double treats an account's sign-in and keys: the second
// factor of sign-in and of key access, the access-cookie lifetime, the crypto
// bundle and Easy Recovery. Tests set it per account with
// `FakeService::set_account_security`; an account without one signs in with
// its password alone and has neither a bundle nor Easy Recovery.
//
// The account endpoints (all under /api/v1):
//
//   POST auth/login         {"email","password"} -> a session (cookies
//                           tervox_session, tervox_access, tervox_device and
//                           {"requires_2fa":false,"access_expires_in":N}), or
//                           a challenge (cookie tervox_challenge and
//                           {"requires_2fa":true,"challenge_id","methods"}); 401
//                           for a wrong e-mail or password
//   POST auth/2fa/verify    {"challenge_id","code","method"[,"trust_device"]}
//                           with the challenge cookie. A sign-in challenge
//                           answers a session (plus tervox_trusted_device when
//                           trust_device is true) or 401 for a wrong code; a
//                           key-access challenge answers {"ok":true} and grants
//                           Easy Recovery to its session, or {"ok":false}. A
//                           wrong code keeps the challenge.
//   POST auth/step-up       session -> a key-access challenge as login's
//   POST auth/refresh       session with its access cookie -> new
//                           tervox_session and tervox_access; the old session
//                           stops being accepted (401)
//   POST auth/logout        session -> {"ok":true}; the session is revoked
//   GET  me                 session -> {"id","email"}
//   GET  crypto/bundle      session -> {"recovery_mode","password_bundle",
//                           "recovery_bundle"}, 404 without a bundle
//   POST crypto/easy-recovery  session -> {"master_key": standard base64};
//                           404 when the account offers none, 403 while a
//                           confirmation is required and not yet given
//
// A session cookie that is unknown or revoked answers 401 {"error":...} on
// every route that needs one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tervox::fake_service {

enum class EasyRecovery {
  Unavailable,        // 404
  AfterConfirmation,  // 403 until the session confirmed key access, then 200
  Direct,             // 200 to every signed-in session
};

struct CryptoBundleInfo {
  std::string recovery_mode;  // "zero_knowledge" offers only the local ways
  std::string password_bundle;
  std::string recovery_bundle;
};

struct AccountSecurity {
  // Second factor of sign-in; empty: the password alone signs in.
  std::vector<std::string> login_methods;
  // Methods a key-access step-up offers.
  std::vector<std::string> key_access_methods = {"totp"};
  // The code that every method accepts.
  std::string code = "123456";
  // What login, confirmation and refresh announce as "access_expires_in".
  std::int64_t access_lifetime_seconds = 900;
  EasyRecovery easy_recovery = EasyRecovery::Unavailable;
  // The key Easy Recovery hands out, any length (empty: 404 as Unavailable).
  std::vector<unsigned char> master_key;
  std::optional<CryptoBundleInfo> bundle;
};

}  // namespace tervox::fake_service
