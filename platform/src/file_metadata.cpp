/*
 * Fetches a path's metadata with one statx call and converts the record through metadata_of. A
 * symbolic link at the end of the path is followed, because AT_SYMLINK_NOFOLLOW is not passed.
 */
#include "tervox/platform/file_metadata.h"

#include <cerrno>

#include "statx_metadata.h"

namespace tervox::platform {

std::expected<FileMetadata, IoError> read_file_metadata(const std::filesystem::path& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, kMetadataMask, &stx) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return metadata_of(stx);
}

}  // namespace tervox::platform
