// Storage pacing: the Retry-After rule, the gate's waits on an injected clock,
// the sharing of gates and counters between clients, and stops at a wait.

#include "tervox/transport/storage_pacing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "tervox/retry/retry.h"
#include "tervox/transport/clients.h"

namespace tervox::transport {
namespace {

using namespace std::chrono_literals;

TEST(RetryAfter, SecondsFromTheHeader) {
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t seconds;
  };
  const Case cases[] = {
      {"0", 1},
      {"1", 1},
      {"+5", 5},
      {"120", 120},
      {"121", 120},
      {"007", 7},
      {"-5", 2},
      {"1 0", 2},
      {"1.5", 2},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 2},
      {"999999999999999999999", 2},
      {std::nullopt, 2},
      {"", 2},
      {"+", 2},
      {"18446744073709551615", 120},
      {"5\x01", 2},
      {"\xD0\x9F", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header ? std::string(*c.header) : std::string("(none)"));
    EXPECT_EQ(retry_after_seconds(c.header), c.seconds);
  }
}

TEST(CooldownGateRules, OnlyMovesLaterAndOnlyFor429And503) {
  platform::FakeClock clock;
  retry::RetryClockGuard guard(clock);
  CooldownGate gate;
  const auto start = clock.now();
  apply_retry_after(gate, 500, "5");
  apply_retry_after(gate, 502, "5");
  apply_retry_after(gate, 200, "5");
  EXPECT_FALSE(gate.until());
  apply_retry_after(gate, 429, "60");
  apply_retry_after(gate, 429, "2");
  EXPECT_EQ(gate.until(), start + 60s);
  apply_retry_after(gate, 503, "90");
  EXPECT_EQ(gate.until(), start + 90s);
}

class PacingWaits : public ::testing::Test {
 protected:
  platform::FakeClock clock;
  retry::RetryClockGuard guard{clock};
  CooldownGate gate;
};

TEST_F(PacingWaits, EmptyOrPassedGateGoesAtOnceWithoutPause) {
  ASSERT_TRUE(wait_for_cooldown(gate));
  gate.extend_to(clock.now() - 1s);
  ASSERT_TRUE(wait_for_cooldown(gate));
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(PacingWaits, WaitsInSteps_ThenPausesRandomly) {
  gate.extend_to(clock.now() + 250ms);
  ASSERT_TRUE(wait_for_cooldown(gate));
  const auto sleeps = clock.sleeps();
  ASSERT_EQ(sleeps.size(), 4u);
  EXPECT_EQ(sleeps[0], 100ms);
  EXPECT_EQ(sleeps[1], 100ms);
  EXPECT_EQ(sleeps[2], 50ms);
  EXPECT_GE(sleeps[3], 20ms);
  EXPECT_LE(sleeps[3], 199ms);
}

TEST_F(PacingWaits, StopDuringALongCooldownEndsWithinOneStep) {
  gate.extend_to(clock.now() + 120s);
  std::atomic<int> asked{0};
  retry::RetryObserverGuard observer(retry::make_retry_observer([&](const retry::RetryStatus&) {
    return ++asked < 3;  // asked first, then after every 100 ms step: stop after the second
  }));
  auto waited = wait_for_cooldown(gate);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), "Ошибка чтения ответа: Операция остановлена пользователем");
  EXPECT_FALSE(waited.error().is_transient());
  EXPECT_EQ(clock.total_slept(), 200ms);
}

TEST(InFlightLimit, FifthWaitsUntilASlotIsGivenBack) {
  InFlightCounter counter;
  std::vector<InFlightSlot> held;
  for (int i = 0; i < 4; ++i) held.push_back(*acquire_in_flight_slot(counter));
  EXPECT_EQ(counter.current(), 4u);

  std::atomic<bool> got{false};
  std::thread fifth([&] {
    auto slot = acquire_in_flight_slot(counter);
    got = slot.has_value();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got);
  held.pop_back();  // a reply head arrived
  fifth.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(counter.current(), 3u);
}

TEST(InFlightLimit, AGivenBackSlotWakesAWaiterBeforeItsNextPollStep) {
  InFlightCounter counter;
  std::vector<InFlightSlot> held;
  for (int i = 0; i < 4; ++i) held.push_back(*acquire_in_flight_slot(counter));
  std::promise<void> first_ask;
  auto waiter = std::async(std::launch::async, [&] {
    bool asked = false;
    retry::RetryObserverGuard observer(retry::make_retry_observer([&](const retry::RetryStatus&) {
      if (!std::exchange(asked, true)) first_ask.set_value();
      return true;
    }));
    // A poll step far longer than the test: only the release can end the wait.
    return acquire_in_flight_slot(counter, std::chrono::hours(1)).has_value();
  });
  first_ask.get_future().wait();
  held.pop_back();
  // A hang detector only: the waiter is woken by the release itself.
  const bool woken = waiter.wait_for(3min) == std::future_status::ready;
  held.clear();  // so that a waiter still asleep wakes and the test can end
  ASSERT_TRUE(woken) << "the waiter slept until its poll step";
  EXPECT_TRUE(waiter.get());
}

TEST(InFlightLimit, StopWhileAllSlotsAreHeld) {
  InFlightCounter counter;
  std::vector<InFlightSlot> held;
  for (int i = 0; i < 4; ++i) held.push_back(*acquire_in_flight_slot(counter));
  int asked = 0;
  retry::RetryObserverGuard observer(
      retry::make_retry_observer([&](const retry::RetryStatus&) { return ++asked < 3; }));
  auto slot = acquire_in_flight_slot(counter);
  ASSERT_FALSE(slot);
  EXPECT_EQ(slot.error().text(), "Ошибка чтения ответа: Операция остановлена пользователем");
  EXPECT_EQ(counter.current(), 4u);
}

TEST(PacingMaps, ClientsShareByBaseUrlAndSession) {
  auto a = new_storage_client("https://storage.example.test/", "session-one");
  auto b = new_storage_client("https://storage.example.test", "session-one");
  auto c = new_storage_client("https://storage.example.test", "session-two");
  auto d = new_storage_client("https://other.example.test", "session-one");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(&a->cooldown(), &b->cooldown());
  EXPECT_EQ(&a->limiter(), &b->limiter());
  EXPECT_NE(&a->cooldown(), &c->cooldown());
  EXPECT_EQ(&a->limiter(), &c->limiter());
  EXPECT_NE(&a->cooldown(), &d->cooldown());
  EXPECT_NE(&a->limiter(), &d->limiter());
}

TEST(PacingMaps, AGateEndsWithItsLastClient) {
  platform::FakeClock clock;
  retry::RetryClockGuard guard(clock);
  {
    auto first = new_storage_client("https://gone.example.test", "s");
    ASSERT_TRUE(first);
    apply_retry_after(first->cooldown(), 429, "120");
    auto second = new_storage_client("https://gone.example.test", "s");
    EXPECT_TRUE(second->cooldown().until());
  }
  auto later = new_storage_client("https://gone.example.test", "s");
  EXPECT_FALSE(later->cooldown().until());
  EXPECT_EQ(later->limiter().current(), 0u);
}

}  // namespace
}  // namespace tervox::transport
