#include "tervox/two_way/local_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "file_io.h"
#include "tervox/foundation/expected.h"
#include "tervox/foundation/ids.h"
#include "tervox/two_way/journal.h"

namespace tervox::two_way {
namespace {

namespace fs = std::filesystem;
using internal::errno_error;

// Large enough to keep system calls few, small enough for one per call.
constexpr std::size_t kCopyBlock = 131072;
// 100-ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kTicksTo1970 = 116444736000000000ULL;

TwoWayError invalid_path() { return TwoWayError::refused(std::string(kInvalidSyncPathText)); }
TwoWayError link_inside() { return TwoWayError::refused(std::string(kLinkInsideRootText)); }

bool is_reserved_name(std::string_view component) {
  std::string stem(component.substr(0, component.find('.')));
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

bool component_allowed(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  if (c.back() == ' ' || c.back() == '.') return false;
  for (unsigned char ch : c) {
    if (ch < 0x20) return false;
    if (std::string_view(":*?\"<>|").find(static_cast<char>(ch)) != std::string_view::npos) return false;
  }
  return !is_reserved_name(c);
}

// The '/'-separated components of a path that passes the text rules.
std::expected<std::vector<std::string_view>, TwoWayError> split_checked(std::string_view relative) {
  if (relative.empty() || relative.find('\\') != std::string_view::npos) return std::unexpected(invalid_path());
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view part = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!component_allowed(part)) return std::unexpected(invalid_path());
    parts.push_back(part);
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

std::expected<fs::path, TwoWayError> canonical_root(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(errno_error(ec.value()));
  return canonical;
}

int open_dir_at(int at, const char* name) {
  int fd;
  do {
    fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool is_link_at(int at, const std::string& name) {
  struct stat st {};
  return ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

namespace internal {

TwoWayError errno_error(int err) { return TwoWayError::from_io(IoError::from_errno(err)); }

std::expected<void, TwoWayError> sync_fd(int fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno_error(errno));
  return {};
}

std::expected<void, TwoWayError> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error(errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, TwoWayError> copy_and_sync(int in, int out) {
  std::vector<char> buffer(kCopyBlock);
  while (true) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error(errno));
    if (n == 0) break;
    TERVOX_TRY(write_all(out, buffer.data(), static_cast<std::size_t>(n)));
  }
  return sync_fd(out);
}

std::expected<int, TwoWayError> create_new_file(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_error(errno));
  return fd;
}

}  // namespace internal

using internal::sync_fd;
using internal::write_all;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  // A descriptor still open here was only read, or its write already failed.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, TwoWayError> UniqueFd::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) < 0 && errno != EINTR) return std::unexpected(errno_error(errno));
  return {};
}

std::string not_a_regular_file_text(std::string_view shown) {
  return "«" + std::string(shown) + "» не обычный файл (папка или особый файл) и оставлен как есть";
}

std::expected<fs::path, TwoWayError> validate_sync_path(const fs::path& root, std::string_view relative) {
  return SyncPathChecker(root).check(relative);
}

std::expected<std::string_view, TwoWayError> SyncPathChecker::base() {
  if (!base_) {
    std::string canonical = TERVOX_TRY(canonical_root(root_)).native();
    if (!canonical.ends_with('/')) canonical.push_back('/');
    base_ = std::move(canonical);
  }
  return *base_;
}

std::expected<std::string, TwoWayError> SyncPathChecker::walked(std::string_view relative) {
  const std::string_view root = TERVOX_TRY(base());
  std::string path;
  path.reserve(root.size() + relative.size());
  path += root;
  path += relative;
  return path;
}

std::expected<fs::path, TwoWayError> SyncPathChecker::check(std::string_view relative) {
  const auto parts = TERVOX_TRY(split_checked(relative));
  // What is in the way matters only to a writer, which finds it itself.
  TERVOX_TRY(look_on_disk(relative, parts));
  std::string path(TERVOX_TRY(base()));
  path += relative;
  return fs::path(std::move(path));
}

std::expected<PathLook, TwoWayError> SyncPathChecker::look_at_text(std::string_view relative) {
  const auto parts = split_checked(relative);
  if (!parts) return PathLook{PathObstacle::InvalidName, {}};
  for (const std::string_view part : *parts) {
    if (part.size() > NAME_MAX) return PathLook{PathObstacle::TooLong, {}};
  }
  if (TERVOX_TRY(base()).size() + relative.size() >= PATH_MAX) return PathLook{PathObstacle::TooLong, {}};
  return PathLook{};
}

std::expected<PathLook, TwoWayError> SyncPathChecker::look(std::string_view relative) {
  if (const PathLook text = TERVOX_TRY(look_at_text(relative)); text.obstacle != PathObstacle::None) return text;
  return look_on_disk(relative, TERVOX_TRY(split_checked(relative)));
}

std::expected<PathLook, TwoWayError> SyncPathChecker::look_on_disk(std::string_view relative,
                                                                   const std::vector<std::string_view>& parts) {
  // The components passed the text rules, so the full path is the root, a
  // separator and the relative text; each prefix of it is looked at once.
  std::string path(TERVOX_TRY(base()));
  const std::size_t start = path.size();
  path += relative;
  std::size_t end = start;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    end += parts[i].size();
    const bool folder = i + 1 < parts.size();
    const std::string_view prefix = std::string_view(path).substr(start, end - start);
    if (!(folder && folders_.contains(prefix))) {
      const char saved = path[end];
      path[end] = '\0';
      struct stat st {};
      const int rc = ::lstat(path.c_str(), &st);
      const int err = errno;
      path[end] = saved;
      if (rc != 0) {
        if (err != ENOENT && err != ENOTDIR) return std::unexpected(errno_error(err));
        return PathLook{};  // nothing exists below a missing component
      }
      if (S_ISLNK(st.st_mode)) return std::unexpected(link_inside());
      if (folder && !S_ISDIR(st.st_mode)) return PathLook{PathObstacle::FileInTheWay, std::string(prefix)};
      if (folder) {
        folders_.emplace(prefix);
      } else if (S_ISDIR(st.st_mode)) {
        return PathLook{PathObstacle::FolderInTheWay, {}};
      } else if (!S_ISREG(st.st_mode)) {
        return PathLook{PathObstacle::SpecialFile, {}};
      }
    }
    ++end;  // the separator
  }
  return PathLook{};
}

std::expected<BeneathPath, TwoWayError> BeneathPath::open(const fs::path& root, std::string_view relative,
                                                          bool create_parents) {
  fs::path absolute = TERVOX_TRY(validate_sync_path(root, relative));
  const auto parts = TERVOX_TRY(split_checked(relative));
  const fs::path base = TERVOX_TRY(canonical_root(root));
  UniqueFd dir(open_dir_at(AT_FDCWD, base.c_str()));
  if (!dir) return std::unexpected(errno == ELOOP ? link_inside() : errno_error(errno));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    int fd = open_dir_at(dir.get(), name.c_str());
    if (fd < 0 && errno == ENOENT && create_parents) {
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(errno_error(errno));
      }
      fd = open_dir_at(dir.get(), name.c_str());
    }
    if (fd < 0 && errno == ENOENT && !create_parents) {
      return BeneathPath(std::move(absolute), UniqueFd(), std::string(parts.back()));
    }
    if (fd < 0) {
      const int err = errno;
      if (err == ELOOP || (err == ENOTDIR && is_link_at(dir.get(), name))) return std::unexpected(link_inside());
      return std::unexpected(errno_error(err));
    }
    dir = UniqueFd(fd);
  }
  return BeneathPath(std::move(absolute), std::move(dir), std::string(parts.back()));
}

std::expected<void, TwoWayError> BeneathPath::missing() const { return std::unexpected(errno_error(ENOENT)); }

std::expected<std::optional<struct stat>, TwoWayError> BeneathPath::stat() const {
  if (!parent_) return std::optional<struct stat>();
  struct stat st {};
  if (::fstatat(parent_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return std::unexpected(errno_error(errno));
  }
  return std::optional<struct stat>(st);
}

std::expected<UniqueFd, TwoWayError> BeneathPath::open_read() const {
  if (!parent_) return std::unexpected(missing().error());
  int fd;
  do {
    // Without O_NONBLOCK a FIFO would hold the open until a writer came.
    fd = ::openat(parent_.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno == ELOOP ? link_inside() : errno_error(errno));
  UniqueFd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(TwoWayError::refused(not_a_regular_file_text(absolute_.string())));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno_error(errno));
  return held;
}

std::expected<UniqueFd, TwoWayError> BeneathPath::create_exclusive() const {
  if (!parent_) return std::unexpected(missing().error());
  int fd;
  do {
    fd = ::openat(parent_.get(), name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_error(errno));
  return UniqueFd(fd);
}

namespace {

// Flushes the folder that holds `path`.
std::expected<void, TwoWayError> sync_parent_of(const fs::path& path) {
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  UniqueFd dir(open_dir_at(AT_FDCWD, folder.c_str()));
  if (!dir) return std::unexpected(errno_error(errno));
  return sync_fd(dir.get());
}

// Removes the file a failed copy was writing; the copy's own failure is the
// one reported, so a failed removal only leaves a file nobody names.
void drop_partial(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0) return;
}

}  // namespace

std::expected<void, TwoWayError> BeneathPath::move_from(const fs::path& from, bool replace) const {
  if (!parent_) return missing();
  const int r = ::renameat2(AT_FDCWD, from.c_str(), parent_.get(), name_.c_str(), replace ? 0u : RENAME_NOREPLACE);
  if (r != 0 && errno != EXDEV) return std::unexpected(errno_error(errno));
  if (r != 0) {
    // Another file system: a flushed copy in a fresh temporary of the target
    // folder is renamed over the name, then the source goes.
    int in_fd;
    do {
      in_fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (in_fd < 0 && errno == EINTR);
    if (in_fd < 0) return std::unexpected(errno_error(errno));
    UniqueFd in(in_fd);
    const std::string temp = "." + new_random_id() + ".moving";
    int out_fd;
    do {
      out_fd = ::openat(parent_.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (out_fd < 0 && errno == EINTR);
    if (out_fd < 0) return std::unexpected(errno_error(errno));
    UniqueFd out(out_fd);
    auto copied = internal::copy_and_sync(in.get(), out.get());
    if (copied) copied = out.close();
    if (copied &&
        ::renameat2(parent_.get(), temp.c_str(), parent_.get(), name_.c_str(), replace ? 0u : RENAME_NOREPLACE) != 0) {
      copied = std::unexpected(errno_error(errno));
    }
    if (!copied) {
      drop_partial(parent_.get(), temp);
      return copied;
    }
    TERVOX_TRY(sync_fd(parent_.get()));
    TERVOX_TRY(in.close());
    if (::unlink(from.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_error(errno));
    return sync_parent_of(from);
  }
  return sync_fd(parent_.get());
}

std::expected<void, TwoWayError> BeneathPath::remove() const {
  if (!parent_) return {};
  if (::unlinkat(parent_.get(), name_.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(errno_error(errno));
  }
  return {};
}

std::expected<std::string, TwoWayError> sha256_fd(int fd) {
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(TwoWayError(TwoWayErrorKind::Io, "SHA-256 is unavailable"));
  }
  std::vector<char> buffer(kCopyBlock);
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error(errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return hex_lower(std::span<const unsigned char>(digest, len));
}

std::expected<std::string, TwoWayError> file_identity(const fs::path& path) {
  // Read from the file's metadata (links followed, as an open would),
  // without opening it: no descriptor per file, and a special file cannot
  // block the caller.
  auto meta = platform::read_file_metadata(path);
  if (!meta) return std::unexpected(TwoWayError::from_io(meta.error()));
  return identity_of(*meta);
}

std::string identity_of(const platform::FileMetadata& meta) {
  std::uint64_t birth = 0;
  if (meta.created && meta.created->seconds >= 0) {
    birth = kTicksTo1970 + static_cast<std::uint64_t>(meta.created->seconds) * 10000000ULL +
            meta.created->nanoseconds / 100;
  }
  // "%llx-%llx%08llx-%llx%08llx" of device, inode and birth, without the
  // cost of a formatted print for every file of a folder.
  char text[96];
  char* end = text;
  const auto hex = [&](std::uint64_t value, int width) {
    char digits[16];
    const auto written = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    for (auto pad = written - digits; pad < width; ++pad) *end++ = '0';
    end = std::copy(digits, written, end);
  };
  hex(meta.device, 1);
  *end++ = '-';
  hex(meta.inode >> 32, 1);
  hex(meta.inode & 0xffffffffULL, 8);
  *end++ = '-';
  hex(birth >> 32, 1);
  hex(birth & 0xffffffffULL, 8);
  return std::string(text, end);
}

bool identity_has_birth_time(std::string_view identity) {
  const std::size_t dash = identity.rfind('-');
  const std::string_view birth = dash == std::string_view::npos ? identity : identity.substr(dash + 1);
  return birth.find_first_not_of('0') != std::string_view::npos;
}

std::expected<std::string, TwoWayError> keep_local_copy(const fs::path& root, std::string_view relative) {
  const BeneathPath source = TERVOX_TRY(BeneathPath::open(root, relative));
  UniqueFd in = TERVOX_TRY(source.open_read());
  const std::string hash = TERVOX_TRY(sha256_fd(in.get()));
  const std::string copy_name = std::string(relative) + " (локальная копия " + hash.substr(0, 16) + ")";
  const BeneathPath copy = TERVOX_TRY(BeneathPath::open(root, copy_name));

  if (TERVOX_TRY(copy.stat())) {
    UniqueFd existing = TERVOX_TRY(copy.open_read());
    if (TERVOX_TRY(sha256_fd(existing.get())) == hash) return copy_name;
    return std::unexpected(TwoWayError::refused(std::string(kCopyTargetTakenText)));
  }
  UniqueFd out = TERVOX_TRY(copy.create_exclusive());
  if (::lseek(in.get(), 0, SEEK_SET) < 0) return std::unexpected(errno_error(errno));
  TERVOX_TRY(internal::copy_and_sync(in.get(), out.get()));
  TERVOX_TRY(out.close());
  TERVOX_TRY(in.close());
  return copy_name;
}

std::expected<std::string, TwoWayError> move_to_local_copy(const fs::path& root, std::string_view relative,
                                                           std::string_view expected_hash) {
  std::string copy_name = TERVOX_TRY(keep_local_copy(root, relative));
  const BeneathPath file = TERVOX_TRY(BeneathPath::open(root, relative));
  UniqueFd in = TERVOX_TRY(file.open_read());
  if (TERVOX_TRY(sha256_fd(in.get())) != expected_hash) {
    return std::unexpected(TwoWayError::refused(std::string(kLocalChangedText)));
  }
  TERVOX_TRY(in.close());
  TERVOX_TRY(file.remove());
  return copy_name;
}

std::expected<void, TwoWayError> write_backup_note(const fs::path& backup, std::string_view job_id,
                                                   std::string_view original_path,
                                                   const std::optional<std::string>& expected_hash) {
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno_error(errno));
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return std::unexpected(TwoWayError(TwoWayErrorKind::Io, "system clock is before 1970"));
  nlohmann::json note = nlohmann::json::object();  // keys sorted
  note["backup"] = backup.string();
  note["created_unix"] = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  note["job_id"] = job_id;
  note["original_path"] = original_path;
  note["sha256"] = expected_hash ? nlohmann::json(*expected_hash) : nlohmann::json(nullptr);
  std::string text;
  try {
    text = note.dump(2);
  } catch (const nlohmann::json::exception& e) {  // a path that is not valid UTF-8
    return std::unexpected(TwoWayError(TwoWayErrorKind::Io, e.what()));
  }
  fs::path note_path = backup;
  note_path += ".json";
  UniqueFd out(TERVOX_TRY(internal::create_new_file(note_path)));
  TERVOX_TRY(write_all(out.get(), text.data(), text.size()));
  TERVOX_TRY(sync_fd(out.get()));
  return out.close();
}

}  // namespace tervox::two_way
