#include "tervox/platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "statx_metadata.h"

namespace tervox::platform {
namespace {

EntryType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::Regular;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

EntryType type_of_dirent(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return EntryType::Regular;
    case DT_DIR:
      return EntryType::Directory;
    case DT_LNK:
      return EntryType::Symlink;
    case DT_UNKNOWN:
      return EntryType::Unknown;
    default:
      return EntryType::Other;
  }
}

EntryStat stat_of(const struct statx& stx) { return EntryStat{type_of_mode(stx.stx_mode), metadata_of(stx)}; }

std::expected<void*, IoError> fd_to_dir(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  return dir;
}

int open_dir_at(int parent, const char* name) {
  int fd;
  do {
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::expected<Directory, IoError> Directory::open(const std::filesystem::path& path) {
  const int fd = open_dir_at(AT_FDCWD, path.c_str());
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  auto dir = fd_to_dir(fd);
  if (!dir) return std::unexpected(std::move(dir).error());
  return Directory(*dir);
}

std::expected<Directory, IoError> Directory::open_child(std::string_view name) const {
  const std::string child(name);
  const int fd = open_dir_at(::dirfd(static_cast<DIR*>(dir_)), child.c_str());
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  auto dir = fd_to_dir(fd);
  if (!dir) return std::unexpected(std::move(dir).error());
  return Directory(*dir);
}

bool is_readable_directory(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  const std::string text(path);
  struct stat st {};
  if (::stat(text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, text.c_str(), R_OK | X_OK, AT_EACCESS) == 0;
}

Directory::Directory(Directory&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
    dir_ = std::exchange(other.dir_, nullptr);
  }
  return *this;
}

Directory::~Directory() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

std::expected<std::optional<DirectoryItem>, IoError> Directory::next() {
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(static_cast<DIR*>(dir_));
    if (ent == nullptr) {
      if (errno != 0) return std::unexpected(IoError::from_errno(errno));
      return std::optional<DirectoryItem>();
    }
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    return std::optional<DirectoryItem>(DirectoryItem{std::string(name), type_of_dirent(ent->d_type)});
  }
}

std::expected<EntryStat, IoError> Directory::stat_child(std::string_view name) const {
  const std::string child(name);
  struct statx stx {};
  if (::statx(::dirfd(static_cast<DIR*>(dir_)), child.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
              kMetadataMask, &stx) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return stat_of(stx);
}

std::expected<EntryStat, IoError> stat_no_follow(const std::filesystem::path& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kMetadataMask, &stx) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return stat_of(stx);
}

}  // namespace tervox::platform
