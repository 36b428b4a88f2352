#pragma once
// The one translation of a statx record into FileMetadata, shared by the
// readers by path and relative to an open directory.

#include <fcntl.h>
#include <sys/stat.h>

#include "tervox/platform/file_metadata.h"

namespace tervox::platform {

inline constexpr unsigned kMetadataMask = STATX_BASIC_STATS | STATX_BTIME;

inline FileMetadata metadata_of(const struct statx& stx) {
  FileMetadata m;
  m.size = stx.stx_size;
  m.modified = {stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec};
  if ((stx.stx_mask & STATX_BTIME) != 0) m.created = FileTime{stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec};
  m.permissions = stx.stx_mode & 07777;
  m.changed = {stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec};
  m.is_regular = S_ISREG(stx.stx_mode);
  m.device = (static_cast<std::uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
  m.inode = stx.stx_ino;
  return m;
}

}  // namespace tervox::platform
