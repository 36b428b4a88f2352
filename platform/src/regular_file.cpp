#include "tervox/platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tervox::platform {

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<ReadOnlyFile, IoError> open_regular_file(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, path.string()));
  ReadOnlyFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno, path.string()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError(IoErrorKind::InvalidInput, path.string() + " is not a regular file"));
  // Reads of a regular file never block; the flag only kept the open itself
  // from waiting.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(IoError::from_errno(errno, path.string()));
  }
  return file;
}

}  // namespace tervox::platform
