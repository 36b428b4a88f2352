// run-demo-close-dialog PID: waits until the process PID shows a dialog (a
// top-level window other than its main window) and closes it as a window
// manager's close button does. Code 0 once asked, 1 when no dialog showed
// within the hang detector, 2 for a wrong call.

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "tervox/testing/child_process.h"
#include "tervox/testing/desktop_harness.h"

int main(int argc, char** argv) {
  int pid = 0;
  if (argc != 2 || std::sscanf(argv[1], "%d", &pid) != 1 || pid <= 0) {
    std::fprintf(stderr, "usage: run-demo-close-dialog PID\n");
    return 2;
  }
  constexpr std::string_view kMainTitle = "Tervox Sync v0.7.7";
  const auto deadline = std::chrono::steady_clock::now() + tervox::testing::kHangDetector;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& window : tervox::testing::windows_of(pid)) {
      if (window.title != kMainTitle) return tervox::testing::request_window_close(window) ? 0 : 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "run-demo-close-dialog: no dialog of process %d showed\n", pid);
  return 1;
}
