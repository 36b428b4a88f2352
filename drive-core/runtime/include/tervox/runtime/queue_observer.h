#pragma once
// The queue's retry observer and stop checks.
//
// A transfer thread installs `boxed_transfer_callback(app)` as its retry
// observer: a back-off wait then shows "waiting_connection" in the queue
// record (counted once per thread and wait, from its first Waiting to its
// next Idle), a stop ends the wait, and a pause holds it. Lock order inside:
// the gate is asked before any lock; then the observer's own lock, then the
// state lock.

#include "tervox/foundation/stop_check.h"
#include "tervox/retry/retry.h"
#include "tervox/runtime/sync_runtime.h"

namespace tervox::runtime {

inline constexpr std::string_view kTransientFallbackText = "Временная ошибка передачи";

// One observer instance; `on_transfer_event` answers true to go on.
class QueueRetryObserver {
 public:
  explicit QueueRetryObserver(AppHandle app) : app_(std::move(app)) {}
  bool on_transfer_event(const retry::RetryStatus& status);

 private:
  AppHandle app_;
  std::mutex counted_mu_;
  bool counted_ = false;  // guarded by counted_mu_
};

[[nodiscard]] retry::RetryObserver boxed_transfer_callback(AppHandle app);

// True when the queue's stop flag is set; otherwise blocks while the gate is
// paused and answers whether it is stopped.
bool is_stop_requested(const AppHandle& app);
StopCheck make_stop_check(AppHandle app);

}  // namespace tervox::runtime
