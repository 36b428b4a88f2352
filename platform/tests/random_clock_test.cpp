/*
 * Checks random numbers and bytes by properties that hold for nearly every run, and a fake clock
 * by exact sums.
 */
#include <gtest/gtest.h>

#include <array>

#include "tervox/platform/clock.h"
#include "tervox/platform/random.h"

namespace tervox::platform {
namespace {

TEST(Random, RangeStaysInsideAndCoversBothEnds) {
  bool low = false, high = false;
  // Of 180 possible values, a uniform draw misses a given end 5000 times with a chance of about
  // 1e-12.
  for (int i = 0; i < 5000; ++i) {
    auto v = random_in_range(20, 199);
    ASSERT_GE(v, 20u);
    ASSERT_LE(v, 199u);
    low |= v == 20;
    high |= v == 199;
  }
  EXPECT_TRUE(low);
  EXPECT_TRUE(high);
  // Both start zeroed, so a fill that wrote nothing would leave them equal.
  std::array<unsigned char, 32> a{}, b{};
  fill_random(a);
  fill_random(b);
  EXPECT_NE(a, b);
}

TEST(FakeClock, SleepsAdvanceTimeAndAreRecorded) {
  FakeClock clock;
  auto start = clock.now();
  clock.sleep_for(std::chrono::seconds(2));
  clock.sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(2500));
  ASSERT_EQ(clock.sleeps().size(), 2u);
  EXPECT_EQ(clock.total_slept(), std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace tervox::platform
