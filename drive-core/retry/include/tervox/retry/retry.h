#pragma once
// The one retry policy of every service call, and the per-thread retry
// observer through which a worker sees back-off waits and can end them.
//
// Back-off before retry n (n = failed attempts so far): 1, 2, 4, 8, 16 s, then
// 30 s for every later retry; no jitter. Without an observer a loop makes at
// most 7 attempts; with one it retries until the observer answers false.
//
// Per-thread state (no locks; each thread has its own, empty at start):
//   - the observer slot: the `RetryObserver` of the thread's unit of work,
//     installed through `RetryObserverGuard`;
//   - the last-error slot: the text of the transient failure that the current
//     retry loop waits to retry (`last_transfer_error`);
//   - the clock that back-off waits sleep on (`RetryClockGuard`), the system
//     clock unless a test installs a fake one.
//
// An observer may block as long as it needs (a paused queue); it must not
// install or restore observers on the thread that calls it.

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "tervox/platform/clock.h"

namespace tervox::retry {

// No back-off wait is running; also the plain question "may I go on?".
struct RetryIdle {
  friend bool operator==(const RetryIdle&, const RetryIdle&) = default;
};
// A back-off wait before the next attempt. `attempt` counts the failed
// attempts so far (1 during the first wait); `seconds_left` is the time left
// rounded up to whole seconds, never 0.
struct RetryWaiting {
  std::uint32_t attempt = 0;
  std::uint64_t seconds_left = 0;
  friend bool operator==(const RetryWaiting&, const RetryWaiting&) = default;
};
using RetryStatus = std::variant<RetryIdle, RetryWaiting>;

// Answers true to go on, false to stop. Shared by reference count; one
// observer may be installed on several threads at once, so it must tolerate
// concurrent calls. Null means "no observer".
using RetryObserver = std::shared_ptr<const std::function<bool(const RetryStatus&)>>;

template <class F>
RetryObserver make_retry_observer(F f) {
  return std::make_shared<const std::function<bool(const RetryStatus&)>>(std::move(f));
}

// Puts `observer` into the calling thread's slot; answers the previous content.
[[nodiscard]] RetryObserver install_retry_observer(RetryObserver observer);
// Tells the current observer, if any, `Idle` (answer ignored), then puts
// `previous` back and releases the current one.
void restore_retry_observer(RetryObserver previous);
// The calling thread's observer, for a thread started for the same work.
RetryObserver current_retry_observer();
// Tells the current observer `Idle`; nothing without one.
void notify_retry_idle();
// Asks the current observer with `Idle`: true when it answers false.
bool is_cancelled();

// Installs an observer for the lifetime of the guard and restores the previous
// one on every way out.
class RetryObserverGuard {
 public:
  explicit RetryObserverGuard(RetryObserver observer) : previous_(install_retry_observer(std::move(observer))) {}
  ~RetryObserverGuard() { restore_retry_observer(std::move(previous_)); }
  RetryObserverGuard(const RetryObserverGuard&) = delete;
  RetryObserverGuard& operator=(const RetryObserverGuard&) = delete;

 private:
  RetryObserver previous_;
};

// The clock of the calling thread's back-off waits.
platform::Clock& retry_clock();
// Makes the calling thread's back-off waits use `clock` while the guard lives.
class RetryClockGuard {
 public:
  explicit RetryClockGuard(platform::Clock& clock);
  ~RetryClockGuard();
  RetryClockGuard(const RetryClockGuard&) = delete;
  RetryClockGuard& operator=(const RetryClockGuard&) = delete;

 private:
  platform::Clock* previous_;
};

// A copy of the calling thread's last-error slot.
std::optional<std::string> last_transfer_error();
void set_last_transfer_error(std::string text);
void clear_last_transfer_error();

// The fixed last-error text of the drive-API, transport and I/O failures.
inline constexpr std::string_view kTransientTransferText = "Временная ошибка передачи";

enum class BackoffOutcome {
  Retry,    // the wait is over: try again
  GiveUp,   // no observer and n > 6
  Stopped,  // the observer answered false: the user stopped the work
};

// The back-off wait before retry `n`. Sleeps in steps of 100 ms on
// `retry_clock()`, calling the observer with `Waiting` before every step and
// once more when the deadline has passed.
[[nodiscard]] BackoffOutcome backoff_wait(std::uint32_t n);
// The same as a yes/no: true = try again.
[[nodiscard]] bool wait_backoff(std::uint32_t n);

// The transient statuses: 408, 425, 429, 500, 502, 503, 504.
bool is_transient_status(std::uint16_t status);

// What the retry loop needs of a failure type: its transient test and the text
// it leaves in the last-error slot. Specialised next to each failure type.
// A specialisation may also offer `static E stopped()`, the type's stop error:
// then a stop during a back-off wait ends the loop with it, so the caller sees
// a stop and not the failure that was waited on; without it the loop answers
// that failure.
template <class E>
struct RetryTraits;

template <class E>
concept HasStopError = requires {
  { RetryTraits<E>::stopped() } -> std::same_as<E>;
};

template <class E>
void record_transfer_error(const E& failure) {
  set_last_transfer_error(RetryTraits<E>::last_error_text(failure));
}

// Runs `attempt` (a callable answering std::expected<T, E>; each run one
// complete attempt) until it succeeds, fails in a way that is not transient,
// or the back-off gives up. Answers the last attempt's result unchanged.
template <class Attempt>
auto retry_transient(Attempt&& attempt) -> std::invoke_result_t<Attempt&> {
  using Result = std::invoke_result_t<Attempt&>;
  using Error = typename Result::error_type;
  std::uint32_t failures = 0;
  while (true) {
    Result result = attempt();
    if (result) {
      if (failures > 0) notify_retry_idle();
      clear_last_transfer_error();
      return result;
    }
    if (!RetryTraits<Error>::is_transient(result.error())) return result;
    record_transfer_error(result.error());
    if (failures < UINT32_MAX) ++failures;
    const BackoffOutcome outcome = backoff_wait(failures);
    if (outcome == BackoffOutcome::Retry) continue;
    clear_last_transfer_error();
    if constexpr (HasStopError<Error>) {
      if (outcome == BackoffOutcome::Stopped) return Result(std::unexpect, RetryTraits<Error>::stopped());
    }
    return result;
  }
}

}  // namespace tervox::retry
