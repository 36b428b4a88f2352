/*
 * Shows retry waits of transfer threads in the queue state and tells those threads whether to go
 * on. Each event first passes the pause/stop gate, then a Waiting event raises the shared wait
 * count and any other event lowers it. The counted_ flag ties each observer to at most one unit of
 * that count.
 */
#include "tervox/runtime/queue_observer.h"

#include <fmt/format.h>

#include "tervox/runtime/phase_progress.h"

namespace tervox::runtime {

bool QueueRetryObserver::on_transfer_event(const retry::RetryStatus& status) {
  SyncRuntime& rt = *app_.runtime;
  // Asked before any lock: a pause holds the wait here.
  const bool stopped = rt.stop_requested.load() || !rt.control.wait_while_paused();
  std::lock_guard counted_lock(counted_mu_);
  if (const auto* waiting = std::get_if<retry::RetryWaiting>(&status)) {
    if (stopped) return false;
    auto guard = rt.state.lock();
    if (!guard) return true;
    SyncRuntimeState& s = **guard;
    std::optional<std::string> waiting_text;
    if (s.status == kWaitingConnectionStatus) waiting_text = s.message;
    const std::string error = retry::last_transfer_error().value_or(std::string(kTransientFallbackText));
    // Waiting events repeat during one back-off, so only the first one counts a failure and saves
    // the status to return to.
    if (!counted_) {
      s.last_network_error = error;
      ++s.network_failures;
      if (s.connection_waits == 0) s.resume_status = ResumeStatus{s.status, s.message};
      ++s.connection_waits;
      counted_ = true;
    }
    s.status = std::string(kWaitingConnectionStatus);
    s.message = fmt::format("{}. Попытка {}, повтор через {} с. Очередь и данные сохранены", error, waiting->attempt,
                            waiting->seconds_left);
    apply_waiting_overlay(s, waiting_text);
    return true;
  }
  if (counted_) {
    auto guard = rt.state.lock();
    if (!guard) return !stopped;
    SyncRuntimeState& s = **guard;
    std::optional<std::string> waiting_text;
    if (s.status == kWaitingConnectionStatus) waiting_text = s.message;
    const std::uint64_t old = s.connection_waits;
    s.connection_waits = old == 0 ? 0 : old - 1;
    counted_ = false;
    // Only the last waiter restores the saved status: with two waiting, the first to finish takes
    // the count from 2 to 1 and leaves the text.
    if (old <= 1) {
      if (auto saved = std::exchange(s.resume_status, std::nullopt)) {
        s.status = std::move(saved->status);
        s.message = std::move(saved->message);
      }
    }
    apply_waiting_overlay(s, waiting_text);
  }
  return !stopped;
}

retry::RetryObserver boxed_transfer_callback(AppHandle app) {
  // Shared ownership lets copies of the callback use one counted_ flag, and the mutex makes the
  // observer itself uncopyable.
  auto observer = std::make_shared<QueueRetryObserver>(std::move(app));
  return retry::make_retry_observer(
      [observer](const retry::RetryStatus& status) { return observer->on_transfer_event(status); });
}

bool is_stop_requested(const AppHandle& app) {
  if (app.runtime->stop_requested.load()) return true;
  return !app.runtime->control.wait_while_paused();
}

StopCheck make_stop_check(AppHandle app) {
  return [app = std::move(app)] { return is_stop_requested(app); };
}

}  // namespace tervox::runtime
