#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tervox/platform/atomic_file.h"
#include "tervox/platform/io_error.h"

namespace tervox::selftest {
namespace {

std::string errno_text(int err) { return IoError::from_errno(err).text(); }

// Closes the descriptor when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(errno_text(errno));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

FileResult write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  if (auto written = platform::write_file_atomic(path, bytes); !written) return std::unexpected(written.error().text());
  return {};
}

FileResult write_pattern_file(const std::filesystem::path& path, std::uint64_t size, unsigned modulus) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % modulus);
  return write_file_bytes(path, bytes);
}

FileResult create_folders(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  return {};
}

FileResult create_new_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return std::unexpected(errno_text(errno));
  return {};
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_existing_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<std::uint64_t, std::string> file_size_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

FileResult remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace tervox::selftest
