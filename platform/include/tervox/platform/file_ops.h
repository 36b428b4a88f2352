#pragma once
// Whole-file operations beyond the crash-safe replacement of atomic_file.h:
// in-place writes, copies and second names, and the checks of a program
// file. Every file made here is opened O_CLOEXEC and never through a link in
// its last component.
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

// Writes `bytes` as the whole content of `path`, in place: an existing file
// is truncated and written over (a link there is refused), a missing one is
// made with `mode`. Nothing is flushed; a crash meanwhile can leave a part.
[[nodiscard]] std::expected<void, IoError> overwrite_file(const std::filesystem::path& path, std::string_view bytes,
                                                          unsigned mode = 0644);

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

// Whether `path` names an existing regular file (links followed) that has at
// least one execute bit.
bool is_executable_file(const std::filesystem::path& path);

// Sets the permission bits of the file `path` names.
[[nodiscard]] std::expected<void, IoError> set_permissions(const std::filesystem::path& path, unsigned mode);

// Copies the regular file `from` to `to`, made new with `mode` (a file of
// that name is replaced, a link there removed rather than followed), and
// flushes the copy. A failure can leave a part of the copy at `to`.
[[nodiscard]] std::expected<void, IoError> copy_file_flushed(const std::filesystem::path& from,
                                                             const std::filesystem::path& to, unsigned mode);

// Gives the file `from` the second name `to` (a hard link; an existing `to`
// fails with AlreadyExists), and flushes the folder of `to`. Where the file
// system has no hard links, `to` becomes a flushed copy with the permission
// bits of `from`.
[[nodiscard]] std::expected<void, IoError> link_or_copy(const std::filesystem::path& from,
                                                        const std::filesystem::path& to);

// Renames `from` over `to` in one step (an existing `to` is replaced); the
// folder is not flushed (sync_folder does that).
[[nodiscard]] std::expected<void, IoError> rename_replace(const std::filesystem::path& from,
                                                          const std::filesystem::path& to);

// Makes `path` as a new empty file and closes it; fails when the name exists.
[[nodiscard]] std::expected<void, IoError> create_exclusive(const std::filesystem::path& path);

// Removes the name `path` (a file or a link, never a folder).
[[nodiscard]] std::expected<void, IoError> remove_file(const std::filesystem::path& path);

}  // namespace tervox::platform
