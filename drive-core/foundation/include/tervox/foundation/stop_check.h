#pragma once

#include <functional>

namespace tervox {

// Answers true when the work must stop: the queue's stop flag is set or its
// transfer gate is stopped. It blocks while the queue is paused, so callers
// ask it between units of work, never while holding a lock.
using StopCheck = std::function<bool()>;

}  // namespace tervox
