#pragma once
// One queue run of a job to its end, for scenarios that build their own
// installations.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "hang_detector.h"
#include "tervox/queue/commands.h"
#include "tervox/queue/queue_app.h"

namespace tervox::queue::testing {

inline void run_queue(const QueueApp& qapp, const std::string& job_id) {
  ASSERT_TRUE(start_sync_sequence(qapp, job_id, std::nullopt));
  const auto give_up = std::chrono::steady_clock::now() + kHangDetector;
  while (std::chrono::steady_clock::now() < give_up) {
    if (!(*qapp.runtime->state.lock())->running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "the queue did not end";
}

}  // namespace tervox::queue::testing
