/*
 * Reads and writes whole files through POSIX descriptors, one block at a time. Hashing and reading
 * share a single loop that hands each block to a callback. Writing collects bytes in a buffer that
 * goes to the descriptor when a block is full or at close. A failed open or write is only
 * remembered in a flag, so a caller learns of it from the result of close().
 */
#include "blob_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

namespace tervox::fake_service {

namespace {

// Reads the whole file in blocks, handing each to `take`; false on failure.
template <class Take>
bool read_blocks(const std::filesystem::path& path, Take take) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The size only picks the buffer; the loop still reads until end of file or an error, so a file
  // that grows meanwhile is read on.
  std::string block(io_block_for(::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : kIoBlock), '\0');
  bool ok = true;
  while (true) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    take(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::string> sha256_of_file(const std::filesystem::path& path) {
  Sha256 h;
  if (!read_blocks(path, [&](std::string_view data) { h.update(data); })) return std::nullopt;
  return h.finish();
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::string out;
  if (!read_blocks(path, [&](std::string_view data) { out.append(data); })) return std::nullopt;
  return out;
}

OutFile::OutFile(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
  failed_ = fd_ < 0;
}

OutFile::~OutFile() {
  // A writer that cares about failures calls close() itself.
  if (fd_ >= 0) (void)close();
}

void OutFile::write(std::string_view data) {
  buffer_.append(data);
  if (buffer_.size() >= kIoBlock) flush();
}

void OutFile::flush() {
  std::string_view rest = buffer_;
  // write() may take only part: if 60 of 100 bytes are accepted, the last 40 go round again.
  while (fd_ >= 0 && !rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  buffer_.clear();
}

bool OutFile::close() {
  flush();
  if (fd_ >= 0 && ::close(fd_) != 0) failed_ = true;
  // Marks the descriptor as gone, so the destructor does not close it twice.
  fd_ = -1;
  return !failed_;
}

bool write_file(const std::filesystem::path& path, std::string_view bytes) {
  OutFile out(path);
  out.write(bytes);
  return out.close();
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove(path, ec);
}

}  // namespace tervox::fake_service
