#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "tervox/platform/io_error.h"

namespace tervox::selftest {
namespace {

std::string errno_text(int err) { return IoError::from_errno(err).text(); }

// Closes the descriptor when it goes; the caller closes it explicitly where
// the close's result matters.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

[[nodiscard]] FileResult write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

[[nodiscard]] std::expected<int, std::string> open_for_writing(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return fd;
}

[[nodiscard]] FileResult close_checked(Fd& file) {
  if (::close(file.release()) != 0 && errno != EINTR) return std::unexpected(errno_text(errno));
  return {};
}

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
  auto fd = open_for_writing(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  Fd file{*fd};
  if (auto written = write_all(file.fd, bytes); !written) return written;
  return close_checked(file);
}

FileResult write_pattern_file(const std::filesystem::path& path, std::uint64_t size, unsigned modulus) {
  auto fd = open_for_writing(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  Fd file{*fd};
  // One block whose length is a multiple of the modulus repeats the pattern exactly.
  const std::size_t block_size = std::size_t{modulus} * 4096;
  std::vector<char> block(block_size);
  for (std::size_t i = 0; i < block_size; ++i) block[i] = static_cast<char>(i % modulus);
  std::uint64_t left = size;
  while (left > 0) {
    const std::size_t n = left < block_size ? static_cast<std::size_t>(left) : block_size;
    if (auto written = write_all(file.fd, std::string_view(block.data(), n)); !written) return written;
    left -= n;
  }
  return close_checked(file);
}

FileResult create_folders(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(ec.message());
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
