/*
 * Checks ownership and mode bits through the open descriptor, so the answer concerns the object
 * already held, even if its path now names another.
 */
#include "tervox/platform/ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tervox::platform {

std::expected<bool, IoError> writable_only_by_user(const File& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  // For a file of the effective user, 0644 passes and 0664 does not.
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::expected<bool, IoError> writable_only_by_user(const Folder& folder) {
  return writable_only_by_user(folder.file());
}

}  // namespace tervox::platform
