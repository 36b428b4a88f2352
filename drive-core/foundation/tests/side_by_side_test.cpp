/*
 * Checks that a parallel loop calls its body once per index, also for no items, zero threads and
 * more threads than items.
 */
#include "tervox/foundation/side_by_side.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace tervox {
namespace {

TEST(SideBySide, CallsEveryIndexExactlyOnce) {
  for (const std::size_t count : {0u, 1u, 5u, 1000u}) {
    for (const std::size_t threads : {0u, 1u, 3u, 8u}) {
      // Atomic, since calls may arrive from several threads.
      std::vector<std::atomic<int>> calls(count);
      side_by_side(count, threads, [&](std::size_t i) { ++calls[i]; });
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(calls[i].load(), 1) << count << "/" << threads << ": " << i;
    }
  }
  EXPECT_GE(threads_for(4), 1u);
  EXPECT_LE(threads_for(4), 4u);
}

}  // namespace
}  // namespace tervox
