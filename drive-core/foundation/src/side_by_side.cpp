/*
 * Spreads calls of work over the calling thread and helper threads, and returns once the started
 * helpers have finished.
 */
#include "tervox/foundation/side_by_side.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace tervox {

void side_by_side(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& work) {
  const std::size_t share = std::max<std::size_t>(threads, 1);
  const auto run = [&](std::size_t first) {
    // With count 7 and share 3, the caller takes 0, 3, 6 and the helpers 1, 4 and 2, 5.
    for (std::size_t i = first; i < count; i += share) work(i);
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < share && t < count; ++t) {
    try {
      helpers.emplace_back(run, t);
    } catch (const std::system_error&) {
      // That share stays uncalled, as the header says.
    }
  }
  run(0);
  for (std::thread& helper : helpers) helper.join();
}

std::size_t threads_for(std::size_t limit) {
  // hardware_concurrency may answer 0, which becomes 1.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, std::max<std::size_t>(limit, 1));
}

}  // namespace tervox
