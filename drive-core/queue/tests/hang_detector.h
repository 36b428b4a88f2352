#pragma once
// The bound of the queue tests' waits: each waits for the event itself, and
// only a hang reaches the bound, however slow and loaded the machine.

#include <chrono>

namespace tervox::queue::testing {

inline constexpr auto kHangDetector = std::chrono::minutes(3);

}  // namespace tervox::queue::testing
