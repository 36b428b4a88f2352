#pragma once
// File helpers shared by the local file operations, the journal and the
// uploads.

#include <expected>
#include <filesystem>
#include <type_traits>
#include <utility>

#include "tervox/platform/file.h"
#include "tervox/two_way/errors.h"

namespace tervox::two_way::internal {

TwoWayError errno_error(int err);
// A platform call's answer with its failure as this module's error.
template <class T>
std::expected<T, TwoWayError> io_result(std::expected<T, IoError> result) {
  if (!result) return std::unexpected(TwoWayError::from_io(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}
// Copies everything from `in` (from its offset) to `out`, then flushes `out`.
[[nodiscard]] std::expected<void, TwoWayError> copy_and_sync(platform::File& in, platform::File& out);
// Creates `path` exclusively (never through a link), 0666 less the umask.
[[nodiscard]] std::expected<platform::File, TwoWayError> create_new_file(const std::filesystem::path& path);
// Opens `path` for reading (links followed).
[[nodiscard]] std::expected<platform::File, TwoWayError> open_for_reading(const std::filesystem::path& path);

}  // namespace tervox::two_way::internal
