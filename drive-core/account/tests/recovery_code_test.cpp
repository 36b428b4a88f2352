// The end-to-end recovery code: preparation and verification against the
// service double over HTTPS.

#include "tervox/account/recovery_code.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "account_fixture.h"
#include "tervox/account/sign_in.h"
#include "tervox/keys/key_bundles.h"

namespace tervox::account::testing {
namespace {

constexpr const char* kSixteenCharPassphrase = "sixteen chars ok";  // exactly 16

// Each test starts signed in, holding a 32-byte key that belongs to the signed-in account, with an
// empty request log, so request counts cover just what the test itself causes.
class RecoveryCodeTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    auto signed_in = login(*state, endpoint, LoginRequest{kEmail, secrets::SecretString(kPassword)});
    ASSERT_TRUE(signed_in) << signed_in.error();
    give_key(1);
    service->clear_requests();
  }

  // A Master Key of this account on the device, as an unlock leaves it.
  void give_key(unsigned char fill) {
    // The fill byte decides the key, so give_key(2) after give_key(1) stands for another key being
    // unlocked for the same account.
    const std::vector<unsigned char> bytes(32, fill);
    ASSERT_TRUE(secrets::secret_set(*store, secrets::kMasterKeyEntry, bytes));
    put(secrets::kMasterKeyOwnerEntry, account_id);
    // Without this the key cached earlier could still be used, and a key just written to the store
    // would go unnoticed.
    state->master_key_cache.lock_ignoring_poison()->clear();
  }

  std::expected<RecoveryCodeResult, AccountError> prepare(std::string_view passphrase = kSixteenCharPassphrase) {
    return prepare_e2e_recovery(*state, endpoint, secrets::SecretString(passphrase));
  }
  std::expected<void, AccountError> verify(std::string_view code) {
    return verify_e2e_recovery(*state, endpoint, secrets::SecretString(code));
  }
};

TEST_F(RecoveryCodeTest, PreparedCodeVerifiesUntilTheNextPreparation) {
  // Seeds an old verified mark to show that a new preparation removes it before any code has been
  // checked.
  put(secrets::kE2eVerifiedEntry, "stale");
  auto first = prepare();
  ASSERT_TRUE(first) << first.error();
  const std::string code(first->recovery_code.view());
  EXPECT_EQ(first->owner, account_id);
  EXPECT_EQ(code.size(), 43u);
  // The allowed set has no '+', '/' or '='. The cast matters because std::isalnum is undefined for
  // a negative char.
  EXPECT_TRUE(std::ranges::all_of(
      code, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }));
  EXPECT_FALSE(entry(secrets::kE2eVerifiedEntry));

  // The pending entry: owner and both envelopes, compact, in this order; the
  // envelopes stay on this device and nothing secret is stored with them.
  const auto pending = entry(secrets::kE2ePendingEntry);
  ASSERT_TRUE(pending);
  const auto parsed = nlohmann::ordered_json::parse(*pending);
  EXPECT_EQ(parsed.begin().key(), "owner");
  EXPECT_EQ(parsed["owner"], account_id);
  // ordered_json keeps keys in the order read, so dumping it again reproduces the stored text only
  // if that text had no spaces or line breaks.
  EXPECT_EQ(*pending, parsed.dump());
  // Opening the envelope needs both the account id and the passphrase, which shows that
  // preparation sealed it for this owner.
  EXPECT_TRUE(
      keys::open_with_password(parsed["password_bundle"].get<std::string>(), account_id, kSixteenCharPassphrase));
  for (const auto& value : stored_values()) {
    EXPECT_EQ(value.find(code), std::string::npos);
    EXPECT_EQ(value.find(kSixteenCharPassphrase), std::string::npos);
  }
  EXPECT_EQ(count("GET", "/api/v1/crypto/bundle"), 0u);
  EXPECT_EQ(service->requests().size(), 1u);  // the account only

  // Verifying does not use up the pending entry: the same code passes twice and leaves the same
  // mark.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(verify(code)) << i;
    EXPECT_EQ(entry(secrets::kE2eVerifiedEntry), account_id);
  }

  // A second preparation replaces the pending entry and withdraws the mark, so the first code is
  // then refused as a wrong code, not as a missing preparation.
  auto second = prepare();
  ASSERT_TRUE(second);
  EXPECT_NE(std::string(second->recovery_code.view()), code);
  EXPECT_FALSE(entry(secrets::kE2eVerifiedEntry));
  EXPECT_EQ(verify(code).error().text(), "Неверный код восстановления");
  EXPECT_TRUE(verify(second->recovery_code.view()));
}

TEST_F(RecoveryCodeTest, MistypedCodesAreRefused) {
  auto prepared = prepare();
  ASSERT_TRUE(prepared);
  std::string code(prepared->recovery_code.view());
  std::string lower = code;
  std::ranges::transform(lower, lower.begin(), [](char c) { return std::tolower(static_cast<unsigned char>(c)); });
  // Codes are compared as typed, without trimming or case folding. A code may happen to have no
  // capitals; its lower-case form would then be correct, so that case falls back to the code with
  // an "x" added.
  for (const std::string& typed :
       {code + " ", " " + code, code.substr(1), lower == code ? code + "x" : lower, std::string()}) {
    SCOPED_TRACE(typed);
    auto result = verify(typed);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Неверный код восстановления");
  }
  EXPECT_FALSE(entry(secrets::kE2eVerifiedEntry));
}

TEST_F(RecoveryCodeTest, PassphraseLengthCountsCharacters) {
  service->clear_requests();
  auto short_one = prepare("fifteen chars!!");
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().text(), "Введите отдельную фразу шифрования длиной не менее 16 символов");
  // A byte count would let this through, since 29 is over the minimum of 16; counting characters
  // gives 15 and refuses it.
  auto short_cyrillic = prepare("пятнадцать симв");  // 15 letters, 29 bytes
  ASSERT_FALSE(short_cyrillic);
  EXPECT_EQ(short_cyrillic.error().text(), "Введите отдельную фразу шифрования длиной не менее 16 символов");
  // Length is checked before anything is sent, so neither refusal reaches the service.
  EXPECT_TRUE(service->requests().empty());
  EXPECT_TRUE(prepare("шестнадцать букв"));  // 16 letters, 31 bytes
}

// A stored key counts only if its owner entry names this account. A missing owner is answered like
// a foreign one, while a matching owner without a key gets KEY_RECOVERY_REQUIRED.
TEST_F(RecoveryCodeTest, PreparationNeedsThisAccountsKey) {
  put(secrets::kMasterKeyOwnerEntry, "someone-else");
  EXPECT_EQ(prepare().error().text(), "Сначала восстановите существующий ключ этого аккаунта");
  ASSERT_TRUE(secrets::secret_delete(*store, secrets::kMasterKeyOwnerEntry));
  EXPECT_EQ(prepare().error().text(), "Сначала восстановите существующий ключ этого аккаунта");

  put(secrets::kMasterKeyOwnerEntry, account_id);
  ASSERT_TRUE(secrets::secret_delete(*store, secrets::kMasterKeyEntry));
  state->master_key_cache.lock_ignoring_poison()->clear();
  EXPECT_EQ(prepare().error().text(), "KEY_RECOVERY_REQUIRED");
  EXPECT_FALSE(entry(secrets::kE2ePendingEntry));

  const std::string long_passphrase(1025, 'p');
  // The key was deleted above; without putting it back the call would stop at the missing key and
  // not reach the passphrase. 1025 characters pass the minimum length and are refused with the key
  // bundle's own text.
  give_key(1);
  EXPECT_EQ(prepare(long_passphrase).error().text(), "Invalid key bundle or credentials");
}

TEST_F(RecoveryCodeTest, VerificationFailures) {
  EXPECT_EQ(verify("anything").error().text(), "Подготовьте восстановление заново");

  put(secrets::kE2ePendingEntry, "not json");
  EXPECT_EQ(verify("anything").error().text(), "Повреждённая подготовка");
  // One of the two envelopes is absent, so the entry counts as damaged; that is reported before
  // the owner "x" is compared.
  put(secrets::kE2ePendingEntry, R"({"owner":"x","password_bundle":"p"})");
  EXPECT_EQ(verify("anything").error().text(), "Повреждённая подготовка");
  // The entry may also be an array read by position. "p" and "r" are no real envelopes, so this
  // answer shows that the owner is checked before any envelope is opened.
  put(secrets::kE2ePendingEntry, R"(["someone-else","p","r"])");
  EXPECT_EQ(verify("anything").error().text(), "Подготовка принадлежит другому аккаунту");

  // A code prepared for the key in use stops verifying once another key is unlocked.
  auto prepared = prepare();
  ASSERT_TRUE(prepared);
  give_key(2);
  EXPECT_EQ(verify(prepared->recovery_code.view()).error().text(), "Существующий ключ изменился; повторите подготовку");
  // With no key at all, verification gives the same answer as for a changed key, unlike
  // preparation, which reports KEY_RECOVERY_REQUIRED.
  ASSERT_TRUE(secrets::secret_delete(*store, secrets::kMasterKeyEntry));
  state->master_key_cache.lock_ignoring_poison()->clear();
  EXPECT_EQ(verify(prepared->recovery_code.view()).error().text(), "Существующий ключ изменился; повторите подготовку");
  EXPECT_FALSE(entry(secrets::kE2eVerifiedEntry));
}

TEST_F(RecoveryCodeTest, BothNeedASignedInAccount) {
  ASSERT_TRUE(logout(*state));
  EXPECT_EQ(prepare().error().text(), "Сначала выполните вход в TERVOX");
  EXPECT_EQ(verify("x").error().text(), "Сначала выполните вход в TERVOX");
  // The account is still signed out here, so the changed text shows that the lock is tried before
  // the session is looked up.
  state->login_lock.poison_for_test();
  EXPECT_EQ(prepare().error().text(), "Вход недоступен");
  EXPECT_EQ(verify("x").error().text(), "Вход недоступен");
}

}  // namespace
}  // namespace tervox::account::testing
