#pragma once
// Pacing of storage requests across every thread of the process.
//
// Two shared objects stand before every storage attempt:
//   - a cool-down gate per (base URL, session): after a 429 or 503 reply no
//     request of that pair starts before the instant the service asked for;
//     a request that had to wait then pauses a random 20 to 199 ms of its own,
//     so that the waiting threads do not all start at once;
//   - an in-flight counter per base URL: at most four storage requests are
//     between their send and their reply head at once.
// Both are held by the storage clients through shared pointers and found in
// process-wide maps of weak references, so a gate or counter lives as long
// as some client holds it; a later client starts afresh.
//
// An attempt runs: wait_for_cooldown, acquire_in_flight_slot, send, give the
// slot back as soon as the send returns, apply_retry_after for 429 and 503,
// then read the reply.
//
// Waits poll: 100 ms steps for the cool-down, 20 ms for a slot (a thread
// waiting for a slot is also woken as soon as one is given back). Before every
// step the thread's retry observer is asked with `Idle`; an answer of false
// ends the wait with the stop error (`StorageError::Body`, kind Interrupted,
// "Операция остановлена пользователем"), which is never retried. Cool-down
// instants and sleeps use the thread's retry clock (`retry::retry_clock()`),
// so tests of long cool-downs take no real time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "tervox/foundation/poison_mutex.h"
#include "tervox/http/http.h"
#include "tervox/platform/clock.h"
#include "tervox/transport/errors.h"

namespace tervox::transport {

// The instant before which no request of one (base URL, session) may start.
// Empty when made; it only ever moves later.
class CooldownGate {
 public:
  std::optional<platform::Clock::TimePoint> until() const;
  // Sets the instant, or keeps the later of the current one and `instant`.
  void extend_to(platform::Clock::TimePoint instant);

 private:
  mutable PoisonMutex<std::optional<platform::Clock::TimePoint>> until_;
};

// The number of storage requests of one base URL that hold a slot.
class InFlightCounter {
 public:
  static constexpr std::size_t kLimit = 4;
  std::size_t current() const { return count_.load(std::memory_order_relaxed); }

 private:
  friend class InFlightSlot;
  friend std::expected<class InFlightSlot, StorageError> acquire_in_flight_slot(InFlightCounter& counter,
                                                                                std::chrono::milliseconds poll_step);
  // One compare-and-swap below the limit.
  bool try_take();
  std::atomic<std::size_t> count_{0};
  // Only for waking the threads that wait for a slot: a waiter looks at the
  // count and a releaser signals, each under `wake_`, so no release between
  // a waiter's look and its wait goes unseen. The count itself never needs
  // the lock.
  std::mutex wake_;
  std::condition_variable freed_;
};

// One held slot; given back by `release` or when dropped (also on unwinding).
class InFlightSlot {
 public:
  InFlightSlot(InFlightSlot&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
  InFlightSlot& operator=(InFlightSlot&&) = delete;
  InFlightSlot(const InFlightSlot&) = delete;
  ~InFlightSlot() { release(); }
  void release();

 private:
  friend std::expected<InFlightSlot, StorageError> acquire_in_flight_slot(InFlightCounter& counter,
                                                                          std::chrono::milliseconds poll_step);
  explicit InFlightSlot(InFlightCounter* counter) : counter_(counter) {}
  InFlightCounter* counter_;
};

// The shared gate of (base URL, session). The map keys it by the SHA-256 of
// base URL, NUL, session, so the session text itself is not kept.
std::shared_ptr<CooldownGate> session_cooldown(std::string_view base_url, std::string_view session);
// The shared counter of a base URL.
std::shared_ptr<InFlightCounter> endpoint_limiter(std::string_view base_url);

// The error of a user's stop at a pacing wait or a body read.
StorageError storage_stopped_error();

// Waits until the gate is open. A gate that is empty or already open lets the
// request go at once, without the random pause.
[[nodiscard]] std::expected<void, StorageError> wait_for_cooldown(const CooldownGate& gate);
// Takes one of the four slots. While all are held the thread waits until one
// is given back, asking the observer again at least every `poll_step`.
inline constexpr std::chrono::milliseconds kSlotPollStep{20};
[[nodiscard]] std::expected<InFlightSlot, StorageError> acquire_in_flight_slot(
    InFlightCounter& counter, std::chrono::milliseconds poll_step = kSlotPollStep);

// Seconds of cool-down that a Retry-After value asks for: missing, empty, not
// visible ASCII or not an unsigned decimal (an optional '+' allowed) within
// 64 bits gives 2; 0 gives 1; larger values are capped at 120.
std::uint64_t retry_after_seconds(std::optional<std::string_view> header);
// For a reply of status 429 or 503: moves the gate to now plus the seconds of
// its Retry-After header. Other statuses leave the gate alone.
void apply_retry_after(CooldownGate& gate, const http::HttpResponse& reply);
void apply_retry_after(CooldownGate& gate, std::uint16_t status, std::optional<std::string_view> retry_after);

}  // namespace tervox::transport
