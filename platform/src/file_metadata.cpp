#include "tervox/platform/file_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace tervox::platform {

std::expected<FileMetadata, IoError> read_file_metadata(const std::filesystem::path& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
    return std::unexpected(IoError::from_errno(errno, path.string()));
  }
  FileMetadata m;
  m.size = stx.stx_size;
  m.modified = {stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec};
  if ((stx.stx_mask & STATX_BTIME) != 0) m.created = FileTime{stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec};
  m.permissions = stx.stx_mode & 07777;
  m.changed = {stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec};
  m.is_regular = S_ISREG(stx.stx_mode);
  return m;
}

}  // namespace tervox::platform
