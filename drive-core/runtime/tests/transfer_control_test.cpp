/*
 * Checks the pause gate with real threads: their answers come back as futures, and a thread counts
 * as held while its future is still pending after 50 ms.
 */
#include "tervox/runtime/transfer_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace tervox::runtime {
namespace {

// Starts `n` threads that ask the gate and returns their answers' futures.
std::vector<std::future<bool>> ask_from_threads(TransferControl& gate, int n) {
  // Destroying such a future waits for its thread, so the caller must release the gate before the
  // vector goes away.
  std::vector<std::future<bool>> answers;
  for (int i = 0; i < n; ++i)
    answers.push_back(std::async(std::launch::async, [&gate] { return gate.wait_while_paused(); }));
  return answers;
}

// Waits up to 50 ms for each future in turn and gives up at the first one that has answered.
bool all_still_waiting(std::vector<std::future<bool>>& answers) {
  for (auto& a : answers) {
    if (a.wait_for(std::chrono::milliseconds(50)) != std::future_status::timeout) return false;
  }
  return true;
}

TEST(TransferControl, RunningGateAnswersGoOnAtOnce) {
  TransferControl gate;
  EXPECT_TRUE(gate.wait_while_paused());
  gate.resume();  // not paused: nothing visible changes
  EXPECT_FALSE(gate.is_paused());
  EXPECT_TRUE(gate.wait_while_paused());
}

TEST(TransferControl, PausedWaitersAreReleasedByResumeStopOrReset) {
  struct Case {
    const char* name;
    void (TransferControl::*release)();
    bool answer;
  } cases[] = {
      {"resume", &TransferControl::resume, true},
      {"stop", &TransferControl::stop, false},
      {"reset", &TransferControl::reset, true},
  };
  for (const auto& c : cases) {
    // A new gate for each case, since the stop in one would otherwise release the waiters of the
    // next.
    TransferControl gate;
    gate.pause();
    auto answers = ask_from_threads(gate, 3);
    EXPECT_TRUE(all_still_waiting(answers)) << c.name;
    (gate.*c.release)();
    for (auto& a : answers) EXPECT_EQ(a.get(), c.answer) << c.name;
    EXPECT_FALSE(gate.is_paused()) << c.name;
  }
}

TEST(TransferControl, StopHoldsUntilReset) {
  TransferControl gate;
  gate.stop();
  EXPECT_TRUE(gate.is_stopped());
  gate.pause();  // a pause after a stop changes no answer
  // With stopped_ set the call returns at once even though the gate is paused, so it cannot hang
  // here.
  EXPECT_FALSE(gate.wait_while_paused());
  gate.resume();
  EXPECT_FALSE(gate.wait_while_paused());
  // Resume left stopped_ set; reset is what clears it.
  gate.reset();
  EXPECT_FALSE(gate.is_stopped());
  EXPECT_TRUE(gate.wait_while_paused());
}

}  // namespace
}  // namespace tervox::runtime
