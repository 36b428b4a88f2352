/*
 * Checks who can change the updates folder and the files in it, and reads or writes them only
 * through open handles. The folder is opened first: its handle is what the plan reader, the staged
 * program's opener and the record writer take, so none of them looks the folder up by path to
 * reach a file. The plan read this way supplies the source and target paths that the later checks
 * compare with the held folder and the running program. No state is kept between calls, and
 * failures come back as values for the caller to pass on.
 */
#include "update_files.h"

#include <system_error>

#include "tervox/foundation/expected.h"
#include "tervox/platform/file_metadata.h"
#include "tervox/platform/file_ops.h"
#include "tervox/platform/io_error.h"
#include "tervox/platform/ownership.h"
#include "tervox/platform/process.h"
#include "tervox/updater/handover.h"

namespace tervox::updater::internal {

// The error_code overload reports a missing component as a value instead of throwing.
std::expected<std::filesystem::path, IoError> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return canonical;
}

// Both sources end in canonical_path, which is what lets check_plan_target compare paths with a
// plain inequality.
std::expected<std::filesystem::path, IoError> running_program(const UpdaterConfig& config) {
  if (config.program_path) return canonical_path(*config.program_path);
  const std::filesystem::path program = TERVOX_TRY(platform::current_program_path());
  return canonical_path(program);
}

std::string beside_name(std::string_view name, std::string_view suffix) {
  constexpr std::string_view kExe = ".exe";
  // The strict comparison keeps a name that is just ".exe" whole and the subtraction from
  // wrapping. "App.EXE" with ".exe.installing" gives "App.exe.installing".
  if (name.size() > kExe.size() && equal_ignoring_ascii_case(name.substr(name.size() - kExe.size()), kExe)) {
    name.remove_suffix(kExe.size());
  }
  std::string formed(name);
  formed.append(suffix);
  return formed;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only A to Z are folded, so the locale has no effect and bytes outside ASCII must match
  // exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

UpdateError folder_error(platform::FolderError error) { return std::move(error.error); }

std::expected<void, UpdateError> only_user_can_change(const platform::File& file) {
  // A check that could not be made passes on its own error; only a definite "no" becomes
  // kNotPrivateText.
  if (!TERVOX_TRY(platform::writable_only_by_user(file))) return std::unexpected(std::string(kNotPrivateText));
  return {};
}

std::expected<platform::Folder, UpdateError> open_own_updates_folder(const std::filesystem::path& path,
                                                                     MissingFolder missing) {
  // A bare relative name has no parent, so its profile is the current folder.
  const std::filesystem::path profile_path = path.has_parent_path() ? path.parent_path() : ".";
  // The profile itself may be reached through a link of the user's (a data
  // folder moved elsewhere); what is checked and held is the folder it leads
  // to.
  const platform::Folder profile = TERVOX_TRY_MAP(platform::Folder::open_followed(profile_path), folder_error);
  if (!TERVOX_TRY(platform::writable_only_by_user(profile))) {
    return std::unexpected(profile_not_private_text(profile_path));
  }
  const std::string name = path.filename().native();
  if (missing == MissingFolder::Make) {
    // 0700 less the umask: never anyone's but this user's.
    if (auto made = profile.make_child(name, 0700); !made && made.error().kind() != IoErrorKind::AlreadyExists) {
      return std::unexpected(std::move(made).error());
    }
  }
  platform::Folder folder = TERVOX_TRY_MAP(profile.open_child(name), folder_error);
  TERVOX_TRY(only_user_can_change(folder.file()));
  return folder;
}

std::expected<std::optional<std::string>, UpdateError> read_record_text(platform::File& file) {
  if (file.size() > kRecordFileLimit) return std::optional<std::string>();
  // One byte past the limit is requested so that growth shows: 65536 bytes are accepted, while
  // 65537 mean the file is too large. Stopping at the limit would pass off a cut text as whole.
  std::string text = TERVOX_TRY(platform::read_start(file, kRecordFileLimit + 1));
  // Grown since the open: no more a record than a large file at the open.
  if (text.size() > kRecordFileLimit) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

std::expected<Pending, UpdateError> read_own_plan_at(const platform::Folder& folder, std::string_view name,
                                                     const std::filesystem::path& shown) {
  platform::File file = TERVOX_TRY_MAP(folder.open_regular(name, shown), folder_error);
  TERVOX_TRY(only_user_can_change(file));
  const std::optional<std::string> text = TERVOX_TRY(read_record_text(file));
  if (!text) return std::unexpected(std::string(kNotAPlanText));
  return TERVOX_TRY(json::read_record<Pending>(*text));
}

std::expected<platform::File, UpdateError> open_own_program(const platform::Folder& folder,
                                                            const std::filesystem::path& source) {
  // A path ending in a slash has no file name and would leave nothing to open in the folder.
  if (!source.is_absolute() || !source.has_filename()) return std::unexpected(std::string(kNotAPlanText));
  // The plan names its program by path, which must still lead to the held
  // folder: one swapped in at that path since is another folder.
  const platform::FileMetadata parent = TERVOX_TRY(platform::read_file_metadata(source.parent_path()));
  const platform::FileMetadata held = TERVOX_TRY(folder.metadata());
  // Identity is compared, not spelling, so another spelling of the same folder passes.
  if (!platform::is_same_file(parent, held)) return std::unexpected(std::string(kNotAPlanText));
  platform::File file = TERVOX_TRY_MAP(folder.open_regular(source.filename().native(), source), folder_error);
  TERVOX_TRY(only_user_can_change(file));
  return file;
}

std::expected<void, UpdateError> check_plan_target(const std::filesystem::path& target,
                                                   const std::filesystem::path& program) {
  if (!target.is_absolute()) return std::unexpected(std::string(kBadProgramPathText));
  auto resolved = canonical_path(target);
  // A target that cannot be resolved, such as a deleted one, gets the same answer as another
  // program's path.
  if (!resolved || *resolved != program) return std::unexpected(std::string(kOtherProgramText));
  return {};
}

std::expected<void, UpdateError> write_own_record(const platform::Folder& folder, std::string_view name,
                                                  std::string_view text, std::string_view temp_suffix) {
  const std::optional<platform::EntryStat> there = TERVOX_TRY(folder.stat_child(name));
  // An absent name passes, so the first record can be created.
  if (there && there->type != platform::EntryType::Regular) {
    return std::unexpected(IoError(IoErrorKind::InvalidInput, std::string(name) + " is not a regular file"));
  }
  TERVOX_TRY(folder.write_atomic(name, text, temp_suffix));
  return {};
}

std::uint64_t unix_millis(const UpdaterConfig& config) {
  const auto since = config.clock->wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock before 1970 gives a negative count, which the cast would turn into a huge number: -5
  // becomes 0 here.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace tervox::updater::internal
