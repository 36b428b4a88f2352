#pragma once
// Calls on descriptors shared by the files of this layer that work on a
// descriptor they do not own (a folder the caller holds open).

#include <expected>

#include "tervox/platform/io_error.h"

namespace tervox::platform::internal {

// fsync of the open folder `fd`, tolerating the file systems that refuse it.
[[nodiscard]] std::expected<void, IoError> sync_open_folder(int fd);

}  // namespace tervox::platform::internal
