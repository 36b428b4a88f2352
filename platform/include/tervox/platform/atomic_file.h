#pragma once
// Crash-safe file replacement: the one primitive every file that replaces
// earlier content goes through.
//
// write_file_atomic(target, bytes) writes to a temporary sibling
// "<target>.<suffix>", fsyncs it, renames it over `target` and fsyncs the
// folder. After a crash the target holds either the old or the new content,
// never a mix. Not guaranteed: that the old content survives when the file
// system itself loses a completed rename; concurrent writers of one target
// (the last rename wins, and they share the temporary name).

#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "tervox/platform/io_error.h"

namespace tervox::platform {

inline constexpr std::string_view kDefaultTempSuffix = "tervox.tmp";

[[nodiscard]] std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                                             std::span<const std::byte> bytes,
                                                             std::string_view temp_suffix = kDefaultTempSuffix);
[[nodiscard]] std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target, std::string_view text,
                                                             std::string_view temp_suffix = kDefaultTempSuffix);

// Creates `path` for writing (O_WRONLY | O_CLOEXEC) as a new file of its own:
// exclusively and never through a link, so that nothing planted at the name
// (a link to another file, someone else's file) receives what is written. A
// leftover of that name, such as the temporary file of an interrupted write,
// is removed first (a link itself, not what it points to); when the name is
// taken again meanwhile, the call fails with kind AlreadyExists. Answers the
// open descriptor, which the caller closes.
[[nodiscard]] std::expected<int, IoError> create_new_file(const std::filesystem::path& path, unsigned mode = 0644);

// Moves `from` to `to` only when `to` does not exist (renameat2 RENAME_NOREPLACE);
// an existing destination fails with kind AlreadyExists and nothing moves.
[[nodiscard]] std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from,
                                                             const std::filesystem::path& to);

// Renames `from` over `to` (replacing it) and fsyncs the destination folder.
[[nodiscard]] std::expected<void, IoError> rename_replace_durable(const std::filesystem::path& from,
                                                                  const std::filesystem::path& to);

// The same steps for names relative to the open folder `folder`, which is
// the folder flushed (AT_FDCWD: paths, whose folder is opened and flushed as
// above).
[[nodiscard]] std::expected<void, IoError> write_file_atomic_at(int folder, const std::filesystem::path& target,
                                                                std::string_view text,
                                                                std::string_view temp_suffix = kDefaultTempSuffix);
[[nodiscard]] std::expected<void, IoError> rename_no_replace_at(int folder, const std::filesystem::path& from,
                                                                const std::filesystem::path& to);
[[nodiscard]] std::expected<void, IoError> rename_replace_durable_at(int folder, const std::filesystem::path& from,
                                                                     const std::filesystem::path& to);

// fsync of a folder, so that a completed rename inside it survives a crash.
[[nodiscard]] std::expected<void, IoError> sync_folder(const std::filesystem::path& folder);

}  // namespace tervox::platform
