#include "tervox/platform/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tervox::platform {
namespace {

std::expected<void, IoError> write_all(int fd, const std::byte* data, std::size_t size, const std::string& what) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, what));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

std::expected<void, IoError> sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, folder.string()));
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  // Some file systems refuse fsync on folders; the rename itself has happened.
  if (rc < 0 && err != EINVAL && err != EROFS) return std::unexpected(IoError::from_errno(err, folder.string()));
  return {};
}

std::expected<int, IoError> create_new_file(const std::filesystem::path& path, unsigned mode) {
  bool removed = false;
  for (;;) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EEXIST || removed) return std::unexpected(IoError::from_errno(errno, path.string()));
    if (::unlink(path.c_str()) < 0 && errno != ENOENT)
      return std::unexpected(IoError::from_errno(errno, path.string()));
    removed = true;
  }
}

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target, std::span<const std::byte> bytes,
                                               std::string_view temp_suffix) {
  std::filesystem::path temp = target;
  temp += ".";
  temp += std::string(temp_suffix);
  auto created = create_new_file(temp);
  if (!created) return std::unexpected(std::move(created).error());
  const int fd = *created;
  auto written = write_all(fd, bytes.data(), bytes.size(), temp.string());
  if (written) {
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) written = std::unexpected(IoError::from_errno(errno, temp.string()));
  }
  if (::close(fd) < 0 && written) written = std::unexpected(IoError::from_errno(errno, temp.string()));
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::rename(temp.c_str(), target.c_str()) < 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(IoError::from_errno(err, target.string()));
  }
  return sync_folder(parent_or_dot(target));
}

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target, std::string_view text,
                                               std::string_view temp_suffix) {
  return write_file_atomic(target, std::as_bytes(std::span(text.data(), text.size())), temp_suffix);
}

std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) < 0) {
    return std::unexpected(IoError::from_errno(errno, to.string()));
  }
  return sync_folder(parent_or_dot(to));
}

std::expected<void, IoError> rename_replace_durable(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) < 0) return std::unexpected(IoError::from_errno(errno, to.string()));
  return sync_folder(parent_or_dot(to));
}

}  // namespace tervox::platform
