// Master Key retrieval (Easy Recovery with key-access confirmation) and local
// unlock against the service double over HTTPS.

#include "tervox/account/master_key.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>

#include "account_fixture.h"
#include "tervox/account/sign_in.h"
#include "tervox/keys/key_bundles.h"

namespace tervox::account::testing {
namespace {

constexpr const char* kPassphrase = "a long encryption passphrase";

// Gives 32 consecutive bytes from the seed: make_key(7) holds 7, 8 and so on up to 38, so each run
// uses the same key.
secrets::MasterKey make_key(unsigned char seed) {
  std::array<unsigned char, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(seed + i);
  return secrets::MasterKey(std::span<const unsigned char, 32>(bytes));
}

// Passes the size, so a zero byte in the key would not cut the text short; the result compares
// directly with what entry returns.
std::string key_text(const secrets::MasterKey& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

// Starts each test signed in, with a session but no Master Key. The tests edit security and push
// it to the double, then call the key commands through the short helpers.
class MasterKeyTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    security.master_key.assign(key.data(), key.data() + key.size());
    // Set before the login, because login itself tries Easy Recovery and would store the key at
    // once if no confirmation were asked for.
    security.easy_recovery = EasyRecovery::AfterConfirmation;
    security.key_access_methods = {"totp", "email"};
    service->set_account_security(account_id, security);
    auto signed_in = login(*state, endpoint, LoginRequest{kEmail, secrets::SecretString(kPassword)});
    ASSERT_TRUE(signed_in) << signed_in.error();
    ASSERT_FALSE(entry(secrets::kMasterKeyEntry));  // Easy Recovery needs a confirmation first
    // Drops the requests of the login, so that counts in a test cover only its own calls.
    service->clear_requests();
  }

  // Edits to security have no effect on the double until they are sent with this.
  void secure() { service->set_account_security(account_id, security); }
  // logout also removes the key entry and the cached key, but the login may fetch the key again
  // when Easy Recovery is Direct.
  void fresh_session() {
    ASSERT_TRUE(logout(*state));
    auto signed_in = login(*state, endpoint, LoginRequest{kEmail, secrets::SecretString(kPassword)});
    ASSERT_TRUE(signed_in) << signed_in.error();
  }
  // The account's envelopes for `key`; the recovery key text is returned.
  std::string give_bundles(std::string mode = "standard") {
    auto bundles = keys::create_key_bundles(account_id, kPassphrase, key);
    EXPECT_TRUE(bundles);
    // The envelopes wrap the same key that Easy Recovery hands out, so either way of getting it
    // satisfies expect_key_stored.
    security.bundle =
        fake_service::CryptoBundleInfo{std::move(mode), bundles->password_bundle, bundles->recovery_bundle};
    secure();
    return std::string(bundles->recovery_key.view());
  }
  std::expected<KeyAccessResult, AccountError> recover() { return recover_master_key(*state, endpoint); }
  std::expected<KeyAccessResult, AccountError> confirm(std::string_view code, std::string_view method = "totp") {
    return confirm_master_key(*state, endpoint, method, code);
  }
  std::expected<KeyAccessResult, AccountError> unlock(std::string_view method, std::string_view secret) {
    return unlock_local_master_key(*state, endpoint, method, secrets::SecretString(secret));
  }
  bool challenge_held() { return state->pending_key_access.lock_ignoring_poison()->has_value(); }
  // Checks the two entries and then the key as current_master_key returns it, so right entries
  // with a wrong key in use fail too.
  void expect_key_stored() {
    EXPECT_EQ(entry(secrets::kMasterKeyEntry), key_text(key));
    EXPECT_EQ(entry(secrets::kMasterKeyOwnerEntry), account_id);
    auto current = secrets::current_master_key(*state);
    ASSERT_TRUE(current && *current);
    EXPECT_TRUE(**current == key);
  }

  const secrets::MasterKey key = make_key(7);
  AccountSecurity security;
  const KeyAccessResult ready{true, false, {}};
};

TEST_F(MasterKeyTest, ConfirmationThenEasyRecoveryStoresTheKey) {
  give_bundles();
  auto started = recover();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, (KeyAccessResult{false, true, {"totp", "email"}}));
  EXPECT_EQ(json::write_record(*started).value(),
            R"({"ready":false,"requires_confirmation":true,"methods":["totp","email"]})");
  // One request only: recover tries Easy Recovery first and turns the 403 into a request for
  // confirmation.
  EXPECT_EQ(count("POST", "/api/v1/crypto/easy-recovery"), 1u);  // answered 403
  EXPECT_TRUE(challenge_held());
  EXPECT_FALSE(entry(secrets::kMasterKeyEntry));

  // Wrong codes keep the challenge.
  for (int i = 0; i < 2; ++i) {
    auto wrong = confirm("000000");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), "Некорректный ответ входа: Доступ к ключу не подтверждён");
    EXPECT_TRUE(challenge_held());
  }
  auto confirmed = confirm("123456", "email");
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(*confirmed, ready);
  expect_key_stored();
  EXPECT_FALSE(challenge_held());
  // The successful confirmation used up the challenge, so even a right code now has nothing to
  // answer.
  EXPECT_EQ(confirm("123456").error().text(), "Запросите подтверждение повторно");

  // With the key present nothing is asked of the service, not even the session.
  service->clear_requests();
  ASSERT_TRUE(logout(*state));
  // logout removed the session and the key; putting back the key entry alone shows that recover
  // looks for a key before it asks for a session.
  ASSERT_TRUE(secrets::secret_set(*store, secrets::kMasterKeyEntry, key.span()));
  EXPECT_EQ(recover().value(), ready);
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(MasterKeyTest, EasyRecoveryWithoutConfirmationStoresOwnerAndKey) {
  // With Direct the first answer carries the key, so no step-up follows.
  security.easy_recovery = EasyRecovery::Direct;
  give_bundles();
  EXPECT_EQ(recover().value(), ready);
  expect_key_stored();
  EXPECT_EQ(count("POST", "/api/v1/auth/step-up"), 0u);
}

TEST_F(MasterKeyTest, EasyRecoveryUnavailable) {
  security.easy_recovery = EasyRecovery::Unavailable;
  give_bundles();
  auto result = recover();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "Easy Recovery недоступен для этого аккаунта. Восстановите существующий ключ в настройках безопасности "
            "TERVOX");
  // Unavailable is a final answer, unlike a demand for confirmation: no challenge is started.
  EXPECT_FALSE(challenge_held());
}

TEST_F(MasterKeyTest, EasyRecoveryFailingAfterTheConfirmation) {
  give_bundles();
  struct Case {
    int status;
    const char* prefix;
  };
  const Case cases[] = {
      {404,
       "Для этого аккаунта Easy Recovery недоступен. Восстановите существующий ключ в настройках безопасности TERVOX; "
       "новый ключ не создаётся"},
      {403, "Не удалось получить существующий ключ: Ошибка входа: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A fresh session (not yet confirmed) for each round; the code confirms,
    // then the key is refused.
    fresh_session();
    ASSERT_TRUE(recover());
    // Injected after recover, whose own Easy Recovery request would otherwise use up the fault; it
    // meets the request that confirm makes once the code is accepted.
    service->inject("POST", "/api/v1/crypto/easy-recovery", Fault::reply(c.status));
    auto result = confirm("123456");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().starts_with(c.prefix)) << result.error();
    // An accepted code is not enough to clear the challenge; it stays while the key is still
    // refused.
    EXPECT_TRUE(challenge_held());
    EXPECT_FALSE(entry(secrets::kMasterKeyEntry));
  }
}

TEST_F(MasterKeyTest, OtherEasyRecoveryFailures) {
  give_bundles();
  // A 400 is not a demand for confirmation as a 403 is, so it ends recover with an error.
  service->inject("POST", "/api/v1/crypto/easy-recovery", Fault::reply(400));
  auto refused = recover();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Получение ключа: Ошибка входа: ")) << refused.error();

  // A bundle that cannot be read stops before Easy Recovery.
  service->inject("GET", "/api/v1/crypto/bundle", Fault::reply(500).forever());
  service->clear_requests();
  auto no_bundle = recover();
  ASSERT_FALSE(no_bundle);
  EXPECT_TRUE(no_bundle.error().text().starts_with("Ошибка входа: ")) << no_bundle.error();
  EXPECT_EQ(count("POST", "/api/v1/crypto/easy-recovery"), 0u);
}

TEST_F(MasterKeyTest, ZeroKnowledgeOffersOnlyTheLocalWays) {
  struct Case {
    const char* mode;
    bool zero_knowledge;
  };
  // The mode is compared exactly: a capital letter or a trailing space makes it an ordinary mode,
  // and Easy Recovery then hands out the key.
  for (const Case& c : {Case{"zero_knowledge", true}, Case{"Zero_Knowledge", false}, Case{"zero_knowledge ", false}}) {
    SCOPED_TRACE(c.mode);
    security.easy_recovery = EasyRecovery::Direct;
    security.bundle = fake_service::CryptoBundleInfo{c.mode, "p", "r"};
    secure();
    fresh_session();
    // With Direct the login in fresh_session can already store the key, and recover would answer
    // ready from it whatever the mode.
    ASSERT_TRUE(secrets::secret_delete(*store, secrets::kMasterKeyEntry));
    state->master_key_cache.lock_ignoring_poison()->clear();
    service->clear_requests();
    auto result = recover();
    ASSERT_TRUE(result) << result.error();
    if (c.zero_knowledge) {
      EXPECT_EQ(*result, (KeyAccessResult{false, true, {"local-recovery", "local-passphrase"}}));
      EXPECT_EQ(count("POST", "/api/v1/crypto/easy-recovery"), 0u);
    } else {
      EXPECT_EQ(*result, ready);
    }
  }
}

TEST_F(MasterKeyTest, StepUpAnsweredWithASessionLeavesThePendingChallenge) {
  give_bundles();
  ASSERT_TRUE(recover());
  // Copied out beforehand, so the comparison at the end notices a replaced challenge as well as a
  // lost one.
  const auto held = state->pending_key_access.lock_ignoring_poison()->value();
  service->add_route("POST", "/api/v1/auth/step-up", [](const fake_service::RouteCall&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  auto result = recover();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Некорректный ответ входа: Сервер не запросил подтверждение доступа к ключу");
  EXPECT_EQ(state->pending_key_access.lock_ignoring_poison()->value(), held);
}

TEST_F(MasterKeyTest, UnlockWithThePassphraseOrTheRecoveryKey) {
  const std::string recovery_key = give_bundles("zero_knowledge");
  struct Case {
    const char* method;
    std::string secret;
    const char* error;  // none: unlocked
  };
  // The two cases that unlock come last, so the key they store is there for the check after the
  // loop. The secret is taken as typed, so a trailing space spoils the recovery key, and method
  // names must match exactly: local-passphrase, which recover offers, is not accepted here.
  const Case cases[] = {
      {"passphrase", "wrong passphrase, long enough",
       "Не удалось открыть ключ. Проверьте код или отдельную фразу шифрования; старый формат требует миграции"},
      {"recovery", recovery_key + " ",
       "Не удалось открыть ключ. Проверьте код или отдельную фразу шифрования; старый формат требует миграции"},
      {"recovery", kPassphrase,
       "Не удалось открыть ключ. Проверьте код или отдельную фразу шифрования; старый формат требует миграции"},
      {"local-passphrase", kPassphrase, "Неизвестный способ восстановления"},
      {"Passphrase", kPassphrase, "Неизвестный способ восстановления"},
      {"passphrase", kPassphrase, nullptr},
      {"recovery", recovery_key, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    ASSERT_TRUE(secrets::secret_delete(*store, secrets::kMasterKeyEntry));
    ASSERT_TRUE(secrets::secret_delete(*store, secrets::kMasterKeyOwnerEntry));
    // Deleting the entries alone would leave a key cached by the round before.
    state->master_key_cache.lock_ignoring_poison()->clear();
    auto result = unlock(c.method, c.secret);
    if (c.error == nullptr) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, ready);
      expect_key_stored();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
      EXPECT_FALSE(entry(secrets::kMasterKeyEntry));
    }
  }
  // Once unlocked, recovery is done without a request.
  service->clear_requests();
  EXPECT_EQ(recover().value(), ready);
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(MasterKeyTest, UnlockNeedsASession) {
  ASSERT_TRUE(logout(*state));
  // No bundle was given either, so this text shows that the session is checked first.
  auto result = unlock("passphrase", kPassphrase);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Сначала выполните вход в TERVOX");
}

// The two entries of a stored key are written in a fixed order; when the
// second write fails, the first stays written and the key is not cached.
TEST_F(MasterKeyTest, AFailedSecondKeyEntryLeavesTheFirstStored) {
  const std::string recovery_key = give_bundles();
  const struct {
    const char* name;
    EasyRecovery easy_recovery;
    std::function<std::expected<KeyAccessResult, AccountError>()> store_the_key;
    std::string_view failing_entry;  // the second one written
  } cases[] = {
      {"Easy Recovery at once: owner, then key", EasyRecovery::Direct, [this] { return recover(); },
       secrets::kMasterKeyEntry},
      {"after the confirmation: key, then owner", EasyRecovery::AfterConfirmation,
       [this] {
         auto started = recover();
         EXPECT_TRUE(started && started->requires_confirmation);
         return confirm("123456");
       },
       secrets::kMasterKeyOwnerEntry},
      {"local unlock: key, then owner", EasyRecovery::AfterConfirmation,
       [&] { return unlock("recovery", recovery_key); }, secrets::kMasterKeyOwnerEntry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(secrets::secret_delete(*store, secrets::kMasterKeyEntry));
    ASSERT_TRUE(secrets::secret_delete(*store, secrets::kMasterKeyOwnerEntry));
    state->master_key_cache.lock_ignoring_poison()->clear();
    security.easy_recovery = c.easy_recovery;
    secure();
    // Fails one write of the named entry; the write of the other entry goes through, whichever
    // comes first.
    store->fail_next_on(platform::CredentialOp::Write, std::string(c.failing_entry),
                        platform::CredentialError::platform_failure("locked"));
    auto result = c.store_the_key();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Ошибка системного хранилища секретов: Platform secure storage failure: locked");
    // A fault on the key entry finds the owner already written, and a fault on the owner entry
    // finds the key. If an order were swapped, the faulty write would come first and neither entry
    // would be left.
    if (c.failing_entry == secrets::kMasterKeyEntry) {
      EXPECT_EQ(entry(secrets::kMasterKeyOwnerEntry), account_id);
      EXPECT_FALSE(entry(secrets::kMasterKeyEntry));
    } else {
      EXPECT_EQ(entry(secrets::kMasterKeyEntry), key_text(key));
      EXPECT_FALSE(entry(secrets::kMasterKeyOwnerEntry));
    }
    EXPECT_FALSE(key_cached());
  }
}

// Mended: a code that is not UTF-8 threw out of the command while login_lock
// and the pending challenge's lock were held, poisoning both for good.
TEST_F(MasterKeyTest, ACodeThatIsNotUtf8FailsAndLeavesTheLocksUsable) {
  give_bundles();
  ASSERT_TRUE(recover());
  ASSERT_TRUE(challenge_held());
  // The literal is split because a hex escape takes in the hex digits after it: \xfe56 would be
  // read as a single escape too large for a char.
  auto refused = confirm(std::string("12\xff\xfe") + "56");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Ошибка входа: запрос не может быть отправлен");
  // The code is refused before sending, so no try is spent at the service.
  EXPECT_EQ(count("POST", "/api/v1/auth/2fa/verify"), 0u);
  EXPECT_FALSE(state->login_lock.is_poisoned());
  EXPECT_FALSE(state->pending_key_access.is_poisoned());
  EXPECT_TRUE(challenge_held());
  auto confirmed = confirm("123456");
  ASSERT_TRUE(confirmed) << confirmed.error();
  expect_key_stored();
}

TEST_F(MasterKeyTest, PoisonedLocksAnswerTheirTexts) {
  give_bundles();
  // Only the challenge lock is poisoned here, so recover gets past the login lock before it fails.
  state->pending_key_access.poison_for_test();
  EXPECT_EQ(recover().error().text(), "Подтверждение недоступно");
  EXPECT_EQ(confirm("123456").error().text(), "Подтверждение недоступно");
  // Now both are poisoned and the login text wins, since that lock is taken first.
  state->login_lock.poison_for_test();
  EXPECT_EQ(recover().error().text(), "Вход недоступен");
  EXPECT_EQ(unlock("passphrase", kPassphrase).error().text(), "Вход недоступен");
}

}  // namespace
}  // namespace tervox::account::testing
