#pragma once
// Files of the double's state folder: stored bytes, received bodies and their
// SHA-256, read and written in blocks.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tervox/foundation/sha256.h"

namespace tervox::fake_service {

inline constexpr std::size_t kIoBlock = 1 << 20;

// The read buffer for `length` bytes: the whole of a small file, a block of a
// large one. A buffer as large as a block for every small file costs a fresh
// mapping per request under AddressSanitizer.
inline std::size_t io_block_for(std::uint64_t length) {
  return static_cast<std::size_t>(length < kIoBlock ? (length > 0 ? length : 1) : kIoBlock);
}

// The SHA-256 of a file's bytes; none when it cannot be read.
std::optional<std::string> sha256_of_file(const std::filesystem::path& path);

// A file of the double's folder, created (0600) or truncated, written through
// one buffered descriptor.
class OutFile {
 public:
  explicit OutFile(const std::filesystem::path& path);
  ~OutFile();
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  void write(std::string_view data);
  // Flushes and closes; false when some write failed.
  bool close();

 private:
  void flush();
  int fd_;
  bool failed_ = false;
  std::string buffer_;
};

// Writes `bytes` as the whole file; false on failure.
bool write_file(const std::filesystem::path& path, std::string_view bytes);
std::optional<std::string> read_file(const std::filesystem::path& path);
// Removes a file of the double's folder. A failure only leaves a stray file
// in a test folder that is removed as a whole.
void remove_quietly(const std::filesystem::path& path);

}  // namespace tervox::fake_service
