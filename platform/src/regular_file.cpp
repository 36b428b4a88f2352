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
  return open_regular_file_at(AT_FDCWD, path, path);
}

std::expected<ReadOnlyFile, IoError> open_regular_file_at(int folder, const std::filesystem::path& name,
                                                          const std::filesystem::path& shown) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd = -1;
  do {
    // With AT_FDCWD the path call itself, as the path form has always made it.
    fd = folder == AT_FDCWD ? ::open(name.c_str(), kFlags) : ::openat(folder, name.c_str(), kFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  ReadOnlyFile file(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(IoError(IoErrorKind::InvalidInput, shown.string() + " is not a regular file"));
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  // Reads of a regular file never block; the flag only kept the open itself
  // from waiting. O_NONBLOCK is the only status flag the open set, so
  // setting none clears it without reading the flags first.
  if (::fcntl(fd, F_SETFL, 0) != 0) return std::unexpected(IoError::from_errno(errno));
  return file;
}

}  // namespace tervox::platform
