// tervox-screenshot OUT.png [PID]: the screen of $DISPLAY, or only the
// top-level window of the process PID, as a PNG (replaced whole, never seen
// half-written).

#include <cstdio>
#include <cstdlib>

#include "tervox/testing/desktop_harness.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: tervox-screenshot OUT.png [PID]\n");
    return 2;
  }
  const bool saved = argc == 3 ? tervox::testing::save_window_screenshot(std::atoi(argv[2]), argv[1])
                               : tervox::testing::save_screenshot(argv[1]);
  if (!saved) {
    std::fprintf(stderr, "tervox-screenshot: cannot capture the display\n");
    return 1;
  }
  return 0;
}
