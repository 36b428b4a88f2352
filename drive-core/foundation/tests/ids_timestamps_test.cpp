/*
 * Checks the two kinds of ids and the timestamp format. Random ids need only be well formed and
 * distinct. Ascending ids must also sort in the order they were made, whatever times a source is
 * given, so the tests drive AscendingIds with chosen milliseconds and use the real clock only for
 * new_ascending_ids.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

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
  // Right length, but upper-case letters are refused, so an id has one spelling.
  EXPECT_FALSE(is_random_id("ABCDEF0123456789abcdef0123456789"));
  EXPECT_FALSE(is_random_id("abc"));
  // The explicit length keeps the leading zero byte, at which a plain literal would end.
  EXPECT_EQ(hex_lower(std::string_view("\x00\xff\x10", 3)), "00ff10");
}

// The milliseconds an id begins with, as 12 hexadecimal digits.
std::string ms_prefix(std::uint64_t ms) {
  // Twelve digits for the 48 bits of time, and the terminator.
  char text[13];
  std::snprintf(text, sizeof text, "%012llx", static_cast<unsigned long long>(ms));
  return text;
}

TEST(Ids, AscendingIdsAscendAcrossTakesWhateverTheClockDoes) {
  constexpr std::uint64_t kNow = 0x019b2d4c5e6fULL;  // December 2025
  struct Take {
    std::uint64_t ms;
    std::size_t count;
    // False where the time is not later than the last id's: those ids step up from that id, so
    // their prefix need not be the given time. After the clock goes back, kNow + 1 is later again
    // and gets its own prefix.
    bool starts_at_ms;  // the first id begins with `ms`
  };
  const struct {
    const char* what;
    std::vector<Take> takes;
  } cases[] = {
      {"one millisecond, many takes", {{kNow, 1, true}, {kNow, 300, false}, {kNow, 2, false}}},
      {"later milliseconds", {{kNow, 5, true}, {kNow + 1, 5, true}, {kNow + 86'400'000, 1, true}}},
      {"the clock goes back", {{kNow, 3, true}, {kNow - 1000, 3, false}, {kNow - 1, 1, false}, {kNow + 1, 2, true}}},
      {"the first millisecond", {{0, 4, true}, {0, 4, false}}},
      {"a large recording", {{kNow, 20000, true}, {kNow, 1, false}}},
  };
  for (const auto& c : cases) {
    // A new source for each case, so no case starts from the last id of another.
    AscendingIds source;
    std::vector<std::string> all;
    for (const auto& take : c.takes) {
      const auto ids = source.take(take.count, take.ms);
      ASSERT_EQ(ids.size(), take.count) << c.what;
      if (take.starts_at_ms) {
        EXPECT_EQ(ids.front().substr(0, 12), ms_prefix(take.ms)) << c.what;
      }
      all.insert(all.end(), ids.begin(), ids.end());
    }
    for (const auto& id : all) EXPECT_TRUE(is_random_id(id)) << c.what << ": " << id;
    // greater_equal also finds equal neighbours, so a duplicate fails as well as a step down.
    // Comparing as text is enough because the ids have one length and digits sort before
    // lower-case letters.
    EXPECT_TRUE(std::adjacent_find(all.begin(), all.end(), std::greater_equal<>()) == all.end())
        << c.what << ": not strictly ascending";
  }
}

TEST(Ids, AscendingIdsOfSourcesInTheSameMillisecondDiffer) {
  // Two processes (or a store restored from a copy) that make ids in the
  // same millisecond share only the time prefix.
  std::set<std::string> seen;
  std::size_t made = 0;
  // Each source is new and gets the same time, so only the random bits can keep their ids apart.
  for (int source_no = 0; source_no < 50; ++source_no) {
    AscendingIds source;
    for (const auto& id : source.take(200, 0x019b2d4c5e6fULL)) {
      seen.insert(id);
      ++made;
    }
  }
  EXPECT_EQ(seen.size(), made);
  // The process's own source follows the wall clock and keeps ascending.
  const auto first = new_ascending_ids(3);
  const auto second = new_ascending_ids(3);
  ASSERT_EQ(first.size(), 3u);
  // Both calls draw from one source, so this holds even within a single millisecond.
  EXPECT_LT(first.back(), second.front());
  EXPECT_LT(std::string(ms_prefix(0x019b2d4c5e6fULL)), first.front()) << "the prefix is the time since 1970";
}

TEST(Timestamps, MatchSqliteFormatAndOrder) {
  using namespace std::chrono;
  auto t = sys_days{year{2026} / 12 / 5} + hours(3) + minutes(4) + seconds(5) + milliseconds(67);
  // 67 milliseconds are padded to 067; without that, text order would break.
  EXPECT_EQ(utc_timestamp(t), "2026-12-05T03:04:05.067Z");
  EXPECT_EQ(utc_timestamp(sys_days{year{1970} / 1 / 1}), "1970-01-01T00:00:00.000Z");
  auto now = utc_timestamp_now();
  // Ten characters of date, T, twelve of time and Z.
  EXPECT_EQ(now.size(), 24u);
  EXPECT_LT(std::string(kEpochTimestamp), now);
}

}  // namespace
}  // namespace tervox
