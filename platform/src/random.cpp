/*
 * Draws random bytes from the kernel with getrandom and builds whole numbers and ranged numbers on
 * them. Failure ends the process, so callers have no error to handle.
 */
#include "tervox/platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tervox::platform {

void fill_random(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // May return fewer bytes than asked, so the loop continues behind those already filled.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("getrandom failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

void fill_random(std::span<unsigned char> out) { fill_random(std::as_writable_bytes(out)); }

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  fill_random(std::as_writable_bytes(std::span(&v, 1)));
  return v;
}

// Both ends are included, and low must not exceed high.
std::uint64_t random_in_range(std::uint64_t low, std::uint64_t high) {
  const std::uint64_t span = high - low;
  // For the full range span + 1 would wrap to 0, and the modulo below would divide by zero.
  if (span == std::numeric_limits<std::uint64_t>::max()) return random_u64();
  const std::uint64_t n = span + 1;
  // Rejection sampling keeps the draw unbiased.
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
  // For 1 to 6, n is 6 and limit is 2^64 - 4, a multiple of 6: the top four values are drawn
  // again.
  for (;;) {
    std::uint64_t v = random_u64();
    if (v < limit) return low + v % n;
  }
}

}  // namespace tervox::platform
