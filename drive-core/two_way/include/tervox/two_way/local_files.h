#pragma once
// The local side of two-way synchronisation: the check of every sync path the
// server or the plan hands over, the identity of a local file across renames,
// the local copy kept before a file is replaced and the note beside a backup.
//
// Links: `validate_sync_path` refuses a path on which a link exists when it
// looks. Between that look and the write a folder could be swapped for a
// link, so every write below the root goes through `BeneathPath`, which walks
// from the root one component at a time with O_NOFOLLOW | O_DIRECTORY and
// then works relative to the open parent folder: a component that became a
// link fails the operation with the link text instead of leading outside.
//
// Windows name rules stay: server paths must be valid on the account's other
// devices, so reserved device names, trailing dots and spaces, the bytes
// below 32 (a line feed, a tab, ...) and the characters : * ? " < > | are
// refused here too. The rule is Windows's own: DEL, the C1 controls and
// U+2028/U+2029, which Windows names may hold, pass (a server folder's own
// name has a stricter rule, transport::check_server_folder_name).
//
// Threading: plain functions on the two-way run's thread; nothing is shared.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tervox/foundation/text_hash.h"
#include "tervox/platform/directory.h"
#include "tervox/platform/file.h"
#include "tervox/platform/file_metadata.h"
#include "tervox/transport/errors.h"
#include "tervox/two_way/errors.h"

namespace tervox::two_way {

// The refusal of a path the text rules refuse. A stored key, hashed into
// blocked rows' fingerprints: never reword it (see its definition).
using transport::kInvalidSyncPathText;
inline constexpr std::string_view kLinkInsideRootText = "Ссылка внутри синхронизируемой папки; применение остановлено";
inline constexpr std::string_view kCopyTargetTakenText = "Назначение локальной копии занято другим файлом";

// The refusal of a folder, FIFO, socket or device where a file is read or
// replaced, naming it.
std::string not_a_regular_file_text(std::string_view shown);

// The absolute path of `relative` below the canonical `root`, after the
// text rules and a look (without following links) at every component that
// exists.
[[nodiscard]] std::expected<std::filesystem::path, TwoWayError> validate_sync_path(const std::filesystem::path& root,
                                                                                   std::string_view relative);

// What keeps a sync path from being written below the job folder, as a look
// at the path and the disk finds it.
enum class PathObstacle {
  None,            // the path is free or holds a regular file, in real folders
  InvalidName,     // a component the text rules refuse
  TooLong,         // a name over 255 bytes, or the whole path over the system's limit
  FolderInTheWay,  // a folder at the path itself
  FileInTheWay,    // something other than a folder where a folder of the path must be
  SpecialFile,     // a FIFO, socket or device at the path itself
};
struct PathLook {
  PathObstacle obstacle = PathObstacle::None;
  std::string blocker;  // FileInTheWay: the relative path of what is in the way
};

// `validate_sync_path` for the many paths of one pass below one root: the
// root is made canonical once, and a folder that a check found to be a real
// folder is not looked at again by later checks of the same checker. A
// checker lives for one pass; the writes below the root never rely on it
// (they go through `BeneathPath`).
class SyncPathChecker {
 public:
  explicit SyncPathChecker(std::filesystem::path root) : root_(std::move(root)) {}
  [[nodiscard]] std::expected<std::filesystem::path, TwoWayError> check(std::string_view relative);
  // Whether `relative` can be written: the text rules, the lengths the
  // local file system holds, and a look (without following links) at every
  // component that exists. A link on the way fails with `kLinkInsideRootText`,
  // an unreadable component with its error.
  [[nodiscard]] std::expected<PathLook, TwoWayError> look(std::string_view relative);
  // The text rules and the lengths only, for a path whose place is known.
  [[nodiscard]] std::expected<PathLook, TwoWayError> look_at_text(std::string_view relative);
  // The absolute path, as text, of a path that a walk of this pass (which
  // never follows links) has just found as a regular file in real folders:
  // that walk was the look, and no rule applies to what is already there.
  [[nodiscard]] std::expected<std::string, TwoWayError> walked(std::string_view relative);

 private:
  // The canonical root and a separator, made on first use.
  [[nodiscard]] std::expected<std::string_view, TwoWayError> base();
  // The look at the disk of `look`, for a path whose text passed the rules
  // (`parts` its components).
  [[nodiscard]] std::expected<PathLook, TwoWayError> look_on_disk(std::string_view relative,
                                                                  const std::vector<std::string_view>& parts);

  std::filesystem::path root_;
  std::optional<std::string> base_;
  TextSet folders_;  // relative paths of the folders already seen as real folders
};

// A checked sync path held as its open parent folder and its last name.
class BeneathPath {
 public:
  // Checks `relative` with `validate_sync_path`, then opens the folders of
  // its parent from the root without following links; with
  // `create_parents` missing folders are made on the way (mode 0777 less the
  // umask); without it a missing folder gives a path at which nothing
  // exists (stat answers none, remove succeeds, the others fail). A
  // component that is a link fails with `kLinkInsideRootText`.
  [[nodiscard]] static std::expected<BeneathPath, TwoWayError> open(const std::filesystem::path& root,
                                                                    std::string_view relative,
                                                                    bool create_parents = false);

  const std::filesystem::path& absolute() const { return absolute_; }
  const std::string& name() const { return name_; }

  // The metadata of the name itself (links not followed); none when absent.
  [[nodiscard]] std::expected<std::optional<platform::EntryStat>, TwoWayError> stat() const;
  // Opens the name for reading without waiting; a link there fails with the
  // link text, anything else that is not a regular file with
  // `not_a_regular_file_text`.
  [[nodiscard]] std::expected<platform::File, TwoWayError> open_read() const;
  // Creates the name, failing when anything exists there.
  [[nodiscard]] std::expected<platform::File, TwoWayError> create_exclusive() const;
  // Moves the file `from` (any path, e.g. a staging file) to this name;
  // `replace` false never replaces an existing name. The folder is flushed.
  // From another file system the file is copied into a fresh temporary of
  // the folder, flushed and renamed to the name, then `from` is removed.
  [[nodiscard]] std::expected<void, TwoWayError> move_from(const std::filesystem::path& from, bool replace) const;
  // Removes the file; an absent name is no error.
  [[nodiscard]] std::expected<void, TwoWayError> remove() const;

 private:
  BeneathPath(std::filesystem::path absolute, platform::Folder parent, std::string name)
      : absolute_(std::move(absolute)), parent_(std::move(parent)), name_(std::move(name)) {}
  [[nodiscard]] std::expected<void, TwoWayError> missing() const;
  std::filesystem::path absolute_;
  platform::Folder parent_;  // holds nothing where a folder of the path is missing
  std::string name_;
};

// SHA-256 (64 lower-case hex) of everything readable from `file`, from its
// current offset.
[[nodiscard]] std::expected<std::string, TwoWayError> sha256_of(platform::File& file);

// "<device>-<inode high><inode low:08>-<birth high><birth low:08>" in
// lower-case hexadecimal; the birth time counts 100-ns ticks since
// 1601-01-01 (0 where the file system keeps none). Names one file on one
// volume and survives renames.
[[nodiscard]] std::expected<std::string, TwoWayError> file_identity(const std::filesystem::path& path);
// The same identity from metadata just read.
std::string identity_of(const platform::FileMetadata& meta);
// False for an identity made without a birth time (a file system that keeps
// none): it is the device and inode alone, which a new file may take over
// once the old one is deleted, so it names a file only together with its
// content.
bool identity_has_birth_time(std::string_view identity);

// Keeps a copy "<relative> (локальная копия <first 16 hex of its SHA-256>)"
// beside the file; a copy already there with the same content is success.
// The file itself is never changed. Answers the copy's relative path.
[[nodiscard]] std::expected<std::string, TwoWayError> keep_local_copy(const std::filesystem::path& root,
                                                                      std::string_view relative);

// Turns the file into its local copy (the name `keep_local_copy` gives) and
// frees its own name: the copy is made and flushed first, then the file is
// removed, provided it still holds `expected_hash`. A crash in between
// leaves both, with the same content. Answers the copy's relative path.
[[nodiscard]] std::expected<std::string, TwoWayError> move_to_local_copy(const std::filesystem::path& root,
                                                                         std::string_view relative,
                                                                         std::string_view expected_hash);

// Writes "<backup>.json" beside an existing backup: pretty JSON (two spaces,
// keys sorted) {"backup","created_unix","job_id","original_path","sha256"}.
// Nothing at `backup`: nothing is written. An existing note is an error.
[[nodiscard]] std::expected<void, TwoWayError> write_backup_note(const std::filesystem::path& backup,
                                                                 std::string_view job_id,
                                                                 std::string_view original_path,
                                                                 const std::optional<std::string>& expected_hash);

}  // namespace tervox::two_way
