/*
 * A gate that holds threads while paused: one mutex guards both flags, and each change that can
 * release a waiter wakes all of them.
 */
#include "tervox/runtime/transfer_control.h"

namespace tervox::runtime {

bool TransferControl::wait_while_paused() {
  std::unique_lock lock(mu_);
  // A stop ends the wait even if a later pause sets paused_ again. The predicate also absorbs
  // spurious wakeups.
  wake_.wait(lock, [this] { return !paused_ || stopped_; });
  return !stopped_;
}

void TransferControl::pause() {
  std::lock_guard lock(mu_);
  paused_ = true;
}

void TransferControl::resume() {
  {
    std::lock_guard lock(mu_);
    paused_ = false;
  }
  wake_.notify_all();
}

void TransferControl::stop() {
  std::lock_guard lock(mu_);
  paused_ = false;
  stopped_ = true;
  wake_.notify_all();
}

void TransferControl::reset() {
  {
    std::lock_guard lock(mu_);
    paused_ = false;
    stopped_ = false;
  }
  wake_.notify_all();
}

bool TransferControl::is_paused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

bool TransferControl::is_stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

}  // namespace tervox::runtime
