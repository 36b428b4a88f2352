/*
 * Reads files into strings, copies one open file into another and unlinks by path. Each failure
 * goes back to the caller as an IoError, and bytes gathered before it are dropped.
 */
#include "tervox/platform/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tervox::platform {
namespace {

// Block of the copy: large enough to keep the system calls few, small
// enough to be cheap on any thread.
constexpr std::size_t kCopyBlock = 1 << 20;

}  // namespace

std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
  // The path serves both as the name to open and as the one shown in the "not a regular file"
  // text.
  return read_whole_file_at(AT_FDCWD, path, path);
}

std::expected<std::string, IoError> read_whole_file_at(int folder, const std::filesystem::path& name,
                                                       const std::filesystem::path& shown) {
  auto file = open_regular_file_at(folder, name, shown);
  if (!file) return std::unexpected(std::move(file).error());
  std::string all;
  // Its length at the open: one allocation unless it grows meanwhile.
  all.reserve(static_cast<std::size_t>(file->size()));
  char block[64 * 1024];
  for (;;) {
    auto n = file->read(std::span<char>(block));
    if (!n) return std::unexpected(std::move(n).error());
    // Zero bytes is the only normal end, so a file that grew or shrank since the open is still
    // read to its actual end.
    if (*n == 0) return all;
    all.append(block, *n);
  }
}

// Reads on from the file's current offset, not from byte 0: after 3 bytes of "fresh", asking for
// 10 gives "sh".
std::expected<std::string, IoError> read_start(File& file, std::size_t count) {
  std::string out(count, '\0');
  const auto got = file.read_full(std::span<char>(out));
  if (!got) return std::unexpected(got.error());
  out.resize(*got);
  return out;
}

// Writes at the current offset of `to`, after whatever is already there. On an error `to` keeps
// the blocks written so far.
std::expected<void, IoError> copy_contents_flushed(const File& from, File& to) {
  std::vector<char> block(kCopyBlock);
  for (std::uint64_t offset = 0;;) {
    auto n = from.read_at(std::span<char>(block), offset);
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) break;
    if (auto w = to.write_all(std::string_view(block.data(), *n)); !w) return w;
    // A source of 3 MiB and 3 bytes takes three full blocks, one of 3 bytes, then an empty read
    // that ends the loop.
    offset += *n;
  }
  return to.sync();
}

std::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace tervox::platform
