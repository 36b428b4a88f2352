#pragma once
// Opening a file that must be a regular file, for reading its bytes (hashing,
// staging, sending). A path that a scan saw as a file may have been swapped
// since for a link, a FIFO or a device: the open never follows a link in its
// last component and never blocks (a FIFO without a writer would wait for
// ever), and what it opened is refused unless fstat says it is a regular file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <utility>

#include "tervox/platform/io_error.h"

namespace tervox::platform {

// An open file descriptor, closed when the holder goes.
class ReadOnlyFile {
 public:
  ReadOnlyFile(ReadOnlyFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  ReadOnlyFile& operator=(ReadOnlyFile&&) = delete;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  int fd() const { return fd_; }
  // The file's length when it was opened.
  std::uint64_t size() const { return size_; }
  // Hands the descriptor over to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  friend std::expected<ReadOnlyFile, IoError> open_regular_file_at(int folder, const std::filesystem::path& name,
                                                                   const std::filesystem::path& shown);
  ReadOnlyFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

// A link in the last component fails with the system's error for it (ELOOP);
// anything else that is not a regular file is InvalidInput naming the path.
[[nodiscard]] std::expected<ReadOnlyFile, IoError> open_regular_file(const std::filesystem::path& path);

// The same for `name` relative to the open folder `folder` (AT_FDCWD: a
// path as for `open_regular_file`); errors name the file as `shown`.
[[nodiscard]] std::expected<ReadOnlyFile, IoError> open_regular_file_at(int folder, const std::filesystem::path& name,
                                                                        const std::filesystem::path& shown);

}  // namespace tervox::platform
