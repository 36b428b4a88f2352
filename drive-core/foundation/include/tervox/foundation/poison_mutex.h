#pragma once
// A mutex that guards one value and marks itself poisoned when a holder
// leaves its guard during stack unwinding (the holder failed halfway through
// a change). `lock()` then answers a `Poisoned` error that still gives access
// to the state, so that callers either report the poisoning with their fixed
// text or, where the owner says so, go on with the state as it is.
//
//   PoisonMutex<State> state;
//   auto guard = state.lock();
//   if (!guard) return std::unexpected(QueueError::unavailable());  // poisoned
//   (*guard)->field = 1;

#include <condition_variable>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

namespace tervox {

template <class T>
class PoisonMutex;

template <class T>
class PoisonGuard {
 public:
  PoisonGuard(PoisonGuard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)),
        lock_(std::move(other.lock_)),
        uncaught_(other.uncaught_) {}
  PoisonGuard& operator=(PoisonGuard&&) = delete;
  PoisonGuard(const PoisonGuard&) = delete;
  ~PoisonGuard() {
    if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) {
      owner_->poisoned_ = true;
    }
  }

  T* operator->() { return &owner_->value_; }
  T& operator*() { return owner_->value_; }
  const T* operator->() const { return &owner_->value_; }
  const T& operator*() const { return owner_->value_; }

  // Waits on `cv` with this guard's lock (the lock is held again on return).
  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Pred>
  void wait(std::condition_variable& cv, Pred pred) {
    cv.wait(lock_, std::move(pred));
  }
  template <class Duration, class Pred>
  bool wait_for(std::condition_variable& cv, Duration d, Pred pred) {
    return cv.wait_for(lock_, d, std::move(pred));
  }

 private:
  friend class PoisonMutex<T>;
  PoisonGuard(PoisonMutex<T>* owner, std::unique_lock<std::mutex> lock)
      : owner_(owner), lock_(std::move(lock)), uncaught_(std::uncaught_exceptions()) {}

  PoisonMutex<T>* owner_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_;
};

// The lock was poisoned; `into_inner()` gives the guard anyway.
template <class T>
class Poisoned {
 public:
  explicit Poisoned(PoisonGuard<T> guard) : guard_(std::move(guard)) {}
  PoisonGuard<T> into_inner() && { return std::move(guard_); }

 private:
  PoisonGuard<T> guard_;
};

template <class T>
class PoisonMutex {
 public:
  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  std::expected<PoisonGuard<T>, Poisoned<T>> lock() {
    PoisonGuard<T> guard(this, std::unique_lock<std::mutex>(mu_));
    if (poisoned_) return std::unexpected(Poisoned<T>(std::move(guard)));
    return guard;
  }

  // Takes the lock only when it is free: none while another holder has it,
  // otherwise what `lock()` answers.
  std::optional<std::expected<PoisonGuard<T>, Poisoned<T>>> try_lock() {
    std::unique_lock<std::mutex> held(mu_, std::try_to_lock);
    if (!held.owns_lock()) return std::nullopt;
    PoisonGuard<T> guard(this, std::move(held));
    if (poisoned_) return std::expected<PoisonGuard<T>, Poisoned<T>>(std::unexpect, std::move(guard));
    return std::expected<PoisonGuard<T>, Poisoned<T>>(std::move(guard));
  }

  // The guard whether poisoned or not, for owners that go on with the state.
  PoisonGuard<T> lock_ignoring_poison() {
    auto r = lock();
    if (r) return std::move(*r);
    return std::move(r.error()).into_inner();
  }

  bool is_poisoned() const {
    std::lock_guard lock(mu_);
    return poisoned_;
  }

  // Test hook: poison the lock as a failing holder would.
  void poison_for_test() {
    std::lock_guard lock(mu_);
    poisoned_ = true;
  }

 private:
  friend class PoisonGuard<T>;
  mutable std::mutex mu_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace tervox
