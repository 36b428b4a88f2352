#pragma once
// File metadata read through links (a link describes its target).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "tervox/platform/io_error.h"

namespace tervox::platform {

struct FileTime {
  std::int64_t seconds = 0;  // since the Unix epoch; negative before it
  std::uint32_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

struct FileMetadata {
  std::uint64_t size = 0;
  FileTime modified;
  // Birth time, where the file system keeps one.
  std::optional<FileTime> created;
  // Permission bits (the lower 12 bits of st_mode).
  std::uint32_t permissions = 0;
  // Last status change (ctime): moves with every write, rename or change of
  // metadata, and no tool can set it back.
  FileTime changed;
  bool is_regular = false;
  // The volume, as (major << 32) | minor, and the file's number on it.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

[[nodiscard]] std::expected<FileMetadata, IoError> read_file_metadata(const std::filesystem::path& path);

}  // namespace tervox::platform
