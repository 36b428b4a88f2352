/*
 * Supplies the real clock and a fake one for tests, whose time moves only through sleep_for and
 * advance. The fake's steady time, wall time and list of sleeps share one mutex, so threads may
 * use it together.
 */
#include "tervox/platform/clock.h"

#include <thread>

namespace tervox::platform {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
};

}  // namespace

Clock& system_clock() {
  // Built on the first call and shared by all callers.
  static SystemClock clock;
  return clock;
}

FakeClock::FakeClock()
    : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)),
      wall_(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}) {}

Clock::TimePoint FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::system_clock::time_point FakeClock::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

void FakeClock::sleep_for(Duration d) {
  std::lock_guard lock(mu_);
  // Zero and negative sleeps are recorded too, though they move no time, and total_slept adds them
  // in.
  sleeps_.push_back(d);
  if (d > Duration::zero()) {
    now_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
}

// Moves both times without recording a sleep; unlike sleep_for it also applies a negative
// duration.
void FakeClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

std::vector<Clock::Duration> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

Clock::Duration FakeClock::total_slept() const {
  std::lock_guard lock(mu_);
  Duration total{};
  for (auto d : sleeps_) total += d;
  return total;
}

}  // namespace tervox::platform
