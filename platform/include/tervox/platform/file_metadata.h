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

// `t` as nanoseconds since the Unix epoch, the form the index records; none
// before the epoch or beyond the signed 64-bit range.
inline std::optional<std::int64_t> nanoseconds_since_epoch(const FileTime& t) {
  if (t.seconds < 0) return std::nullopt;
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(t.seconds, std::int64_t{1'000'000'000}, &ns)) return std::nullopt;
  if (__builtin_add_overflow(ns, static_cast<std::int64_t>(t.nanoseconds), &ns)) return std::nullopt;
  return ns;
}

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

// Whether `a` and `b` describe one file: the same number on the same volume.
inline bool is_same_file(const FileMetadata& a, const FileMetadata& b) {
  return a.device == b.device && a.inode == b.inode;
}

[[nodiscard]] std::expected<FileMetadata, IoError> read_file_metadata(const std::filesystem::path& path);

}  // namespace tervox::platform
