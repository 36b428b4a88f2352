#pragma once
// Descriptor helpers shared by the local file operations and the journal.

#include <expected>
#include <filesystem>

#include "tervox/two_way/errors.h"

namespace tervox::two_way::internal {

TwoWayError errno_error(int err);
[[nodiscard]] std::expected<void, TwoWayError> sync_fd(int fd);
[[nodiscard]] std::expected<void, TwoWayError> write_all(int fd, const char* data, std::size_t size);
// Copies everything from `in` (from its offset) to `out`, then flushes `out`.
[[nodiscard]] std::expected<void, TwoWayError> copy_and_sync(int in, int out);
// Creates `path` exclusively (never through a link), 0666 less the umask.
[[nodiscard]] std::expected<int, TwoWayError> create_new_file(const std::filesystem::path& path);

}  // namespace tervox::two_way::internal
