#pragma once
// Folders opened once and worked on relative to their descriptor, without
// following links (no path resolution from the root for every entry):
// `Directory` lists one and reads the metadata of its entries; `Folder`
// walks below one and opens, makes, renames and removes its entries. Both
// are opened O_CLOEXEC and O_NOFOLLOW, so a link put in place of a folder is
// refused.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tervox/platform/file.h"
#include "tervox/platform/file_metadata.h"
#include "tervox/platform/io_error.h"

namespace tervox::platform {

enum class EntryType { Regular, Directory, Symlink, Other, Unknown };

struct DirectoryItem {
  std::string name;  // raw bytes as the file system spells them; never "." or ".."
  // From the listing; Unknown when the file system does not tell.
  EntryType type = EntryType::Unknown;
};

struct EntryStat {
  EntryType type = EntryType::Other;  // never Unknown
  // Of the entry itself (a link's own size and times).
  FileMetadata metadata;
};

class Directory {
 public:
  // The directory at `path` itself (a link there is refused with ELOOP or ENOTDIR).
  [[nodiscard]] static std::expected<Directory, IoError> open(const std::filesystem::path& path);
  // The child directory `name` of this one.
  [[nodiscard]] std::expected<Directory, IoError> open_child(std::string_view name) const;

  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  ~Directory();

  // The next item of the listing, or none at its end.
  [[nodiscard]] std::expected<std::optional<DirectoryItem>, IoError> next();
  // Metadata of the child `name` itself, links not followed.
  [[nodiscard]] std::expected<EntryStat, IoError> stat_child(std::string_view name) const;

 private:
  explicit Directory(void* dir) : dir_(dir) {}
  void* dir_ = nullptr;  // DIR*
};

// Why a call below a `Folder` failed, where its callers tell causes apart.
struct FolderError {
  enum class Cause : std::uint8_t {
    System,      // the system's error, as `error` says
    Link,        // a link where a folder or a file was to be opened; it is never followed
    NotRegular,  // a folder, FIFO, socket or device where a regular file was to be read
  };
  Cause cause = Cause::System;
  IoError error;  // for Link the system's error, for NotRegular one naming what was to be read
};

// One open folder (a `File` opened as a folder), for walks that must stay
// below a folder: each component is opened by itself relative to the one
// before, never through a link, so a folder swapped for a link between a
// check and a write fails the write instead of leading outside. Every name
// is one component (no '/'). Errors are the system's (os_error_text), EINTR
// is retried.
//
// Threading: the calls only read the descriptor, so several threads may use
// one Folder at once; the entries below it are theirs to keep apart.
class Folder {
 public:
  Folder() = default;  // holds nothing

  // The folder at `path`; links before its last component are followed, a
  // link as the last one is not: the open fails with the system's error
  // (Cause Link only where the system names the link, ELOOP).
  [[nodiscard]] static std::expected<Folder, FolderError> open(const std::filesystem::path& path);
  // The folder that `path` leads to, a link as its last component followed
  // too: for a folder whose path is the user's to choose.
  [[nodiscard]] static std::expected<Folder, FolderError> open_followed(const std::filesystem::path& path);

  bool is_open() const { return folder_.is_open(); }

  // The child folder `name`. A link there is refused (Link), also where the
  // system reports it as no folder (ENOTDIR); nothing at `name` is NotFound.
  [[nodiscard]] std::expected<Folder, FolderError> open_child(std::string_view name) const;
  // Makes the child folder `name` with `mode` less the umask; a name that
  // exists is AlreadyExists.
  [[nodiscard]] std::expected<void, IoError> make_child(std::string_view name, unsigned mode) const;
  // The entry `name` itself, links not followed; none when nothing is there.
  [[nodiscard]] std::expected<std::optional<EntryStat>, IoError> stat_child(std::string_view name) const;

  // `name` opened for reading as `open_regular_file_at` opens it: never
  // through a link (Link) and without waiting, then refused unless it is a
  // regular file (NotRegular, naming it as `shown`).
  [[nodiscard]] std::expected<File, FolderError> open_regular(std::string_view name,
                                                              const std::filesystem::path& shown) const;
  // `name` made for writing and reading back, exclusively and never through
  // a link, with `mode` less the umask; a name that exists is AlreadyExists.
  [[nodiscard]] std::expected<File, IoError> create_exclusive(std::string_view name, unsigned mode) const;
  // Replaces `name` with `text` in the crash-safe steps of atomic_file.h
  // (a temporary sibling "<name>.<temp_suffix>", flushed, renamed over
  // `name`, the folder flushed): whatever is at `name` is replaced, never
  // opened or followed.
  [[nodiscard]] std::expected<void, IoError> write_atomic(std::string_view name, std::string_view text,
                                                          std::string_view temp_suffix) const;

  // Renames the file `from` (a path) to `name` in this folder; without
  // `replace` an existing `name` is never replaced (AlreadyExists). Answers
  // false, having moved nothing, when `from` is on another file system. The
  // folder is not flushed (`sync`).
  [[nodiscard]] std::expected<bool, IoError> move_in(const std::filesystem::path& from, std::string_view name,
                                                     bool replace) const;
  // Renames `from` to `to`, both in this folder; `replace` as for `move_in`.
  [[nodiscard]] std::expected<void, IoError> rename(std::string_view from, std::string_view to, bool replace) const;
  // Gives the file `from` the second name `to`, both in this folder (a hard
  // link; a link at `from` is linked itself, never followed); an existing
  // `to` is AlreadyExists.
  [[nodiscard]] std::expected<void, IoError> link(std::string_view from, std::string_view to) const;
  // Removes the name `name` (a file or a link, never a folder); nothing
  // there is NotFound.
  [[nodiscard]] std::expected<void, IoError> remove_child(std::string_view name) const;

  // fsync of the folder: the names made, renamed and removed in it survive a
  // crash. Every failure is reported, also from file systems that refuse to
  // flush a folder.
  [[nodiscard]] std::expected<void, IoError> sync() const;

  // The open folder itself: its metadata (device and inode tell it apart
  // from any other folder), and for the checks of ownership.h.
  [[nodiscard]] std::expected<FileMetadata, IoError> metadata() const;
  const File& file() const { return folder_; }

 private:
  explicit Folder(File folder) : folder_(std::move(folder)) {}
  static std::expected<Folder, FolderError> open_folder_at(int parent, const char* name, bool child);
  // A flush changes nothing a holder of the Folder sees.
  mutable File folder_;
};

// Makes the folder `path` and every missing folder above it for this user
// alone: each one made here gets the mode 0700 whatever the umask (set on the
// folder it made, opened without following a link). Folders that exist are
// left as they are, links to folders followed. Fails with the system's error
// of the first step that failed; a folder made before it stays.
[[nodiscard]] std::expected<void, IoError> make_private_folders(const std::filesystem::path& path);

// Whether `path` names a directory (links followed) that this process may
// both list and enter. A path with a NUL byte names nothing.
[[nodiscard]] bool is_readable_directory(std::string_view path);

// Metadata of `path` itself, links not followed.
[[nodiscard]] std::expected<EntryStat, IoError> stat_no_follow(const std::filesystem::path& path);
// The same, none when nothing is there: no such name, or a component on the
// way that is no folder. `path` ends with a NUL, so that a caller looking at
// each prefix of one path in turn needs no copy of it.
[[nodiscard]] std::expected<std::optional<EntryStat>, IoError> stat_no_follow_if_present(const char* path);

}  // namespace tervox::platform
