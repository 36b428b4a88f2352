/*
 * Looks up, creates and removes names relative to an open folder descriptor, so the work stays in
 * that folder even if its path is moved. The retrying helper yields 0 or an error number, which
 * each function turns into its own answer.
 */
#include "tervox/platform/names_at.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_calls.h"

namespace tervox::platform {

// Lets callers pass kWorkingFolder straight to the *at calls below without translation.
static_assert(kWorkingFolder == AT_FDCWD);

namespace {
using internal::retrying;
using internal::unless_failed;
}  // namespace

// A dangling link counts as existing, since the entry itself is examined. Only ENOENT means
// absent; other failures are returned as errors.
std::expected<bool, IoError> entry_exists_at(int folder, const std::filesystem::path& name) {
  struct stat st {};
  const int err = retrying([&] { return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW); });
  if (err == 0) return true;
  if (err == ENOENT) return false;
  return std::unexpected(IoError::from_errno(err));
}

// A failed lookup answers false, so false does not prove that the name exists.
bool is_link_at(int folder, const std::filesystem::path& name) {
  struct stat st {};
  return retrying([&] { return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) == 0 &&
         S_ISLNK(st.st_mode);
}

std::expected<std::uint64_t, IoError> file_length_at(int folder, const std::filesystem::path& name) {
  struct stat st {};
  // Flags 0 follow a link, unlike the two checks above: the length is that of the target.
  if (const int err = retrying([&] { return ::fstatat(folder, name.c_str(), &st, 0); }); err != 0) {
    return std::unexpected(IoError::from_errno(err));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, IoError> make_folder_at(int folder, const std::filesystem::path& name, unsigned mode) {
  // The process umask still takes bits away from mode: 0777 under umask 022 makes 0755.
  return unless_failed(retrying([&] { return ::mkdirat(folder, name.c_str(), static_cast<mode_t>(mode)); }));
}

std::expected<void, IoError> remove_file_at(int folder, const std::filesystem::path& name) {
  return unless_failed(retrying([&] { return ::unlinkat(folder, name.c_str(), 0); }));
}

}  // namespace tervox::platform
