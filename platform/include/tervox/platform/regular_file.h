#pragma once
// Opening a file that must be a regular file, for reading its bytes (hashing,
// staging, sending). A path that a scan saw as a file may have been swapped
// since for a link, a FIFO or a device: the open never follows a link in its
// last component and never blocks (a FIFO without a writer would wait for
// ever), and what it opened is refused unless fstat says it is a regular file.

#include <expected>
#include <filesystem>

#include "tervox/platform/file.h"
#include "tervox/platform/io_error.h"

namespace tervox::platform {

// A link in the last component fails with the system's error for it (ELOOP);
// anything else that is not a regular file is InvalidInput naming the path.
// The File's size() is the length at the open.
[[nodiscard]] std::expected<File, IoError> open_regular_file(const std::filesystem::path& path);

// The same for `name` relative to the open folder `folder` (kWorkingFolder: a
// path as for `open_regular_file`); errors name the file as `shown`.
[[nodiscard]] std::expected<File, IoError> open_regular_file_at(int folder, const std::filesystem::path& name,
                                                                const std::filesystem::path& shown);

}  // namespace tervox::platform
