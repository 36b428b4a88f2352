// tervox-screenshot OUT.png: the screen of $DISPLAY as a PNG (replaced
// whole, never seen half-written).

#include <cstdio>

#include "tervox/testing/desktop_harness.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tervox-screenshot OUT.png\n");
    return 2;
  }
  if (!tervox::testing::save_screenshot(argv[1])) {
    std::fprintf(stderr, "tervox-screenshot: cannot capture the display\n");
    return 1;
  }
  return 0;
}
