/*
 * Paces the repeats of failed transfers and lets an observer watch and stop them. Observer, last
 * error text and clock sit in thread-local slots, so each thread has its own set. backoff_wait
 * takes the observer and clock from there, and a false answer from the observer ends the wait as a
 * stop. The status rule at the end sorts HTTP replies into those worth repeating and the rest.
 */
#include "tervox/retry/retry.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace tervox::retry {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::chrono::seconds, 6> kBackoff = {1s, 2s, 4s, 8s, 16s, 30s};
// Waits are slept in steps of this length, so that a stop is seen promptly.
constexpr auto kSleepStep = 100ms;
// Without an observer a loop gives up after this many retries.
constexpr std::uint32_t kRetriesWithoutObserver = 6;

thread_local RetryObserver t_observer;
thread_local std::optional<std::string> t_last_error;
thread_local platform::Clock* t_clock = nullptr;

}  // namespace

RetryObserver install_retry_observer(RetryObserver observer) { return std::exchange(t_observer, std::move(observer)); }

void restore_retry_observer(RetryObserver previous) {
  // The observer about to leave hears RetryIdle while still installed; its answer is ignored.
  if (RetryObserver current = t_observer) (void)(*current)(RetryIdle{});
  RetryObserver outgoing = std::exchange(t_observer, std::move(previous));
  // Released once the slot holds `previous`, so code run by its destruction finds the restored
  // observer.
  outgoing.reset();
}

RetryObserver current_retry_observer() { return t_observer; }

void notify_retry_idle() {
  if (RetryObserver current = t_observer) (void)(*current)(RetryIdle{});
}

bool is_cancelled() {
  RetryObserver current = t_observer;
  return current != nullptr && !(*current)(RetryIdle{});
}

platform::Clock& retry_clock() { return t_clock != nullptr ? *t_clock : platform::system_clock(); }

RetryClockGuard::RetryClockGuard(platform::Clock& clock) : previous_(std::exchange(t_clock, &clock)) {}
RetryClockGuard::~RetryClockGuard() { t_clock = previous_; }

std::optional<std::string> last_transfer_error() { return t_last_error; }
void set_last_transfer_error(std::string text) { t_last_error = std::move(text); }
void clear_last_transfer_error() { t_last_error.reset(); }

bool wait_backoff(std::uint32_t n) { return backoff_wait(n) == BackoffOutcome::Retry; }

BackoffOutcome backoff_wait(std::uint32_t n) {
  const RetryObserver observer = t_observer;
  if (observer == nullptr && n > kRetriesWithoutObserver) return BackoffOutcome::GiveUp;
  platform::Clock& clock = retry_clock();
  // n counts from 1, and 0 is taken as 1: n = 3 picks index 2, 4 s; from n = 6 on the last entry,
  // 30 s, applies.
  const auto delay = kBackoff[std::min<std::size_t>(std::max<std::uint32_t>(n, 1) - 1, kBackoff.size() - 1)];
  const auto deadline = clock.now() + delay;
  while (true) {
    if (observer != nullptr) {
      const auto now = clock.now();
      const auto remaining = deadline > now ? deadline - now : platform::Clock::Duration::zero();
      const auto whole = std::chrono::ceil<std::chrono::seconds>(remaining).count();
      // Rounded up and at least 1: 1.1 s left reads 2, and the report at the deadline reads 1.
      const std::uint64_t seconds_left = std::max<std::uint64_t>(static_cast<std::uint64_t>(whole), 1);
      if (!(*observer)(RetryWaiting{n, seconds_left})) return BackoffOutcome::Stopped;
    }
    // The clock is read anew because the observer call may have used up the wait.
    if (clock.now() >= deadline) return BackoffOutcome::Retry;
    clock.sleep_for(kSleepStep);
  }
}

bool is_transient_status(std::uint16_t status) {
  switch (status) {
    case 408:
    case 425:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

}  // namespace tervox::retry
