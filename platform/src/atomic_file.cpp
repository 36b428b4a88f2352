/*
 * Replaces and renames files so that a name shows either its old content or its complete new
 * content. Both kinds of write end in write_atomic_at, which fills a temporary file beside the
 * target, syncs it, renames it over the target and then syncs the folder. The renames likewise
 * sync the folder after the name has changed, so an error from them can mean that the rename
 * happened but its durability is unconfirmed. AT_FDCWD as the folder selects the plain path forms.
 */
#include "tervox/platform/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "file_calls.h"

namespace tervox::platform {
namespace {

// A bare name such as "state.json" has an empty parent, which cannot be opened, so "." stands for
// the working folder.
std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// The calls on names below `folder`: with AT_FDCWD the path calls
// themselves, as the path forms have always made them (fault tests put
// their own versions of those in front).
int unlink_in(int folder, const char* name) {
  return folder == AT_FDCWD ? ::unlink(name) : ::unlinkat(folder, name, 0);
}
int rename_in(int folder, const char* from, const char* to) {
  return folder == AT_FDCWD ? ::rename(from, to) : ::renameat(folder, from, folder, to);
}

// Flushes the folder that holds `name` below `folder`: the open folder
// itself, or with AT_FDCWD the folder of the path.
std::expected<void, IoError> sync_folder_of(int folder, const std::filesystem::path& name) {
  if (folder == AT_FDCWD) return sync_folder(parent_or_dot(name));
  return internal::sync_open_folder(folder);
}

// Data must reach the disk before the rename: the other way round, a crash could leave the
// target's name on an empty or partial file.
std::expected<void, IoError> write_atomic_at(int folder, const std::filesystem::path& target,
                                             std::span<const std::byte> bytes, std::string_view temp_suffix) {
  // The temporary name is the target plus a dot and the suffix: "state.json" with "tmp" gives
  // "state.json.tmp". Being in the same folder, it can be renamed without crossing file systems.
  // Two writers using the same target and suffix at once would share this name.
  std::filesystem::path temp = target;
  temp += ".";
  temp += std::string(temp_suffix);
  auto created = create_new_file_at(folder, temp, 0644);
  if (!created) return std::unexpected(std::move(created).error());
  File& file = *created;
  auto written = file.write_all(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (written) written = file.sync();
  // The close runs even after a failed write or sync, but its error is kept only when nothing
  // failed earlier, so the caller sees the first cause.
  if (auto closed = file.close(); !closed && written) written = std::move(closed);
  // The temporary file is removed on the ways out below; a failed removal
  // leaves a file that the next write of this target replaces.
  if (!written) {
    (void)unlink_in(folder, temp.c_str());
    return written;
  }
  if (rename_in(folder, temp.c_str(), target.c_str()) < 0) {
    // Saved first, because the unlink below may overwrite errno.
    int err = errno;
    (void)unlink_in(folder, temp.c_str());
    return std::unexpected(IoError::from_errno(err));
  }
  return sync_folder_of(folder, target);
}

}  // namespace

std::expected<void, IoError> sync_folder(const std::filesystem::path& folder) {
  auto open_folder = open_file(folder, OpenOptions{.folder = true});
  if (!open_folder) return std::unexpected(std::move(open_folder).error());
  return open_folder->sync_folder();
}

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target, std::span<const std::byte> bytes,
                                               std::string_view temp_suffix) {
  return write_atomic_at(AT_FDCWD, target, bytes, temp_suffix);
}

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target, std::string_view text,
                                               std::string_view temp_suffix) {
  return write_file_atomic(target, std::as_bytes(std::span(text.data(), text.size())), temp_suffix);
}

std::expected<void, IoError> write_file_atomic_at(int folder, const std::filesystem::path& target,
                                                  std::string_view text, std::string_view temp_suffix) {
  return write_atomic_at(folder, target, std::as_bytes(std::span(text.data(), text.size())), temp_suffix);
}

std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_no_replace_at(AT_FDCWD, from, to);
}

std::expected<void, IoError> rename_no_replace_at(int folder, const std::filesystem::path& from,
                                                  const std::filesystem::path& to) {
  // RENAME_NOREPLACE makes the kernel check and rename in one step, so an existing `to` fails with
  // EEXIST and no other process can slip a file in between.
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) < 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return sync_folder_of(folder, to);
}

std::expected<void, IoError> rename_replace_durable(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
  return rename_replace_durable_at(AT_FDCWD, from, to);
}

std::expected<void, IoError> rename_replace_durable_at(int folder, const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  if (rename_in(folder, from.c_str(), to.c_str()) < 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return sync_folder_of(folder, to);
}

}  // namespace tervox::platform
