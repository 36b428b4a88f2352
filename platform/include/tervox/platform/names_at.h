#pragma once
// Calls on one name below an open folder that need no open file of their
// own: whether something is there, the length of a file, a new folder, the
// removal of a name. `folder` is a descriptor held open by the caller (the
// `fd()` of a File opened with `folder = true`), or kWorkingFolder (file.h),
// which makes `name` a path. Errors are IoError with the system's text
// (os_error_text); EINTR is retried and never reported.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "tervox/platform/file.h"
#include "tervox/platform/io_error.h"

namespace tervox::platform {

// Whether anything is at `name`, a link itself counting (links not
// followed): false only when the system says there is no such entry
// (ENOENT); any other failure, such as a component that is no folder, is an
// error.
[[nodiscard]] std::expected<bool, IoError> entry_exists_at(int folder, const std::filesystem::path& name);

// Whether `name` is a link (links not followed); any failure to look counts
// as no link.
[[nodiscard]] bool is_link_at(int folder, const std::filesystem::path& name);

// The length of what `name` leads to, links followed. Read from the entry's
// metadata, so a FIFO or a device there is never opened.
[[nodiscard]] std::expected<std::uint64_t, IoError> file_length_at(int folder, const std::filesystem::path& name);

// Makes the folder `name` with `mode` less the umask; an existing entry of
// that name fails with kind AlreadyExists.
[[nodiscard]] std::expected<void, IoError> make_folder_at(int folder, const std::filesystem::path& name,
                                                          unsigned mode);

// Removes the name `name` (a file or a link itself, never a folder); nothing
// there fails with kind NotFound.
[[nodiscard]] std::expected<void, IoError> remove_file_at(int folder, const std::filesystem::path& name);

}  // namespace tervox::platform
