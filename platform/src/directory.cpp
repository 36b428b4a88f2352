/*
 * Lists, inspects and changes folders through open descriptors, so that work on a child stays in
 * the folder that was opened even if its path is later renamed or swapped. Directory owns a DIR
 * stream for reading entries; Folder owns a File and offers lookups, opens, renames and removals
 * by name below it. Most failures carry errno as an IoError, while opening through a Folder gives
 * a FolderError that tells a link apart from other causes. make_private_folders walks a path in
 * the same descriptor-relative way.
 */
#include "tervox/platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "file_calls.h"
#include "statx_metadata.h"
#include "tervox/platform/atomic_file.h"
#include "tervox/platform/names_at.h"
#include "tervox/platform/regular_file.h"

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
    // Some file systems do not report a type in the entry; the caller then has to ask stat_child.
    case DT_UNKNOWN:
      return EntryType::Unknown;
    default:
      return EntryType::Other;
  }
}

EntryStat stat_of(const struct statx& stx) { return EntryStat{type_of_mode(stx.stx_mode), metadata_of(stx)}; }

// Must directly follow the failed call, before anything else can change errno.
std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

// Metadata of `name` below `folder` (AT_FDCWD: a path), links not followed.
std::expected<EntryStat, IoError> stat_at(int folder, const char* name) {
  struct statx stx {};
  if (::statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kMetadataMask, &stx) != 0) return last_error();
  return stat_of(stx);
}

// Takes over `fd`: on success the stream owns it and closedir closes it, on failure it is closed
// here, so callers never close it themselves.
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

// A failed stat counts as no link, which leaves the caller with its original error.
bool is_link_at(int folder, const char* name) {
  const auto found = stat_at(folder, name);
  return found && found->type == EntryType::Symlink;
}

}  // namespace

// The folder `name` below `parent` (AT_FDCWD: a path) for `Folder`: with
// `child`, a link the system reports as no folder is refused as a link too.
std::expected<Folder, FolderError> Folder::open_folder_at(int parent, const char* name, bool child) {
  OpenOptions options;
  options.follow_link = false;
  options.folder = true;
  auto folder = open_file_at(parent, name, options);
  if (folder) return Folder(std::move(*folder));
  IoError e = std::move(folder).error();
  // Read before `e` is moved into the result. Linux can answer ENOTDIR instead of ELOOP for a link
  // opened with both O_DIRECTORY and O_NOFOLLOW, hence the second look at the name. That look
  // comes after the failed open and only chooses the reported cause; nothing is opened because of
  // it.
  const int err = e.os_code();
  const bool link = err == ELOOP || (child && err == ENOTDIR && is_link_at(parent, name));
  return std::unexpected(FolderError{link ? FolderError::Cause::Link : FolderError::Cause::System, std::move(e)});
}

std::expected<Directory, IoError> Directory::open(const std::filesystem::path& path) {
  const int fd = open_dir_at(AT_FDCWD, path.c_str());
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  auto dir = fd_to_dir(fd);
  if (!dir) return std::unexpected(std::move(dir).error());
  return Directory(*dir);
}

std::expected<Directory, IoError> Directory::open_child(std::string_view name) const {
  const std::string child(name);
  // dirfd only lends the stream's descriptor; the new Directory gets one of its own.
  const int fd = open_dir_at(::dirfd(static_cast<DIR*>(dir_)), child.c_str());
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  auto dir = fd_to_dir(fd);
  if (!dir) return std::unexpected(std::move(dir).error());
  return Directory(*dir);
}

bool is_readable_directory(std::string_view path) {
  // An embedded NUL would cut the path short at c_str(), and a different folder would be checked.
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  const std::string text(path);
  struct stat st {};
  // Unlike the opens here, stat follows links, so a link to a folder counts as a folder.
  if (::stat(text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Reading lists the names and search permission reaches the entries, so both are required.
  // AT_EACCESS checks the effective user, the one that later opens are judged by.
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
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* ent = ::readdir(static_cast<DIR*>(dir_));
    if (ent == nullptr) {
      if (errno != 0) return std::unexpected(IoError::from_errno(errno));
      return std::optional<DirectoryItem>();
    }
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    // The name is copied because the next readdir may overwrite the entry.
    return std::optional<DirectoryItem>(DirectoryItem{std::string(name), type_of_dirent(ent->d_type)});
  }
}

std::expected<EntryStat, IoError> Directory::stat_child(std::string_view name) const {
  const std::string child(name);
  return stat_at(::dirfd(static_cast<DIR*>(dir_)), child.c_str());
}

std::expected<EntryStat, IoError> stat_no_follow(const std::filesystem::path& path) {
  return stat_at(AT_FDCWD, path.c_str());
}

std::expected<std::optional<EntryStat>, IoError> stat_no_follow_if_present(const char* path) {
  auto found = stat_at(AT_FDCWD, path);
  if (found) return std::optional<EntryStat>(*found);
  const int err = found.error().os_code();
  // ENOTDIR means that an earlier component is not a folder, so the path cannot exist either; both
  // count as absent, not as a failure.
  if (err == ENOENT || err == ENOTDIR) return std::optional<EntryStat>();
  return std::unexpected(std::move(found).error());
}

std::expected<Folder, FolderError> Folder::open(const std::filesystem::path& path) {
  return open_folder_at(AT_FDCWD, path.c_str(), /*child=*/false);
}

// Follows a link in the last component, so a failure here is never reported as Cause::Link.
std::expected<Folder, FolderError> Folder::open_followed(const std::filesystem::path& path) {
  auto folder = open_file(path, OpenOptions{.folder = true});
  if (!folder) return std::unexpected(FolderError{FolderError::Cause::System, std::move(folder).error()});
  return Folder(std::move(*folder));
}

std::expected<Folder, FolderError> Folder::open_child(std::string_view name) const {
  const std::string child(name);
  return open_folder_at(folder_.fd(), child.c_str(), /*child=*/true);
}

// The umask still takes bits from `mode`, and an existing name fails with EEXIST.
std::expected<void, IoError> Folder::make_child(std::string_view name, unsigned mode) const {
  const std::string child(name);
  if (::mkdirat(folder_.fd(), child.c_str(), static_cast<mode_t>(mode)) != 0) return last_error();
  return {};
}

std::expected<std::optional<EntryStat>, IoError> Folder::stat_child(std::string_view name) const {
  const std::string child(name);
  auto found = stat_at(folder_.fd(), child.c_str());
  if (found) return std::optional<EntryStat>(*found);
  if (found.error().kind() == IoErrorKind::NotFound) return std::optional<EntryStat>();
  return std::unexpected(std::move(found).error());
}

std::expected<File, FolderError> Folder::open_regular(std::string_view name, const std::filesystem::path& shown) const {
  auto file = open_regular_file_at(folder_.fd(), std::string(name), shown);
  if (file) return std::move(*file);
  IoError e = std::move(file).error();
  // The open's only failure that is not the system's is its refusal of what
  // is no regular file.
  const FolderError::Cause cause = e.os_code() == ELOOP ? FolderError::Cause::Link
                                   : e.os_code() == 0   ? FolderError::Cause::NotRegular
                                                        : FolderError::Cause::System;
  return std::unexpected(FolderError{cause, std::move(e)});
}

// Fails if the name exists in any form, a dangling link included, so the returned File is always
// one made by this call.
std::expected<File, IoError> Folder::create_exclusive(std::string_view name, unsigned mode) const {
  OpenOptions options;
  options.access = OpenOptions::Access::ReadWrite;
  options.create = OpenOptions::Create::Exclusive;
  options.follow_link = false;
  options.mode = mode;
  return open_file_at(folder_.fd(), std::string(name), options);
}

// Answers true when moved and false when `from` lies on another file system, where a rename cannot
// work and the caller has to copy instead. With `replace` false an existing name is an error. The
// folder is not synced here.
std::expected<bool, IoError> Folder::move_in(const std::filesystem::path& from, std::string_view name,
                                             bool replace) const {
  const std::string to(name);
  if (::renameat2(AT_FDCWD, from.c_str(), folder_.fd(), to.c_str(), replace ? 0u : RENAME_NOREPLACE) == 0) return true;
  if (errno == EXDEV) return false;
  return last_error();
}

// Changes the name only; sync() is what makes it durable, unlike the rename functions of
// atomic_file.h, which sync the folder themselves.
std::expected<void, IoError> Folder::rename(std::string_view from, std::string_view to, bool replace) const {
  const std::string old_name(from);
  const std::string new_name(to);
  if (::renameat2(folder_.fd(), old_name.c_str(), folder_.fd(), new_name.c_str(), replace ? 0u : RENAME_NOREPLACE) !=
      0) {
    return last_error();
  }
  return {};
}

std::expected<void, IoError> Folder::write_atomic(std::string_view name, std::string_view text,
                                                  std::string_view temp_suffix) const {
  return write_file_atomic_at(folder_.fd(), std::string(name), text, temp_suffix);
}

// Gives the file a second name. An existing `to` is never replaced, and if `from` is a symbolic
// link, the link itself gets the new name.
std::expected<void, IoError> Folder::link(std::string_view from, std::string_view to) const {
  const std::string old_name(from);
  const std::string new_name(to);
  return internal::unless_failed(
      internal::retrying([&] { return ::linkat(folder_.fd(), old_name.c_str(), folder_.fd(), new_name.c_str(), 0); }));
}

std::expected<void, IoError> Folder::remove_child(std::string_view name) const {
  const std::string child(name);
  // Without AT_REMOVEDIR this removes files and links, but not folders.
  if (::unlinkat(folder_.fd(), child.c_str(), 0) != 0) return last_error();
  return {};
}

// A plain fsync: a file system that refuses it on folders gives an error here, which
// File::sync_folder would tolerate.
std::expected<void, IoError> Folder::sync() const { return folder_.sync(); }

std::expected<FileMetadata, IoError> Folder::metadata() const { return folder_.metadata(); }

std::expected<void, IoError> make_private_folders(const std::filesystem::path& path) {
  // Each component is made and opened relative to the one before, so the
  // mode is set on the very folder that was made.
  File parent;
  // For a relative path `parent` stays closed, and the first component is taken from the working
  // folder.
  if (path.is_absolute()) {
    auto root = open_file(path.root_path(), OpenOptions{.folder = true});
    if (!root) return std::unexpected(std::move(root).error());
    parent = std::move(*root);
  }
  for (const auto& component : path.relative_path()) {
    if (component.empty() || component == ".") continue;
    const int at = parent.is_open() ? parent.fd() : kWorkingFolder;
    auto made = make_folder_at(at, component, 0700);
    // An existing component is accepted and keeps its mode. For "/a/b/c" with only "/a" present,
    // "b" and "c" are made with 0700 and "a" is left as it was.
    if (!made && made.error().kind() != IoErrorKind::AlreadyExists) return std::unexpected(std::move(made).error());
    // A folder just made must not be a link, so a link found there means it was swapped and the
    // open fails. A component that already existed may be a link and is followed.
    auto child = open_file_at(at, component, OpenOptions{.follow_link = !made.has_value(), .folder = true});
    if (!child) return std::unexpected(std::move(child).error());
    // The umask took its bits from the mode at the making.
    if (made) {
      if (auto set = child->set_mode(0700); !set) return set;
    }
    // Closes the previous folder, which is no longer needed now that its child is open.
    parent = std::move(*child);
  }
  return {};
}

}  // namespace tervox::platform
