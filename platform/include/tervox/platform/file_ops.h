#pragma once
// Whole-file operations beyond the crash-safe replacement of atomic_file.h:
// whole reads, copies between open files and the removal of a name.
//
// Threading: every function may be called from any thread; two threads
// working on the same names get what the file system makes of it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tervox/platform/file.h"
#include "tervox/platform/io_error.h"
#include "tervox/platform/regular_file.h"

namespace tervox::platform {

// The whole content of the regular file `path` (opened as open_regular_file
// opens it).
[[nodiscard]] std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path);
// The same for `name` relative to the open folder `folder` (as
// open_regular_file_at opens it); errors name the file as `shown`.
[[nodiscard]] std::expected<std::string, IoError> read_whole_file_at(int folder, const std::filesystem::path& name,
                                                                     const std::filesystem::path& shown);

// Up to `count` bytes from the offset of `file` (its start when it was just
// opened), fewer only when the file ends before.
[[nodiscard]] std::expected<std::string, IoError> read_start(File& file, std::size_t count);

// Copies the whole of `from`, read by position from its start (its offset
// stays), onto the offset of `to`, then flushes `to` (fsync).
[[nodiscard]] std::expected<void, IoError> copy_contents_flushed(const File& from, File& to);

// Removes the name `path` (a file or a link, never a folder).
[[nodiscard]] std::expected<void, IoError> remove_file(const std::filesystem::path& path);

}  // namespace tervox::platform
