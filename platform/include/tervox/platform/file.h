#pragma once
// The one owner of an open file descriptor outside this layer: every read,
// write, flush, truncation and close of a file the client opens goes through
// `File`, so that no other module calls the system for it.
//
// Opening: `open_file`/`open_file_at` with OpenOptions for the plain cases,
// `create_new_file` for a file of this process's own (atomic_file.h tells why),
// and `open_regular_file` (regular_file.h) for reading a file that a scan saw.
// Every descriptor is opened O_CLOEXEC. A name below an open folder is
// relative to that folder's descriptor (`File::fd()` of a folder opened with
// `folder = true`); kWorkingFolder makes it a path, which then goes through the
// path calls themselves (open, not openat).
//
// Errors are IoError with the system's text (os_error_text). EINTR is retried
// everywhere and never reported.
//
// Threading: one File may be used from several threads only through its
// positional reads and writes (read_at, write_all_at), which keep no shared
// offset; everything else belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

#include "tervox/platform/file_metadata.h"
#include "tervox/platform/io_error.h"

namespace tervox::platform {

// The "folder" of the `_at` calls that stands for the working directory, so
// that their name is a path (AT_FDCWD).
inline constexpr int kWorkingFolder = -100;

struct OpenOptions {
  enum class Access : std::uint8_t { Read, Write, ReadWrite };
  enum class Create : std::uint8_t {
    No,         // the file must exist
    IfMissing,  // made with `mode` when missing
    Exclusive,  // made with `mode`; an existing name fails with AlreadyExists
  };
  Access access = Access::Read;
  Create create = Create::No;
  // An existing file is cut to nothing when it opens (needs write access).
  bool truncate = false;
  // false: a link in the last component fails with the system's error for it
  // (ELOOP) instead of being followed.
  bool follow_link = true;
  // Only a folder opens (for the `_at` calls below it and for its flush).
  bool folder = false;
  // Permission bits of a file made here, narrowed by the umask.
  unsigned mode = 0644;
};

// An open descriptor, closed silently when the holder goes; `close()` closes
// it now and reports a failure of the close (which on some file systems is
// where a failed write shows). A moved-from or default File holds nothing.
class File {
 public:
  File() = default;
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  // The descriptor, for the `_at` calls of this layer and for libraries that
  // take one; it stays owned by this File.
  int fd() const { return fd_; }
  // The length open_regular_file saw when it opened the file; 0 for a file
  // opened in another way (`length()` asks the system now).
  std::uint64_t size() const { return size_; }
  // Hands the descriptor over to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

  // One read at the file's offset: up to `out.size()` bytes, 0 only at the
  // end of the file (or for an empty `out`).
  [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<char> out);
  [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<unsigned char> out);
  // Reads at the file's offset until `out` is full or the file ends; fewer
  // bytes than asked only at the end.
  [[nodiscard]] std::expected<std::size_t, IoError> read_full(std::span<char> out);
  [[nodiscard]] std::expected<std::size_t, IoError> read_full(std::span<unsigned char> out);
  // Reads at `offset` without moving the file's offset, until `out` is full
  // or the file ends; fewer bytes than asked only at the end.
  [[nodiscard]] std::expected<std::size_t, IoError> read_at(std::span<char> out, std::uint64_t offset) const;
  [[nodiscard]] std::expected<std::size_t, IoError> read_at(std::span<unsigned char> out, std::uint64_t offset) const;

  // Writes every byte at the file's offset.
  [[nodiscard]] std::expected<void, IoError> write_all(std::string_view bytes);
  [[nodiscard]] std::expected<void, IoError> write_all(std::span<const unsigned char> bytes);
  // Writes every byte at `offset` without moving the file's offset.
  [[nodiscard]] std::expected<void, IoError> write_all_at(std::string_view bytes, std::uint64_t offset) const;

  // Moves the file's offset to `offset` from the start.
  [[nodiscard]] std::expected<void, IoError> seek(std::uint64_t offset);
  // Sets the file's length; the offset stays where it is.
  [[nodiscard]] std::expected<void, IoError> truncate(std::uint64_t length);

  // fsync: what was written, and the file's metadata, are on the disk.
  [[nodiscard]] std::expected<void, IoError> sync();
  // fdatasync: what was written is on the disk (metadata only as needed to
  // read it back).
  [[nodiscard]] std::expected<void, IoError> sync_data();
  // fsync of a folder, tolerating the file systems that refuse it (EINVAL,
  // EROFS): a rename inside it survives a crash where the system can tell.
  [[nodiscard]] std::expected<void, IoError> sync_folder();

  // The file's current length.
  [[nodiscard]] std::expected<std::uint64_t, IoError> length() const;
  // The open file's metadata (statx of the descriptor).
  [[nodiscard]] std::expected<FileMetadata, IoError> metadata() const;
  // Sets the permission bits, whatever the umask took from those the file
  // was made with.
  [[nodiscard]] std::expected<void, IoError> set_mode(unsigned mode);

  // Hints to the kernel, correct to leave out; a failure of one loses nothing.
  // The file is about to be read from start to end (larger read-ahead).
  void advise_sequential() const;
  // Starts writing [offset, offset + length) to the disk without waiting, so
  // that a later sync waits for less; it never replaces that sync.
  void start_writeback(std::uint64_t offset, std::uint64_t length) const;

  // Closes now; a File that holds nothing closes successfully. The descriptor
  // is gone whatever the answer (EINTR counts as closed, as Linux has
  // released it by then).
  [[nodiscard]] std::expected<void, IoError> close();

 private:
  friend class FileOpener;
  File(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

[[nodiscard]] std::expected<File, IoError> open_file(const std::filesystem::path& path, const OpenOptions& options);
// `name` relative to the open folder `folder` (kWorkingFolder: a path).
[[nodiscard]] std::expected<File, IoError> open_file_at(int folder, const std::filesystem::path& name,
                                                        const OpenOptions& options);

// Creates `path` for writing as a new file of its own: exclusively and never
// through a link, so that nothing planted at the name (a link to another
// file, someone else's file) receives what is written. A leftover of that
// name, such as the temporary file of an interrupted write, is removed first
// (a link itself, not what it points to); when the name is taken again
// meanwhile, the call fails with kind AlreadyExists.
[[nodiscard]] std::expected<File, IoError> create_new_file(const std::filesystem::path& path, unsigned mode = 0644);
[[nodiscard]] std::expected<File, IoError> create_new_file_at(int folder, const std::filesystem::path& name,
                                                              unsigned mode = 0644);

}  // namespace tervox::platform
