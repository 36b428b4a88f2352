#pragma once
// An exclusive advisory lock on a file, taken without waiting (flock).
// The lock lasts as long as the `FileLock` object.

#include <expected>
#include <filesystem>

#include "tervox/platform/io_error.h"

namespace tervox::platform {

class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Creates the file when missing. Another holder gives kind WouldBlock. A
  // link at `path` is never followed: it is refused (kind Other, a text that
  // says the lock file is a link) and nothing is created where it points.
  [[nodiscard]] static std::expected<FileLock, IoError> try_acquire(const std::filesystem::path& path);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tervox::platform
