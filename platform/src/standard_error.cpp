/*
 * Writes text straight to descriptor 2, resuming after signals and short writes; any other failure
 * silently drops the rest.
 */
#include "tervox/platform/standard_error.h"

#include <unistd.h>

#include <cerrno>

namespace tervox::platform {

void write_standard_error(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace tervox::platform
