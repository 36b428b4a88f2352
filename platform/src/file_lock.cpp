/*
 * Holds an exclusive flock on a file for as long as the FileLock lives. The lock belongs to the
 * open descriptor, so closing it, by destruction or move assignment, releases the lock; the file
 * itself stays.
 */
#include "tervox/platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

namespace tervox::platform {

namespace {

constexpr std::string_view kLockIsLinkText = "The lock file is a link; a lock is never taken through a link";

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FileLock, IoError> FileLock::try_acquire(const std::filesystem::path& path) {
  // A link planted at the lock's name is never followed: it would have the
  // file created (or locked) wherever the link points.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ELOOP) return std::unexpected(IoError(IoErrorKind::Other, std::string(kLockIsLinkText)));
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  int rc;
  do {
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // Kept because close may change errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  return FileLock(fd);
}

}  // namespace tervox::platform
