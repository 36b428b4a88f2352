#pragma once
// Time and sleeping. Code that waits (back-off, cool-down, polling) takes a
// `Clock&` so that tests replace real sleeping with `FakeClock`.

#include <chrono>
#include <mutex>
#include <vector>

namespace tervox::platform {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic time, for measuring waits.
  virtual TimePoint now() const = 0;
  // Wall-clock time, for dates the service sends (Retry-After, expiries).
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  virtual void sleep_for(Duration d) = 0;
};

// The process's real clock; lives for the whole process.
Clock& system_clock();

// A clock whose sleeps return at once and move its time forward. Thread-safe.
class FakeClock final : public Clock {
 public:
  FakeClock();
  TimePoint now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  void sleep_for(Duration d) override;

  void advance(Duration d);
  // Every sleep so far, in order.
  std::vector<Duration> sleeps() const;
  Duration total_slept() const;

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  std::chrono::system_clock::time_point wall_;
  std::vector<Duration> sleeps_;
};

}  // namespace tervox::platform
