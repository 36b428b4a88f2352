/*
 * Runs the shared contract against the in-memory store and tests the failure injection and call
 * counters that only this store has. The steps of the test build on each other: each injected
 * failure is followed by a look at the stored value or by a retry, and the final counts depend on
 * every call before them.
 */
#include "tervox/platform/memory_credential_store.h"

#include <gtest/gtest.h>

#include "credential_store_contract.h"

namespace tervox::platform {

// Each call makes a new object with its own map, so the store starts empty.
std::shared_ptr<CredentialStore> make_contract_store(std::string service) {
  return std::make_shared<MemoryCredentialStore>(std::move(service));
}

namespace {

TEST(MemoryCredentialStore, InjectedFailureHitsOneCallOfItsKindAndChangesNothing) {
  MemoryCredentialStore store("svc");
  ASSERT_TRUE(store.write("session", bytes_of("old")).has_value());

  const auto failure = CredentialError::platform_failure("disk on fire");
  store.fail_next(CredentialOp::Write, failure);
  EXPECT_TRUE(store.read("session").has_value()) << "a read is not the pending write failure";
  auto w = store.write("session", bytes_of("new"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), failure);
  EXPECT_EQ(w.error().text(), "Platform secure storage failure: disk on fire");
  // The first star unwraps the expected, the second the optional.
  EXPECT_EQ(**store.read("session"), bytes_of("old"));
  EXPECT_TRUE(store.write("session", bytes_of("new")).has_value()) << "the failure was one-shot";

  store.fail_next(CredentialOp::Remove, CredentialError::no_storage_access("bus gone"));
  auto d = store.remove("session");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().text(), "Couldn't access platform secure storage: bus gone");
  EXPECT_EQ(**store.read("session"), bytes_of("new"));

  store.fail_next(CredentialOp::Read, failure);
  EXPECT_FALSE(store.read("session").has_value());

  // Counted: every call that reached the store, failed ones included.
  EXPECT_EQ(store.count(CredentialOp::Read), 4u);
  // The first write, the injected failure and the retry make 3.
  EXPECT_EQ(store.count(CredentialOp::Write), 3u);
  EXPECT_EQ(store.count(CredentialOp::Remove), 1u);
  EXPECT_FALSE(store.write("", bytes_of("x")).has_value());
  EXPECT_EQ(store.count(CredentialOp::Write), 3u) << "a refused name never reaches the store";
}

}  // namespace
}  // namespace tervox::platform
