/*
 * Exercises the session and Master Key getters against an in-memory credential store, with the
 * store's read count showing whether an answer came from the cache. A getter looks in its cache,
 * reads the store with the lock released, then locks again to refill. The tests step into that gap
 * with read hooks that fill, clear, set or poison the caches, and also make the store itself fail.
 * The fixture shares one store with its state; tests that need fresh caches build another state
 * over the same store.
 */
#include "tervox/secrets/secret_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "tervox/platform/memory_credential_store.h"

namespace tervox::secrets {
namespace {

using platform::CredentialError;
using platform::CredentialOp;
using platform::MemoryCredentialStore;

constexpr std::string_view kSession = R"({"cookies":{"tervox_session":"s1"},"expires":1700000000})";

// Byte i is seed + 7 * i, cut to eight bits, so different seeds give different keys. With seed 9
// the bytes run 9, 16, 23 and so on up to 226 at index 31; with seed 77 the last sum is 294, which
// wraps to 38.
std::vector<unsigned char> key_bytes(std::size_t size, unsigned char seed = 1) {
  std::vector<unsigned char> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(seed + i * 7);
  return out;
}

class SecretStateTest : public ::testing::Test {
 protected:
  // Writes to the store alone and leaves the caches as they are. A failed assertion in here ends
  // only this helper, not the test that called it.
  void put(std::string_view entry, std::string_view text) { ASSERT_TRUE(secret_set(*store_, entry, text)); }
  void put(std::string_view entry, const std::vector<unsigned char>& bytes) {
    ASSERT_TRUE(secret_set(*store_, entry, bytes));
  }
  // A getter that answers from its cache leaves this count unchanged, which is how the tests tell
  // the two sources apart.
  std::size_t reads() const { return store_->count(CredentialOp::Read); }
  // Ignores poison so that the cache can still be inspected after a test has poisoned it.
  bool session_cached() { return state_.session_cache.lock_ignoring_poison()->has_value(); }
  bool key_cached() { return state_.master_key_cache.lock_ignoring_poison()->has_value(); }

  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>(credential_service_name());
  // Must stay below store_: members are initialised in declaration order, and the state takes its
  // service name from the store while it is built.
  SecretState state_{store_};
};

TEST_F(SecretStateTest, StartsEmptyForTheApplicationService) {
  EXPECT_EQ(credential_service_name(), "com.tervox.drive.pilot");
  EXPECT_EQ(state_.service, "com.tervox.drive.pilot");
  EXPECT_FALSE(session_cached());
  EXPECT_FALSE(key_cached());
  EXPECT_FALSE(state_.pending_login.lock_ignoring_poison()->has_value());
  EXPECT_FALSE(state_.pending_key_access.lock_ignoring_poison()->has_value());
}

TEST_F(SecretStateTest, SessionIsReadOnceThenServedFromTheCache) {
  put(kSessionEntry, kSession);
  auto first = current_session(state_);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, kSession);
  EXPECT_EQ(reads(), 1u);

  // Writers keep the cache in step; a change behind its back is not seen.
  put(kSessionEntry, "changed elsewhere");
  // The store now holds another text, so getting the old one back proves that the cache answered.
  auto second = current_session(state_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, kSession);
  EXPECT_EQ(reads(), 1u);
}

TEST_F(SecretStateTest, MissingOrNonUtf8SessionAsksForSignInEveryTime) {
  // The strings carry explicit lengths. 0xff never occurs in UTF-8, 0xd0 opens a two-byte sequence
  // whose second byte is absent, and ed a0 80 would encode the surrogate U+D800.
  const struct {
    const char* name;
    std::optional<std::string> stored;
  } cases[] = {
      {"absent", std::nullopt},
      {"invalid byte", std::string("\xff\xfe session", 10)},
      {"truncated sequence", std::string("abc\xd0", 4)},
      {"surrogate", std::string("\xed\xa0\x80", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case stored, so that "absent" really means no entry; deleting a
    // missing one succeeds too.
    ASSERT_TRUE(secret_delete(*store_, kSessionEntry));
    if (c.stored) put(kSessionEntry, *c.stored);
    const std::size_t before = reads();
    for (int i = 0; i < 2; ++i) {
      auto r = current_session(state_);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "Сначала выполните вход в TERVOX");
    }
    EXPECT_EQ(reads(), before + 2) << "nothing was cached, so each call reads the store";
    EXPECT_FALSE(session_cached());
  }
}

TEST_F(SecretStateTest, MasterKeyOfAnyOtherLengthIsNoKeyAndIsNotCached) {
  // 31 and 33 sit on either side of the valid 32, and 2560 is the longest value the store accepts.
  for (std::size_t size : {0u, 1u, 31u, 33u, 64u, 2560u}) {
    SCOPED_TRACE(size);
    put(kMasterKeyEntry, key_bytes(size));
    const std::size_t before = reads();
    for (int i = 0; i < 2; ++i) {
      auto r = current_master_key(state_);
      ASSERT_TRUE(r.has_value()) << r.error();
      // The outer result is a success and only the inner optional is empty: a key of the wrong
      // length reads as no key, not as an error.
      EXPECT_EQ(*r, std::nullopt);
    }
    EXPECT_EQ(reads(), before + 2);
    EXPECT_FALSE(key_cached());
  }
  ASSERT_TRUE(secret_delete(*store_, kMasterKeyEntry));
  auto absent = current_master_key(state_);
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, std::nullopt);
}

TEST_F(SecretStateTest, MasterKeyIsReadOnceThenServedFromTheCache) {
  const auto bytes = key_bytes(32, 9);
  put(kMasterKeyEntry, bytes);
  // The key constructor is given a span whose length is part of its type, so the 32 has to be
  // spelled out here.
  const MasterKey expected(std::span<const unsigned char, 32>(bytes.data(), 32));
  for (int i = 0; i < 3; ++i) {
    auto r = current_master_key(state_);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, expected);
  }
  EXPECT_EQ(reads(), 1u);

  // A writer that stores a new key updates the cache; readers then get it
  // without touching the store.
  const auto replaced = key_bytes(32, 77);
  // This write alone would leave readers with the old key; it is the cache update after it that
  // they see.
  put(kMasterKeyEntry, replaced);
  (*state_.master_key_cache.lock())->set(MasterKey(std::span<const unsigned char, 32>(replaced.data(), 32)));
  auto r = current_master_key(state_);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(**r, MasterKey(std::span<const unsigned char, 32>(replaced.data(), 32)));
  EXPECT_EQ(reads(), 1u);
}

// A getter failure as its text, or none when it succeeded.
using Getter = std::function<std::optional<std::string>(SecretState&)>;

// Reduces a result to its error text, so that the session and key getters, which return different
// types, can share one table of cases.
const Getter kSessionGetter = [](SecretState& s) -> std::optional<std::string> {
  auto r = current_session(s);
  return r ? std::nullopt : std::optional(r.error().text());
};
const Getter kKeyGetter = [](SecretState& s) -> std::optional<std::string> {
  auto r = current_master_key(s);
  return r ? std::nullopt : std::optional(r.error().text());
};

TEST_F(SecretStateTest, StoreFailureGivesItsTextAndChangesNothing) {
  put(kSessionEntry, kSession);
  put(kMasterKeyEntry, key_bytes(32));
  const struct {
    const char* name;
    Getter get;
    CredentialError failure;
    std::string text;
  } cases[] = {
      {"session, platform failure", kSessionGetter, CredentialError::platform_failure("the keyring daemon crashed"),
       "Ошибка системного хранилища секретов: Platform secure storage failure: the keyring daemon crashed"},
      {"session, no access", kSessionGetter, CredentialError::no_storage_access("no session bus"),
       "Ошибка системного хранилища секретов: Couldn't access platform secure storage: no session bus"},
      {"key, platform failure", kKeyGetter, CredentialError::platform_failure("I/O error"),
       "Ошибка системного хранилища секретов: Platform secure storage failure: I/O error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The armed failure is used up by one read, which is why the reads after the loop succeed
    // without any reset.
    store_->fail_next(CredentialOp::Read, c.failure);
    // Both entries are in the store, so the error can come only from the armed failure and not
    // from a missing secret.
    EXPECT_EQ(c.get(state_), c.text);
    EXPECT_FALSE(session_cached());
    EXPECT_FALSE(key_cached());
  }
  // The entries are untouched and the next read succeeds.
  EXPECT_EQ(kSessionGetter(state_), std::nullopt);
  EXPECT_EQ(kKeyGetter(state_), std::nullopt);
}

TEST_F(SecretStateTest, PoisonedCachesGiveTheirFixedTexts) {
  put(kSessionEntry, kSession);
  put(kMasterKeyEntry, key_bytes(32));
  const struct {
    const char* name;
    Getter get;
    std::function<void(SecretState&)> poison;
    bool filled_before;
    std::string text;
  } cases[] = {
      {"session, empty cache", kSessionGetter, [](SecretState& s) { s.session_cache.poison_for_test(); }, false,
       "Сессия недоступна"},
      {"session, filled cache", kSessionGetter, [](SecretState& s) { s.session_cache.poison_for_test(); }, true,
       "Сессия недоступна"},
      {"session by name",
       [](SecretState& s) -> std::optional<std::string> {
         // The lookup by name goes through the same session getter, so a poisoned cache gives the
         // same text.
         auto r = secret_by_name(s, "session");
         return r ? std::nullopt : std::optional(r.error().text());
       },
       [](SecretState& s) { s.session_cache.poison_for_test(); }, false, "Сессия недоступна"},
      {"key, empty cache", kKeyGetter, [](SecretState& s) { s.master_key_cache.poison_for_test(); }, false,
       "Ключ недоступен"},
      {"key, filled cache", kKeyGetter, [](SecretState& s) { s.master_key_cache.poison_for_test(); }, true,
       "Ключ недоступен"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Poison would carry over to the next case, so each gets a state of its own. The store is
    // shared, and reads() goes on counting.
    SecretState state(store_);
    if (c.filled_before) {
      // A successful call fills the cache, so the case then shows that poison also hides a value
      // already held.
      ASSERT_EQ(c.get(state), std::nullopt);
    }
    // Taken after the optional fill, whose own store read must not be counted.
    const std::size_t before = reads();
    c.poison(state);
    EXPECT_EQ(c.get(state), c.text);
    EXPECT_EQ(reads(), before) << "a poisoned cache fails before the store is asked";
  }
}

TEST_F(SecretStateTest, CacheLocksAreFreeWhileTheStoreIsRead) {
  put(kSessionEntry, kSession);
  put(kMasterKeyEntry, key_bytes(32, 3));
  int hook_calls = 0;
  // Runs inside the getter's store read, at the point where no cache lock may be held. The first
  // call belongs to the session read and the second to the key read.
  store_->set_read_hook([&] {
    ++hook_calls;
    // Another thread's view: both cache locks can be taken without waiting,
    // and, as another reader, it caches its own values meanwhile.
    const bool session_read = hook_calls == 1;
    // A second thread does the probing because a lock held by the reader has to be seen from
    // outside. Joining it here puts its refill in place before the reader locks the cache again.
    std::thread([&] {
      auto session = state_.session_cache.try_lock();
      EXPECT_TRUE(session.has_value()) << "session cache held across a store read";
      // Only the cache being read is filled. Filling the key cache during the session read would
      // let the key getter answer from memory, and the hook would not run a second time.
      if (session_read && session && *session)
        (**session)->refill(SecretString("cached by another thread"), (**session)->changes());
      auto key = state_.master_key_cache.try_lock();
      EXPECT_TRUE(key.has_value()) << "key cache held across a store read";
      if (!session_read && key && *key) (**key)->refill(MasterKey(), (**key)->changes());
    }).join();
  });

  auto session = current_session(state_);
  ASSERT_TRUE(session.has_value());
  // The other thread's refill did not count as a change, so the reader's mark still held and its
  // own refill was accepted.
  EXPECT_EQ(*session, kSession);
  EXPECT_EQ(state_.session_cache.lock_ignoring_poison()->value(), SecretString(kSession))
      << "the stored text replaces what another thread cached meanwhile";

  auto key = current_master_key(state_);
  ASSERT_TRUE(key.has_value() && key->has_value());
  const auto bytes = key_bytes(32, 3);
  EXPECT_EQ(**key, MasterKey(std::span<const unsigned char, 32>(bytes.data(), 32)));
  EXPECT_EQ(state_.master_key_cache.lock_ignoring_poison()->value(), **key);
  EXPECT_EQ(hook_calls, 2);
}

// Mended: a reader that found a cache empty used to put what it read back
// after a sign-out that ran meanwhile, so the session and the key outlived
// the sign-out in memory.
TEST_F(SecretStateTest, ASignOutDuringTheStoreReadWinsOverTheRefill) {
  // Differs from the stored key, which uses seed 3, so the final comparison shows which of the two
  // won.
  const auto new_key = key_bytes(32, 9);
  const struct {
    const char* name;
    // What another thread does to both caches after the store was read.
    std::function<void(SecretState&)> meanwhile;
    std::optional<std::string> session;  // none: "Сначала выполните вход в TERVOX"
    std::optional<std::vector<unsigned char>> key;
  } cases[] = {
      {"signed out",
       [](SecretState& s) {
         (*s.session_cache.lock())->clear();
         (*s.master_key_cache.lock())->clear();
       },
       std::nullopt, std::nullopt},
      {"signed in again",
       [&](SecretState& s) {
         (*s.session_cache.lock())->set(SecretString("newer session"));
         (*s.master_key_cache.lock())->set(MasterKey(std::span<const unsigned char, 32>(new_key.data(), 32)));
       },
       "newer session", new_key},
  };
  for (const auto& c : cases) {
    // Each case must begin with empty caches, or the getters would answer from memory and the hook
    // would not run.
    SCOPED_TRACE(c.name);
    (*state_.session_cache.lock())->clear();
    (*state_.master_key_cache.lock())->clear();
    put(kSessionEntry, kSession);
    put(kMasterKeyEntry, key_bytes(32, 3));
    // Runs when the reader already has the old value but has not yet refilled the cache. The clear
    // or set moves the change count past the reader's mark, so the refill is refused.
    store_->set_after_read_hook([&] { std::thread([&] { c.meanwhile(state_); }).join(); });

    auto session = current_session(state_);
    // When signed out, this reads the store and the hook clears again. When signed in again, the
    // hook of the session read has already set the new key, so this call answers from the cache.
    auto key = current_master_key(state_);
    // The hook refers to the current case, so it is removed before that case goes out of scope.
    store_->set_after_read_hook({});
    ASSERT_TRUE(key.has_value()) << key.error();
    if (c.session) {
      ASSERT_TRUE(session.has_value()) << session.error();
      EXPECT_EQ(*session, *c.session);
      EXPECT_EQ(state_.session_cache.lock_ignoring_poison()->value(), SecretString(*c.session));
      ASSERT_TRUE(key->has_value());
      EXPECT_EQ(**key, MasterKey(std::span<const unsigned char, 32>(c.key->data(), 32)));
    } else {
      ASSERT_FALSE(session.has_value());
      EXPECT_EQ(session.error().text(), "Сначала выполните вход в TERVOX");
      // After a sign-out the session getter gives an error, while the key getter succeeds with no
      // value.
      EXPECT_FALSE(key->has_value());
      EXPECT_FALSE(session_cached());
      EXPECT_FALSE(key_cached());
    }
  }
}

TEST_F(SecretStateTest, CachePoisonedDuringTheStoreReadFailsAndCachesNothing) {
  put(kSessionEntry, kSession);
  put(kMasterKeyEntry, key_bytes(32));
  // The session read poisons both caches, so the session getter fails at its second lock. The key
  // getter then fails at its first lock, before it reads the store.
  store_->set_read_hook([&] {
    state_.session_cache.poison_for_test();
    state_.master_key_cache.poison_for_test();
  });
  auto session = current_session(state_);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().text(), "Сессия недоступна");
  auto key = current_master_key(state_);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().text(), "Ключ недоступен");
  // The stored session had been read by then, yet it must not reach the cache once the second lock
  // has failed.
  EXPECT_FALSE(session_cached());
  EXPECT_FALSE(key_cached());
}

TEST_F(SecretStateTest, SecretByNameServesOnlyTheSession) {
  auto none = secret_by_name(state_, "session");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "Сначала выполните вход в TERVOX");

  put(kSessionEntry, kSession);
  // The key is stored so that the refusal of "master-key" below cannot be put down to a missing
  // entry.
  put(kMasterKeyEntry, key_bytes(32));
  auto session = secret_by_name(state_, "session");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(*session, kSession);

  using namespace std::string_literals;
  // Names match byte for byte, with no case folding or trimming. The s suffix keeps the embedded
  // zero, so that name has eight characters and differs from the seven of "session".
  for (std::string name :
       {"master-key"s, "Session"s, "SESSION"s, "session "s, "session\0"s, ""s, "device-public-id"s}) {
    SCOPED_TRACE(name);
    auto r = secret_by_name(state_, name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Запрошен неизвестный секрет");
  }
}

TEST_F(SecretStateTest, StoreOperationsWrapTheStoreErrors) {
  EXPECT_TRUE(secret_delete(*store_, "e2e-pending")) << "deleting an absent entry succeeds";

  put(kSessionEntry, kSession);
  // One byte over the limit of 2560; the store's own message follows the fixed prefix.
  auto too_long = secret_set(*store_, kSessionEntry, std::string(2561, 'x'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().text(),
            "Ошибка системного хранилища секретов: Attribute 'secret' is longer than platform limit of 2560 chars");
  // The refused write must leave the earlier session in place.
  auto kept = secret_get(*store_, kSessionEntry);
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_EQ((*kept)->text(), kSession);

  // Exactly 2560 bytes are still accepted.
  ASSERT_TRUE(secret_set(*store_, kSessionEntry, std::string(2560, 'y')));
  EXPECT_EQ((*secret_get(*store_, kSessionEntry))->size(), 2560u);

  store_->fail_next(CredentialOp::Remove, CredentialError::platform_failure("denied"));
  auto failed = secret_delete(*store_, kSessionEntry);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "Ошибка системного хранилища секретов: Platform secure storage failure: denied");
  // A removal that fails keeps the entry.
  EXPECT_TRUE((*secret_get(*store_, kSessionEntry)).has_value());
}

TEST_F(SecretStateTest, ThreadsFindingAnEmptyCacheAllGetTheStoredSession) {
  put(kSessionEntry, kSession);
  std::vector<std::thread> threads;
  // One slot per thread, sized before any thread starts, so the threads write without a lock. A
  // slot stays empty unless its thread got an unexpected answer.
  std::vector<std::optional<std::string>> seen(8);
  for (std::size_t t = 0; t < seen.size(); ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Several threads may find the cache empty and read the store at once, so the test checks
        // their 8 * 50 = 400 answers and not the number of reads.
        auto r = current_session(state_);
        if (!r || *r != kSession) seen[t] = r ? std::string(r->view()) : r.error().text();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, std::nullopt);
  EXPECT_TRUE(session_cached());
}

}  // namespace
}  // namespace tervox::secrets
