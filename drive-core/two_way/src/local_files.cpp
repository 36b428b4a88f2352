/*
 * Turns a root folder and a '/'-separated relative path into file operations that do not leave
 * that root, and builds hashing, local copies and backup notes on them. Path text is checked
 * first, then the entries on disk are looked at, and finally BeneathPath::open walks down folder
 * by folder and keeps the parent open, so that reads, moves and removals act on a name inside that
 * open parent. Links below the root are refused, while links in the root's own path are resolved.
 * Content is flushed before the name or file that vouches for it changes, which the journal's
 * crash recovery relies on.
 */
#include "tervox/two_way/local_files.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <vector>

#include "file_io.h"
#include "tervox/foundation/expected.h"
#include "tervox/foundation/ids.h"
#include "tervox/foundation/sha256.h"
#include "tervox/foundation/unicode.h"
#include "tervox/platform/file_ops.h"
#include "tervox/two_way/journal.h"

namespace tervox::two_way {
namespace {

namespace fs = std::filesystem;
using internal::errno_error;

// Large enough to keep system calls few, small enough for one per call.
constexpr std::size_t kCopyBlock = 131072;
// 100-ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kTicksTo1970 = 116444736000000000ULL;

TwoWayError invalid_path() { return TwoWayError::refused(std::string(kInvalidSyncPathText)); }
TwoWayError link_inside() { return TwoWayError::refused(std::string(kLinkInsideRootText)); }

// Looks only at the text before the first dot, in any letter case: "con.txt" and "Lpt1.tar.gz" are
// reserved, while "COM10" passes because its stem has five characters.
bool is_reserved_name(std::string_view component) {
  std::string stem(component.substr(0, component.find('.')));
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

// The control characters a Windows name may not hold.
bool holds_byte_below_space(std::string_view c) {
  // The unsigned type matters: where char is signed, the bytes of a UTF-8 letter such as 0xD0
  // would be negative, count as below 0x20 and make non-ASCII names invalid.
  return std::ranges::any_of(c, [](unsigned char ch) { return ch < 0x20; });
}

// Accepts a name only if Windows could hold it too, whatever system this runs on. Slashes are
// absent from the character set below because split_checked has already cut at '/' and refused
// '\\'.
bool component_allowed(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  // Windows drops trailing spaces and dots, so "a." and "a" would end up as one file there.
  if (c.back() == ' ' || c.back() == '.') return false;
  if (holds_byte_below_space(c)) return false;
  for (unsigned char ch : c) {
    if (std::string_view(":*?\"<>|").find(static_cast<char>(ch)) != std::string_view::npos) return false;
  }
  return !is_reserved_name(c);
}

// The '/'-separated components of a path that passes the text rules.
std::expected<std::vector<std::string_view>, TwoWayError> split_checked(std::string_view relative) {
  // Empty components fail component_allowed, so "/a", "a//b" and "a/" are all refused, and with
  // them absolute paths. The returned views point into `relative`, whose text must outlive them.
  if (relative.empty() || relative.find('\\') != std::string_view::npos) return std::unexpected(invalid_path());
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view part = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!component_allowed(part)) return std::unexpected(invalid_path());
    parts.push_back(part);
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// The root must exist. Links in its own path are resolved here once, so a link met later in a walk
// can only lie below the root.
std::expected<fs::path, TwoWayError> canonical_root(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(errno_error(ec.value()));
  return canonical;
}

// A failure of a walk below the root: a link met on the way is the link
// text, anything else the system's error.
TwoWayError walk_error(const platform::FolderError& e) {
  return e.cause == platform::FolderError::Cause::Link ? link_inside() : TwoWayError::from_io(e.error);
}

}  // namespace

namespace internal {

TwoWayError errno_error(int err) { return TwoWayError::from_io(IoError::from_errno(err)); }

// Reads until a zero-length read, which marks the end of the input. An empty input still gets its
// flush. Neither file is closed, so a caller must also check close() on `out` before relying on
// the copy.
std::expected<void, TwoWayError> copy_and_sync(platform::File& in, platform::File& out) {
  std::vector<char> buffer(kCopyBlock);
  while (true) {
    const std::size_t n = TERVOX_TRY(io_result(in.read(std::span<char>(buffer))));
    if (n == 0) break;
    TERVOX_TRY(io_result(out.write_all(std::string_view(buffer.data(), n))));
  }
  return io_result(out.sync());
}

// Fails when anything already has this name, so a backup or note that exists is not overwritten.
std::expected<platform::File, TwoWayError> create_new_file(const fs::path& path) {
  platform::OpenOptions options;
  options.access = platform::OpenOptions::Access::Write;
  options.create = platform::OpenOptions::Create::Exclusive;
  options.follow_link = false;
  options.mode = 0666;
  return io_result(platform::open_file(path, options));
}

std::expected<platform::File, TwoWayError> open_for_reading(const fs::path& path) {
  return io_result(platform::open_file(path, platform::OpenOptions{}));
}

}  // namespace internal

using internal::io_result;

std::string not_a_regular_file_text(std::string_view shown) {
  return "«" + bidi_isolated_path(shown) + "» не обычный файл (папка или особый файл) и оставлен как есть";
}

// Uses a fresh checker, so folders seen by an earlier call are looked at again. For many paths
// under one root, a shared SyncPathChecker saves those repeated looks.
std::expected<fs::path, TwoWayError> validate_sync_path(const fs::path& root, std::string_view relative) {
  return SyncPathChecker(root).check(relative);
}

// Resolves the root on first use and keeps the answer with a trailing '/', which the root "/"
// already has. The view points into base_, so it must not outlive the checker. A failed resolution
// is not kept, and the next call tries again.
std::expected<std::string_view, TwoWayError> SyncPathChecker::base() {
  if (!base_) {
    std::string canonical = TERVOX_TRY(canonical_root(root_)).native();
    if (!canonical.ends_with('/')) canonical.push_back('/');
    base_ = std::move(canonical);
  }
  return *base_;
}

// Joins the texts without any check of names or disk; only resolving the root can fail.
std::expected<std::string, TwoWayError> SyncPathChecker::walked(std::string_view relative) {
  const std::string_view root = TERVOX_TRY(base());
  std::string path;
  path.reserve(root.size() + relative.size());
  path += root;
  path += relative;
  return path;
}

// Bad text, a link or a failed look is an error here, but an obstacle reported by look_on_disk is
// dropped. Success therefore does not promise that the path can be written.
std::expected<fs::path, TwoWayError> SyncPathChecker::check(std::string_view relative) {
  const auto parts = TERVOX_TRY(split_checked(relative));
  // What is in the way matters only to a writer, which finds it itself.
  TERVOX_TRY(look_on_disk(relative, parts));
  std::string path(TERVOX_TRY(base()));
  path += relative;
  return fs::path(std::move(path));
}

// Unlike check, gives a bad name as an answer, not an error, so the caller can treat that one path
// separately.
std::expected<PathLook, TwoWayError> SyncPathChecker::look_at_text(std::string_view relative) {
  const auto parts = split_checked(relative);
  if (!parts) return PathLook{PathObstacle::InvalidName, {}};
  // The limit counts bytes, not letters: where NAME_MAX is 255, a name of 128 Cyrillic letters
  // takes 256 bytes in UTF-8 and is too long.
  for (const std::string_view part : *parts) {
    if (part.size() > NAME_MAX) return PathLook{PathObstacle::TooLong, {}};
  }
  // PATH_MAX includes the terminating zero, hence >=. With a limit of 4096 and a base of 10 bytes,
  // a relative path of 4085 bytes fits and one of 4086 does not.
  if (TERVOX_TRY(base()).size() + relative.size() >= PATH_MAX) return PathLook{PathObstacle::TooLong, {}};
  return PathLook{};
}

std::expected<PathLook, TwoWayError> SyncPathChecker::look(std::string_view relative) {
  if (const PathLook text = TERVOX_TRY(look_at_text(relative)); text.obstacle != PathObstacle::None) return text;
  // The second split cannot fail, since look_at_text has just passed the same text. Text comes
  // first so that overlong paths are answered without asking the system.
  return look_on_disk(relative, TERVOX_TRY(split_checked(relative)));
}

std::expected<PathLook, TwoWayError> SyncPathChecker::look_on_disk(std::string_view relative,
                                                                   const std::vector<std::string_view>& parts) {
  // The components passed the text rules, so the full path is the root, a
  // separator and the relative text; each prefix of it is looked at once.
  std::string path(TERVOX_TRY(base()));
  // For base "/r/" and "a/b.txt", start is 3. The first round ends at 4 and looks at "/r/a", the
  // second ends at 10 and looks at "/r/a/b.txt".
  const std::size_t start = path.size();
  path += relative;
  std::size_t end = start;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    end += parts[i].size();
    const bool folder = i + 1 < parts.size();
    const std::string_view prefix = std::string_view(path).substr(start, end - start);
    // A folder once found is not looked at again by this checker, so its answer is as old as that
    // first look. The last component is looked at each time.
    if (!(folder && folders_.contains(prefix))) {
      // Ends the string at this component for the system call, which avoids building a new string
      // per prefix. At the last component `end` equals path.size(), where writing a zero is
      // allowed. The saved character must be back before `path` is used again.
      const char saved = path[end];
      path[end] = '\0';
      auto found = platform::stat_no_follow_if_present(path.c_str());
      path[end] = saved;
      const std::optional<platform::EntryStat> st = TERVOX_TRY_MAP(std::move(found), TwoWayError::from_io);
      if (!st) return PathLook{};  // nothing exists below a missing component
      using platform::EntryType;
      // A link is an error at any position, the last one included; the other unexpected types are
      // only reported as obstacles.
      if (st->type == EntryType::Symlink) return std::unexpected(link_inside());
      // The prefix tells the caller which component blocks the path, such as "a/b" for "a/b/c.txt"
      // when "a/b" is a file.
      if (folder && st->type != EntryType::Directory) return PathLook{PathObstacle::FileInTheWay, std::string(prefix)};
      if (folder) {
        folders_.emplace(prefix);
      } else if (st->type == EntryType::Directory) {
        return PathLook{PathObstacle::FolderInTheWay, {}};
      } else if (st->type != EntryType::Regular) {
        return PathLook{PathObstacle::SpecialFile, {}};
      }
    }
    ++end;  // the separator
  }
  return PathLook{};
}

// For "a/b/c.txt" opens "a" in the root, then "b" in "a", and keeps "b" with the name "c.txt"; for
// a plain "c.txt" the parent is the root itself. The last component need not exist. Later
// operations go through the kept parent, so they do not resolve the upper folders again.
std::expected<BeneathPath, TwoWayError> BeneathPath::open(const fs::path& root, std::string_view relative,
                                                          bool create_parents) {
  // Gives the early refusals and the absolute path. A plain file in a folder's place passes here
  // and fails in the walk below.
  fs::path absolute = TERVOX_TRY(validate_sync_path(root, relative));
  const auto parts = TERVOX_TRY(split_checked(relative));
  const fs::path base = TERVOX_TRY(canonical_root(root));
  platform::Folder dir = TERVOX_TRY_MAP(platform::Folder::open(base), walk_error);
  const auto missing_folder = [](const std::expected<platform::Folder, platform::FolderError>& child) {
    return !child && child.error().error.kind() == IoErrorKind::NotFound;
  };
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string_view name = parts[i];
    auto child = dir.open_child(name);
    if (missing_folder(child) && create_parents) {
      // Another process may create the folder between the two calls; that is fine, because the
      // open that follows decides whether it is usable and not a link.
      if (auto made = dir.make_child(name, 0777); !made && made.error().kind() != IoErrorKind::AlreadyExists) {
        return std::unexpected(TwoWayError::from_io(made.error()));
      }
      child = dir.open_child(name);
    } else if (missing_folder(child)) {
      // A missing parent is no failure here: the object holds a closed folder. stat() then finds
      // nothing, remove() succeeds, and reading, creating or moving in gives ENOENT.
      return BeneathPath(std::move(absolute), platform::Folder(), std::string(parts.back()));
    }
    dir = TERVOX_TRY_MAP(std::move(child), walk_error);
  }
  return BeneathPath(std::move(absolute), std::move(dir), std::string(parts.back()));
}

std::expected<void, TwoWayError> BeneathPath::missing() const { return std::unexpected(errno_error(ENOENT)); }

// An empty optional means that nothing is there, while an error means that the look itself failed.
// Callers must keep the two apart.
std::expected<std::optional<platform::EntryStat>, TwoWayError> BeneathPath::stat() const {
  if (!parent_.is_open()) return std::optional<platform::EntryStat>();
  return io_result(parent_.stat_child(name_));
}

std::expected<platform::File, TwoWayError> BeneathPath::open_read() const {
  if (!parent_.is_open()) return std::unexpected(missing().error());
  auto file = parent_.open_regular(name_, absolute_);
  if (file) return std::move(*file);
  if (file.error().cause == platform::FolderError::Cause::NotRegular) {
    return std::unexpected(TwoWayError::refused(not_a_regular_file_text(absolute_.string())));
  }
  return std::unexpected(walk_error(file.error()));
}

std::expected<platform::File, TwoWayError> BeneathPath::create_exclusive() const {
  if (!parent_.is_open()) return std::unexpected(missing().error());
  return io_result(parent_.create_exclusive(name_, 0666));
}

namespace {

// Flushes the folder that holds `path`.
std::expected<void, TwoWayError> sync_parent_of(const fs::path& path) {
  // A bare file name has an empty parent path, which stands for the current folder.
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const platform::Folder dir = TERVOX_TRY_MAP(
      platform::Folder::open(folder), [](const platform::FolderError& e) { return TwoWayError::from_io(e.error); });
  return io_result(dir.sync());
}

// Removes the file a failed copy was writing; the copy's own failure is the
// one reported, so a failed removal only leaves a file nobody names.
void drop_partial(const platform::Folder& dir, const std::string& name) {
  if (!dir.remove_child(name)) return;
}

}  // namespace

// Puts the file `from` under this name and flushes the folder. `from` may lie outside the root,
// such as a stage file. Success means the source name is gone as well.
std::expected<void, TwoWayError> BeneathPath::move_from(const fs::path& from, bool replace) const {
  if (!parent_.is_open()) return missing();
  if (!TERVOX_TRY(io_result(parent_.move_in(from, name_, replace)))) {
    // Another file system: a flushed copy in a fresh temporary of the target
    // folder is renamed over the name, then the source goes.
    platform::OpenOptions no_link;
    no_link.follow_link = false;
    platform::File in = TERVOX_TRY(io_result(platform::open_file(from, no_link)));
    // The temporary sits in the target folder so that the final rename stays within one file
    // system and readers never see a half-written file under the real name.
    const std::string temp = "." + new_random_id() + ".moving";
    platform::File out = TERVOX_TRY(io_result(parent_.create_exclusive(temp, 0666)));
    // Each step runs only if the one before succeeded, and any failure removes the temporary. Once
    // the rename has passed, the temporary name no longer exists and later errors leave the new
    // file in place.
    auto copied = internal::copy_and_sync(in, out);
    if (copied) copied = io_result(out.close());
    if (copied) copied = io_result(parent_.rename(temp, name_, replace));
    if (!copied) {
      drop_partial(parent_, temp);
      return copied;
    }
    // The new name must be on disk before the source is removed; otherwise a power loss could take
    // both.
    TERVOX_TRY(io_result(parent_.sync()));
    TERVOX_TRY(io_result(in.close()));
    if (auto removed = platform::remove_file(from); !removed && removed.error().kind() != IoErrorKind::NotFound) {
      return std::unexpected(TwoWayError::from_io(removed.error()));
    }
    return sync_parent_of(from);
  }
  return io_result(parent_.sync());
}

// A file that is already gone counts as removed, so the step can be repeated after an interrupted
// run.
std::expected<void, TwoWayError> BeneathPath::remove() const {
  if (!parent_.is_open()) return {};
  if (auto removed = parent_.remove_child(name_); !removed && removed.error().kind() != IoErrorKind::NotFound) {
    return std::unexpected(TwoWayError::from_io(removed.error()));
  }
  return {};
}

// Hashes from the file's current offset to its end and leaves the offset there, so a caller that
// reads the content again must seek back first.
std::expected<std::string, TwoWayError> sha256_of(platform::File& file) {
  constexpr std::string_view kUnavailableText = "SHA-256 is unavailable";
  Sha256 hash;
  if (!hash.ok()) return std::unexpected(TwoWayError(TwoWayErrorKind::Io, std::string(kUnavailableText)));
  std::vector<char> buffer(kCopyBlock);
  while (true) {
    const std::size_t n = TERVOX_TRY(io_result(file.read(std::span<char>(buffer))));
    if (n == 0) break;
    hash.update(buffer.data(), n);
  }
  auto hex = hash.finish();
  if (!hex) return std::unexpected(TwoWayError(TwoWayErrorKind::Io, std::string(kUnavailableText)));
  return std::move(*hex);
}

std::expected<std::string, TwoWayError> file_identity(const fs::path& path) {
  // Read from the file's metadata (links followed, as an open would),
  // without opening it: no descriptor per file, and a special file cannot
  // block the caller.
  auto meta = platform::read_file_metadata(path);
  if (!meta) return std::unexpected(TwoWayError::from_io(meta.error()));
  return identity_of(*meta);
}

// Device, inode and creation time together tell a file from a later one that reuses its inode
// number. Device 1, inode 5 and no birth time give "1-000000005-000000000".
std::string identity_of(const platform::FileMetadata& meta) {
  std::uint64_t birth = 0;
  // A missing or pre-1970 creation time leaves birth at 0. Otherwise it is counted in 100-ns
  // ticks: one second and 250 ns after 1970 adds 10000002 ticks.
  if (meta.created && meta.created->seconds >= 0) {
    birth = kTicksTo1970 + static_cast<std::uint64_t>(meta.created->seconds) * 10000000ULL +
            meta.created->nanoseconds / 100;
  }
  // "%llx-%llx%08llx-%llx%08llx" of device, inode and birth, without the
  // cost of a formatted print for every file of a folder.
  char text[96];
  char* end = text;
  // `width` is a minimum, filled with zeros: 0xab at width 8 gives "000000ab". The low halves need
  // the full 8 digits, or different values could print alike. Three 64-bit values and two dashes
  // take at most 50 characters, well within `text`.
  const auto hex = [&](std::uint64_t value, int width) {
    char digits[16];
    const auto written = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    for (auto pad = written - digits; pad < width; ++pad) *end++ = '0';
    end = std::copy(digits, written, end);
  };
  hex(meta.device, 1);
  *end++ = '-';
  hex(meta.inode >> 32, 1);
  hex(meta.inode & 0xffffffffULL, 8);
  *end++ = '-';
  hex(birth >> 32, 1);
  hex(birth & 0xffffffffULL, 8);
  return std::string(text, end);
}

// Reads the part after the last dash; only zeros there mean that identity_of had no usable
// creation time. An empty text gives false.
bool identity_has_birth_time(std::string_view identity) {
  const std::size_t dash = identity.rfind('-');
  const std::string_view birth = dash == std::string_view::npos ? identity : identity.substr(dash + 1);
  return birth.find_first_not_of('0') != std::string_view::npos;
}

// Copies the file beside itself under a name made from its content hash. Calling it again for
// unchanged content finds the earlier copy and returns its name without writing.
std::expected<std::string, TwoWayError> keep_local_copy(const fs::path& root, std::string_view relative) {
  const BeneathPath source = TERVOX_TRY(BeneathPath::open(root, relative));
  platform::File in = TERVOX_TRY(source.open_read());
  const std::string hash = TERVOX_TRY(sha256_of(in));
  const std::string copy_name = std::string(relative) + " (локальная копия " + hash.substr(0, 16) + ")";
  const BeneathPath copy = TERVOX_TRY(BeneathPath::open(root, copy_name));

  if (TERVOX_TRY(copy.stat())) {
    platform::File existing = TERVOX_TRY(copy.open_read());
    // Only the first 16 of the 64 hash digits are in the name, and the copy may have been edited
    // since, so its whole content is compared before it is accepted.
    if (TERVOX_TRY(sha256_of(existing)) == hash) return copy_name;
    return std::unexpected(TwoWayError::refused(std::string(kCopyTargetTakenText)));
  }
  platform::File out = TERVOX_TRY(copy.create_exclusive());
  // Hashing left the offset at the end; without the seek the copy would be empty.
  TERVOX_TRY(io_result(in.seek(0)));
  TERVOX_TRY(internal::copy_and_sync(in, out));
  TERVOX_TRY(io_result(out.close()));
  TERVOX_TRY(io_result(in.close()));
  return copy_name;
}

// The copy is complete and flushed before the original is removed, so the content keeps at least
// one name throughout. If the file no longer matches `expected_hash`, it stays and the copy stays
// too.
std::expected<std::string, TwoWayError> move_to_local_copy(const fs::path& root, std::string_view relative,
                                                           std::string_view expected_hash) {
  std::string copy_name = TERVOX_TRY(keep_local_copy(root, relative));
  const BeneathPath file = TERVOX_TRY(BeneathPath::open(root, relative));
  platform::File in = TERVOX_TRY(file.open_read());
  if (TERVOX_TRY(sha256_of(in)) != expected_hash) {
    return std::unexpected(TwoWayError::refused(std::string(kLocalChangedText)));
  }
  TERVOX_TRY(io_result(in.close()));
  TERVOX_TRY(file.remove());
  return copy_name;
}

// Writes "<backup>.json" beside the backup. Only the note's content is flushed here; the journal
// flushes the folder before it inserts the row.
std::expected<void, TwoWayError> write_backup_note(const fs::path& backup, std::string_view job_id,
                                                   std::string_view original_path,
                                                   const std::optional<std::string>& expected_hash) {
  // Callers also come here when there was no file to back up; then there is nothing to describe
  // and no note is written.
  if (auto st = platform::stat_no_follow(backup); !st) {
    if (st.error().kind() == IoErrorKind::NotFound) return {};
    return std::unexpected(TwoWayError::from_io(st.error()));
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return std::unexpected(TwoWayError(TwoWayErrorKind::Io, "system clock is before 1970"));
  nlohmann::json note = nlohmann::json::object();  // keys sorted
  note["backup"] = backup.string();
  note["created_unix"] = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  note["job_id"] = job_id;
  note["original_path"] = original_path;
  note["sha256"] = expected_hash ? nlohmann::json(*expected_hash) : nlohmann::json(nullptr);
  std::string text;
  // The text is built before the note file is created, so a failure here leaves no empty note
  // behind.
  try {
    text = note.dump(2);
  } catch (const nlohmann::json::exception& e) {  // a path that is not valid UTF-8
    return std::unexpected(TwoWayError(TwoWayErrorKind::Io, e.what()));
  }
  fs::path note_path = backup;
  note_path += ".json";
  platform::File out = TERVOX_TRY(internal::create_new_file(note_path));
  TERVOX_TRY(io_result(out.write_all(text)));
  TERVOX_TRY(io_result(out.sync()));
  return io_result(out.close());
}

}  // namespace tervox::two_way
