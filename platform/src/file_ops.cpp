#include "tervox/platform/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "tervox/platform/atomic_file.h"

namespace tervox::platform {
namespace {

// Block of the copy: large enough to keep the system calls few, small
// enough to be cheap on any thread.
constexpr std::size_t kCopyBlock = 1 << 20;

std::filesystem::path folder_of(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

std::expected<void, IoError> overwrite_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  auto file = open_file(path, OpenOptions{.access = OpenOptions::Access::Write,
                                          .create = OpenOptions::Create::IfMissing,
                                          .truncate = true,
                                          .follow_link = false,
                                          .mode = mode});
  if (!file) return std::unexpected(std::move(file).error());
  auto written = file->write_all(bytes);
  if (auto closed = file->close(); !closed && written) written = std::move(closed);
  return written;
}

std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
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
    if (*n == 0) return all;
    all.append(block, *n);
  }
}

std::expected<std::string, IoError> read_start(File& file, std::size_t count) {
  std::string out(count, '\0');
  const auto got = file.read_full(std::span<char>(out));
  if (!got) return std::unexpected(got.error());
  out.resize(*got);
  return out;
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::expected<void, IoError> set_permissions(const std::filesystem::path& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

std::expected<void, IoError> copy_file_flushed(const std::filesystem::path& from, const std::filesystem::path& to,
                                               unsigned mode) {
  auto source = open_regular_file(from);
  if (!source) return std::unexpected(std::move(source).error());
  auto target = create_new_file(to, mode);
  if (!target) return std::unexpected(std::move(target).error());
  // The mode given at creation is narrowed by the umask; the copy keeps it whole.
  if (auto m = target->set_mode(mode); !m) return m;
  std::vector<char> block(kCopyBlock);
  for (;;) {
    auto n = source->read(std::span<char>(block));
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) break;
    if (auto w = target->write_all(std::string_view(block.data(), *n)); !w) return w;
  }
  if (auto s = target->sync(); !s) return s;
  return target->close();
}

std::expected<void, IoError> link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    if (err != EPERM && err != EOPNOTSUPP && err != EMLINK) {
      return std::unexpected(IoError::from_errno(err));
    }
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    struct stat existing {};
    if (::lstat(to.c_str(), &existing) == 0) return std::unexpected(IoError::from_errno(EEXIST));
    if (auto copied = copy_file_flushed(from, to, st.st_mode & 07777); !copied) return copied;
  }
  return sync_folder(folder_of(to));
}

std::expected<void, IoError> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<void, IoError> create_exclusive(const std::filesystem::path& path) {
  auto file = open_file(path, OpenOptions{.access = OpenOptions::Access::Write,
                                          .create = OpenOptions::Create::Exclusive,
                                          .follow_link = false,
                                          .mode = 0600});
  if (!file) return std::unexpected(std::move(file).error());
  return file->close();
}

std::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace tervox::platform
