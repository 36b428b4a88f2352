#include "tervox/platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_calls.h"
#include "statx_metadata.h"
#include "tervox/platform/regular_file.h"

namespace tervox::platform {

static_assert(kWorkingFolder == AT_FDCWD);

namespace {

std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

using internal::retrying;
using internal::unless_failed;

// With kWorkingFolder the path calls themselves, as the path forms have
// always made them (fault tests put their own versions of those in front).
int open_in(int folder, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = folder == AT_FDCWD ? ::open(name, flags, mode) : ::openat(folder, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int unlink_in(int folder, const char* name) {
  return folder == AT_FDCWD ? ::unlink(name) : ::unlinkat(folder, name, 0);
}

int flags_of(const OpenOptions& o) {
  int flags = O_CLOEXEC;
  switch (o.access) {
    case OpenOptions::Access::Read:
      flags |= O_RDONLY;
      break;
    case OpenOptions::Access::Write:
      flags |= O_WRONLY;
      break;
    case OpenOptions::Access::ReadWrite:
      flags |= O_RDWR;
      break;
  }
  switch (o.create) {
    case OpenOptions::Create::No:
      break;
    case OpenOptions::Create::IfMissing:
      flags |= O_CREAT;
      break;
    case OpenOptions::Create::Exclusive:
      flags |= O_CREAT | O_EXCL;
      break;
  }
  if (o.truncate) flags |= O_TRUNC;
  if (!o.follow_link) flags |= O_NOFOLLOW;
  if (o.folder) flags |= O_DIRECTORY;
  return flags;
}

// The loop of the reads and writes over short counts and EINTR: `call`
// makes one system call for the bytes after the first `done` and answers its
// ssize_t. Ends when all `size` bytes are done or a call does none (the end
// of a file that is read).
template <class Call>
std::expected<std::size_t, IoError> fill(std::size_t size, Call call) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = call(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// A write that took no byte would take none the next time either.
template <class Call>
std::expected<void, IoError> drain(std::size_t size, Call call) {
  auto done = fill(size, call);
  if (!done) return std::unexpected(std::move(done).error());
  if (*done < size) return std::unexpected(IoError(IoErrorKind::WriteZero, "failed to write whole buffer"));
  return {};
}

std::expected<std::size_t, IoError> read_once(int fd, void* out, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, out, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

std::expected<std::size_t, IoError> read_full_fd(int fd, char* out, std::size_t size) {
  return fill(size, [&](std::size_t done) { return ::read(fd, out + done, size - done); });
}

std::expected<std::size_t, IoError> read_at_fd(int fd, char* out, std::size_t size, std::uint64_t offset) {
  return fill(
      size, [&](std::size_t done) { return ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done)); });
}

std::expected<void, IoError> write_fd(int fd, const char* data, std::size_t size) {
  return drain(size, [&](std::size_t done) { return ::write(fd, data + done, size - done); });
}

}  // namespace

// Makes the Files of the opening functions.
class FileOpener {
 public:
  static File adopt(int fd, std::uint64_t size = 0) { return File(fd, size); }
  static void set_size(File& file, std::uint64_t size) { file.size_ = size; }
};

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // Silently, as the destructor would have: a caller who needs the close's
    // answer closes first.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, IoError> File::read(std::span<char> out) { return read_once(fd_, out.data(), out.size()); }
std::expected<std::size_t, IoError> File::read(std::span<unsigned char> out) {
  return read_once(fd_, out.data(), out.size());
}

std::expected<std::size_t, IoError> File::read_full(std::span<char> out) {
  return read_full_fd(fd_, out.data(), out.size());
}
std::expected<std::size_t, IoError> File::read_full(std::span<unsigned char> out) {
  return read_full_fd(fd_, reinterpret_cast<char*>(out.data()), out.size());
}

std::expected<std::size_t, IoError> File::read_at(std::span<char> out, std::uint64_t offset) const {
  return read_at_fd(fd_, out.data(), out.size(), offset);
}
std::expected<std::size_t, IoError> File::read_at(std::span<unsigned char> out, std::uint64_t offset) const {
  return read_at_fd(fd_, reinterpret_cast<char*>(out.data()), out.size(), offset);
}

std::expected<void, IoError> File::write_all(std::string_view bytes) {
  return write_fd(fd_, bytes.data(), bytes.size());
}
std::expected<void, IoError> File::write_all(std::span<const unsigned char> bytes) {
  return write_fd(fd_, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::expected<void, IoError> File::write_all_at(std::string_view bytes, std::uint64_t offset) const {
  return drain(bytes.size(), [&](std::size_t done) {
    return ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
  });
}

std::expected<void, IoError> File::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return last_error();
  return {};
}

std::expected<void, IoError> File::truncate(std::uint64_t length) {
  return unless_failed(retrying([&] { return ::ftruncate(fd_, static_cast<off_t>(length)); }));
}

std::expected<void, IoError> File::sync() {
  return unless_failed(retrying([&] { return ::fsync(fd_); }));
}

std::expected<void, IoError> File::sync_data() {
  return unless_failed(retrying([&] { return ::fdatasync(fd_); }));
}

std::expected<void, IoError> internal::sync_open_folder(int fd) {
  const int err = retrying([&] { return ::fsync(fd); });
  // Some file systems refuse fsync on folders; the rename itself has happened.
  if (err == EINVAL || err == EROFS) return {};
  return unless_failed(err);
}

std::expected<void, IoError> File::sync_folder() { return internal::sync_open_folder(fd_); }

std::expected<std::uint64_t, IoError> File::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return last_error();
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<FileMetadata, IoError> File::metadata() const {
  struct statx stx {};
  if (::statx(fd_, "", AT_EMPTY_PATH, kMetadataMask, &stx) != 0) return last_error();
  return metadata_of(stx);
}

std::expected<void, IoError> File::set_mode(unsigned mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return last_error();
  return {};
}

void File::advise_sequential() const {
  // Only a hint to the read-ahead; reading is correct without it.
  (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void File::start_writeback(std::uint64_t offset, std::uint64_t length) const {
  // Only a start; the sync that follows flushes every byte and reports its
  // failure, so a failure here loses nothing.
  (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

std::expected<void, IoError> File::close() {
  const int fd = std::exchange(fd_, -1);
  // The descriptor is gone after close whatever it answers; EINTR is not
  // retried (Linux has released it already).
  if (fd >= 0 && ::close(fd) < 0 && errno != EINTR) return last_error();
  return {};
}

std::expected<File, IoError> open_file(const std::filesystem::path& path, const OpenOptions& options) {
  return open_file_at(AT_FDCWD, path, options);
}

std::expected<File, IoError> open_file_at(int folder, const std::filesystem::path& name, const OpenOptions& options) {
  const int fd = open_in(folder, name.c_str(), flags_of(options), static_cast<mode_t>(options.mode));
  if (fd < 0) return last_error();
  return FileOpener::adopt(fd);
}

std::expected<File, IoError> create_new_file(const std::filesystem::path& path, unsigned mode) {
  return create_new_file_at(AT_FDCWD, path, mode);
}

std::expected<File, IoError> create_new_file_at(int folder, const std::filesystem::path& name, unsigned mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  bool removed = false;
  for (;;) {
    const int fd = open_in(folder, name.c_str(), kFlags, static_cast<mode_t>(mode));
    if (fd >= 0) return FileOpener::adopt(fd);
    if (errno != EEXIST || removed) return last_error();
    if (unlink_in(folder, name.c_str()) < 0 && errno != ENOENT) return last_error();
    removed = true;
  }
}

std::expected<File, IoError> open_regular_file(const std::filesystem::path& path) {
  return open_regular_file_at(AT_FDCWD, path, path);
}

std::expected<File, IoError> open_regular_file_at(int folder, const std::filesystem::path& name,
                                                  const std::filesystem::path& shown) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  const int fd = open_in(folder, name.c_str(), kFlags, 0);
  if (fd < 0) return last_error();
  File file = FileOpener::adopt(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode))
    return std::unexpected(IoError(IoErrorKind::InvalidInput, shown.string() + " is not a regular file"));
  FileOpener::set_size(file, static_cast<std::uint64_t>(st.st_size));
  // Reads of a regular file never block; the flag only kept the open itself
  // from waiting. O_NONBLOCK is the only status flag the open set, so
  // setting none clears it without reading the flags first.
  if (::fcntl(fd, F_SETFL, 0) != 0) return last_error();
  return file;
}

}  // namespace tervox::platform
