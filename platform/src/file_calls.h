#pragma once
// Calls on descriptors shared by the files of this layer that work on a
// descriptor they do not own (a folder the caller holds open).

#include <cerrno>
#include <expected>

#include "tervox/platform/io_error.h"

namespace tervox::platform::internal {

// A call that answers 0 or -1 with errno, made again while a signal
// interrupts it. Answers 0 or the errno value of its failure.
template <class Call>
int retrying(Call call) {
  for (;;) {
    if (call() == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

inline std::expected<void, IoError> unless_failed(int err) {
  if (err != 0) return std::unexpected(IoError::from_errno(err));
  return {};
}

// fsync of the open folder `fd`, tolerating the file systems that refuse it.
[[nodiscard]] std::expected<void, IoError> sync_open_folder(int fd);

}  // namespace tervox::platform::internal
