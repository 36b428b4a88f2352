#include <gtest/gtest.h>

#include <set>

#include "tervox/foundation/ids.h"
#include "tervox/foundation/timestamps.h"

namespace tervox {
namespace {

TEST(Ids, RandomIdsAre32LowerHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = new_random_id();
    EXPECT_TRUE(is_random_id(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_FALSE(is_random_id("ABCDEF0123456789abcdef0123456789"));
  EXPECT_FALSE(is_random_id("abc"));
  EXPECT_EQ(hex_lower(std::string_view("\x00\xff\x10", 3)), "00ff10");
}

TEST(Timestamps, MatchSqliteFormatAndOrder) {
  using namespace std::chrono;
  auto t = sys_days{year{2026} / 12 / 5} + hours(3) + minutes(4) + seconds(5) + milliseconds(67);
  EXPECT_EQ(utc_timestamp(t), "2026-12-05T03:04:05.067Z");
  EXPECT_EQ(utc_timestamp(sys_days{year{1970} / 1 / 1}), "1970-01-01T00:00:00.000Z");
  auto now = utc_timestamp_now();
  EXPECT_EQ(now.size(), 24u);
  EXPECT_LT(std::string(kEpochTimestamp), now);
}

}  // namespace
}  // namespace tervox
