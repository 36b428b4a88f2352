/*
 * Checks that a PoisonMutex turns poisoned when a holder leaves by an exception, and that its
 * state stays reachable afterwards. lock and try_lock report poison as an error that still gives
 * access to the value, while lock_ignoring_poison goes straight to it.
 */
#include "tervox/foundation/poison_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace tervox {
namespace {

TEST(PoisonMutex, AHolderThatThrowsPoisonsTheLockButKeepsTheState) {
  PoisonMutex<int> m(1);
  try {
    // g is destroyed while the exception unwinds this block, and that release is what poisons the
    // lock.
    auto g = m.lock();
    ASSERT_TRUE(g.has_value());
    **g = 2;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  auto again = m.lock();
  ASSERT_FALSE(again.has_value());
  auto inner = std::move(again.error()).into_inner();
  // The write made before the throw is kept, not rolled back.
  EXPECT_EQ(*inner, 2);
}

TEST(PoisonMutex, NormalReleaseAndGuardsMadeDuringUnwindingDoNotPoison) {
  PoisonMutex<int> m(0);
  { auto g = m.lock(); }
  EXPECT_FALSE(m.is_poisoned());
  struct LocksInDestructor {
    PoisonMutex<int>* m;
    ~LocksInDestructor() {
      // This guard is made when unwinding has already begun, so the exception in flight is not a
      // failure of its holder.
      auto g = m->lock();
      if (g) **g = 5;
    }
  };
  try {
    LocksInDestructor l{&m};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  // Shows that the destructor did get the lock and write.
  EXPECT_EQ(*m.lock_ignoring_poison(), 5);
}

TEST(PoisonMutex, TestHookPoisonsAndGuardsExcludeEachOther) {
  PoisonMutex<long> m(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The temporary guard lives to the end of the statement, so reading and writing back happen
      // under one hold and no increment is lost.
      for (int i = 0; i < 10000; ++i) ++*m.lock_ignoring_poison();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*m.lock_ignoring_poison(), 40000);
  m.poison_for_test();
  EXPECT_FALSE(m.lock().has_value());
}

TEST(PoisonMutex, TryLockAnswersNoneWhileHeldAndReportsPoison) {
  PoisonMutex<int> m(7);
  {
    auto held = m.lock();
    ASSERT_TRUE(held.has_value());
    // Tried from another thread, since this one holds the lock, and joined before held is
    // released.
    std::thread([&] { EXPECT_FALSE(m.try_lock().has_value()) << "the lock is held by another thread"; }).join();
  }
  auto free = m.try_lock();
  ASSERT_TRUE(free.has_value());
  ASSERT_TRUE(free->has_value());
  // Through the optional, the expected and the guard to the value.
  EXPECT_EQ(***free, 7);
  // Releases the lock, so that the next try_lock meets poison and not a held lock.
  free.reset();

  m.poison_for_test();
  auto poisoned = m.try_lock();
  ASSERT_TRUE(poisoned.has_value());
  ASSERT_FALSE(poisoned->has_value());
  EXPECT_EQ(*std::move(poisoned->error()).into_inner(), 7);
}

}  // namespace
}  // namespace tervox
