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
//
// The temporary file is made as create_new_file (file.h) makes a new file.

#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "tervox/platform/file.h"
#include "tervox/platform/io_error.h"

namespace tervox::platform {

inline constexpr std::string_view kDefaultTempSuffix = "tervox.tmp";

[[nodiscard]] std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                                             std::span<const std::byte> bytes,
                                                             std::string_view temp_suffix = kDefaultTempSuffix);
[[nodiscard]] std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target, std::string_view text,
                                                             std::string_view temp_suffix = kDefaultTempSuffix);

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
