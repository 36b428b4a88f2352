#pragma once
// The start of the sequence runner, after the queue was switched to running.

#include <fmt/format.h>

#include <exception>
#include <expected>
#include <string>
#include <utility>

#include "tervox/foundation/error_text.h"
#include "tervox/runtime/sync_runtime.h"

namespace tervox::queue::internal {

// Runs `start`, which starts the thread that owns the running queue. When it
// throws (no thread to spare, no memory for the runner's context, anything
// else), no runner exists, so the queue is put back under the state lock:
// not running, status "error", the reason as its message; the reason is the
// answer. A poisoned state lock is taken over, since nobody else clears
// `running`.
template <class Start>
std::expected<void, Refusal> start_or_put_back(runtime::SyncRuntime& rt, Start&& start) noexcept {
  std::string what;
  try {
    std::forward<Start>(start)();
    return {};
  } catch (const std::exception& e) {
    try {
      what = e.what();
    } catch (...) {
      // No room for the text: the reason below goes without it.
    }
  } catch (...) {
    // Not an exception type of ours: the reason goes without a text.
  }
  auto locked = rt.state.lock();
  auto guard = locked ? std::move(*locked) : std::move(locked).error().into_inner();
  guard->running = false;
  guard->status = "error";
  try {
    std::string reason = fmt::format("Не удалось запустить очередь: {}", what);
    guard->message = reason;
    return std::unexpected(Refusal(std::move(reason)));
  } catch (...) {
    // Out of memory for the message: the queue is at least no longer running.
    return std::unexpected(Refusal(std::string()));
  }
}

}  // namespace tervox::queue::internal
