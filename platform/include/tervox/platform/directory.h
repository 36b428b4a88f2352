#pragma once
// Listing one directory and reading the metadata of its entries without
// following links, relative to the open directory (no path resolution from
// the root for every entry). A `Directory` owns one descriptor, opened
// O_CLOEXEC and O_NOFOLLOW, so a link put in place of a directory is refused.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tervox/platform/file_metadata.h"
#include "tervox/platform/io_error.h"

namespace tervox::platform {

enum class EntryType { Regular, Directory, Symlink, Other, Unknown };

struct DirectoryItem {
  std::string name;  // raw bytes as the file system spells them; never "." or ".."
  // From the listing; Unknown when the file system does not tell.
  EntryType type = EntryType::Unknown;
};

struct EntryStat {
  EntryType type = EntryType::Other;  // never Unknown
  // Of the entry itself (a link's own size and times).
  FileMetadata metadata;
};

class Directory {
 public:
  // The directory at `path` itself (a link there is refused with ELOOP or ENOTDIR).
  [[nodiscard]] static std::expected<Directory, IoError> open(const std::filesystem::path& path);
  // The child directory `name` of this one.
  [[nodiscard]] std::expected<Directory, IoError> open_child(std::string_view name) const;

  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  ~Directory();

  // The next item of the listing, or none at its end.
  [[nodiscard]] std::expected<std::optional<DirectoryItem>, IoError> next();
  // Metadata of the child `name` itself, links not followed.
  [[nodiscard]] std::expected<EntryStat, IoError> stat_child(std::string_view name) const;

 private:
  explicit Directory(void* dir) : dir_(dir) {}
  void* dir_ = nullptr;  // DIR*
};

// Whether `path` names a directory (links followed) that this process may
// both list and enter. A path with a NUL byte names nothing.
[[nodiscard]] bool is_readable_directory(std::string_view path);

// Metadata of `path` itself, links not followed.
[[nodiscard]] std::expected<EntryStat, IoError> stat_no_follow(const std::filesystem::path& path);

}  // namespace tervox::platform
