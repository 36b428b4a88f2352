/*
 * Checks what the lookups give for registered and unregistered types: the shared value itself,
 * null, a rejection text or the end of the process.
 */
#include "tervox/app_state/state_registry.h"

#include <gtest/gtest.h>

#include "tervox/testing/app_state_fixture.h"

namespace tervox::app_state {
namespace {

// Has no fixed name in state_type_name, so failure texts use the demangled one.
struct LockFileHandle {
  int fd = -1;
};

TEST(StateRegistryTest, OneValuePerTypeTheFirstRegistrationHolds) {
  StateRegistry registry;
  EXPECT_EQ(registry.try_state<runtime::SyncRuntime>(), nullptr);

  auto first = std::make_shared<runtime::SyncRuntime>();
  EXPECT_TRUE(registry.manage(first));
  EXPECT_FALSE(registry.manage(std::make_shared<runtime::SyncRuntime>()));
  // A null is refused without taking the type's place, so the registration on the next line still
  // succeeds.
  EXPECT_FALSE(registry.manage(std::shared_ptr<LockFileHandle>()));
  EXPECT_TRUE(registry.manage(std::make_shared<LockFileHandle>(LockFileHandle{7})));

  // The address is that of the first value; the refused second one did not replace it.
  EXPECT_EQ(&registry.state<runtime::SyncRuntime>(), first.get());
  EXPECT_EQ(registry.state<LockFileHandle>().fd, 7);
  EXPECT_EQ(registry.try_state<AppState>(), nullptr);
}

TEST(StateRegistryTest, CommandsFindTheStatesTheStartUpRegistered) {
  testing::TestApp t;
  StateRegistry registry;
  // The registry gets its own reference, so t.app stays usable for the comparison below.
  ASSERT_TRUE(registry.manage(t.app));
  ASSERT_TRUE(registry.manage(t.secrets));

  auto app = injected_state<AppState>(registry, "state", "sync_jobs");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->get(), t.app.get());

  auto missing = injected_state<runtime::SyncRuntime>(registry, "runtime", "delete_sync_job");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "state `runtime` of command `delete_sync_job` was not registered before the command was used");
}

TEST(StateRegistryDeathTest, LookingUpAnUnregisteredStateEndsTheProcess) {
  // This style runs the test program anew for each death check instead of continuing in a forked
  // copy, which is more reliable when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StateRegistry registry;
  EXPECT_DEATH((void)registry.state<AppState>(), "state\\(\\) called before manage\\(\\) for tervox_sync::AppState");
  EXPECT_DEATH((void)registry.state<secrets::SecretState>(),
               "state\\(\\) called before manage\\(\\) for tervox_sync::SecretState");
  // The demangled name includes the enclosing namespaces, the unnamed one too; its parentheses are
  // escaped because the text is matched as a regular expression.
  EXPECT_DEATH(
      (void)registry.state<LockFileHandle>(),
      "state\\(\\) called before manage\\(\\) for tervox::app_state::\\(anonymous namespace\\)::LockFileHandle");
}

}  // namespace
}  // namespace tervox::app_state
