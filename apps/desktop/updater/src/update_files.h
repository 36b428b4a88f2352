#pragma once
// Helpers the updater's steps share: paths and names of the program files,
// the updates folder held open, and the plan's and the result's reading and
// writing through it.
//
// Every step (staging, the waiter's launch, the start-up hand-over, the
// installer) opens and checks the updates folder once, with
// open_own_updates_folder, and then works only through that descriptor:
// every open, create, write, mode change, rename and removal is relative to
// it, never through a link and never waiting on what is no regular file. A
// folder swapped in at the path after the check is never read, written or
// waited on; a folder that was refused has nothing written into it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tervox/platform/directory.h"
#include "tervox/platform/file.h"
#include "tervox/platform/io_error.h"
#include "tervox/updater/errors.h"
#include "tervox/updater/staging.h"
#include "tervox/updater/update_config.h"

namespace tervox::updater::internal {

// The largest plan or result file read: a plan holds two paths and a
// manifest, a few KiB; a larger file is no plan (nor a result) and is never
// read.
inline constexpr std::size_t kRecordFileLimit = 64 * 1024;

// The canonical form of `path` (links resolved, every component existing),
// or the file system's error.
[[nodiscard]] std::expected<std::filesystem::path, IoError> canonical_path(const std::filesystem::path& path);

// The running program's file, made canonical.
[[nodiscard]] std::expected<std::filesystem::path, IoError> running_program(const UpdaterConfig& config);

// `<name><suffix>` for the program file name `name`, without a trailing
// ".exe" (in any case), so that names formed from the program's keep their
// texts: "<name>.exe.installing", "<name>.previous-<ms>.exe".
std::string beside_name(std::string_view name, std::string_view suffix);

// Same length and the same bytes with ASCII letters compared without case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// The failure of a walk below a held folder, as the updater reports it.
UpdateError folder_error(platform::FolderError error);

// The files of the updates folder that a step trusts for what they hold.
// A folder, plan or program that another user owns, or that the group or
// others can write, is refused with kNotPrivateText: someone else could have
// put anything there, or could replace it between its check and its use.
//
// The updates folder `path`, open and checked: the profile folder that
// holds it (a link to it followed) must be this user's alone, as only then
// can no one else put another folder at `path` (profile_not_private_text
// otherwise); the folder itself is opened below it without following a
// link.
// With Make, a missing updates folder is made (0700) in the profile that
// passed its check.
enum class MissingFolder { Fail, Make };
[[nodiscard]] std::expected<platform::Folder, UpdateError> open_own_updates_folder(
    const std::filesystem::path& path, MissingFolder missing = MissingFolder::Fail);
// The plan `name` in the open `folder`: a regular file (a link, a FIFO or a
// folder there is refused without waiting), checked, at most
// kRecordFileLimit bytes (kNotAPlanText otherwise), and read through the
// descriptor that was checked. `shown` names it in errors.
[[nodiscard]] std::expected<Pending, UpdateError> read_own_plan_at(const platform::Folder& folder,
                                                                   std::string_view name,
                                                                   const std::filesystem::path& shown);
// The staged program `source`, open: an absolute path whose folder is the
// open `folder` (kNotAPlanText otherwise), opened relative to that folder, a
// regular file and never a link, and checked.
[[nodiscard]] std::expected<platform::File, UpdateError> open_own_program(const platform::Folder& folder,
                                                                          const std::filesystem::path& source);
// The plan's `target` names the running `program` (canonical): an absolute
// path (kBadProgramPathText otherwise: a relative one would be resolved
// against whatever folder the step runs in) that resolves to it
// (kOtherProgramText otherwise).
[[nodiscard]] std::expected<void, UpdateError> check_plan_target(const std::filesystem::path& target,
                                                                 const std::filesystem::path& program);

// Whether only this user can change the open `file` (kNotPrivateText
// otherwise).
[[nodiscard]] std::expected<void, UpdateError> only_user_can_change(const platform::File& file);

// The whole text of the open regular `file`, when it holds at most
// kRecordFileLimit bytes; none when it holds more.
[[nodiscard]] std::expected<std::optional<std::string>, UpdateError> read_record_text(platform::File& file);

// Replaces the record `name` of the open `folder` (the plan, the result)
// with `text`, crash-safely through "<name>.<temp_suffix>". Anything at
// `name` that is no regular file (a FIFO, a folder, a link) is refused and
// stays as it is.
[[nodiscard]] std::expected<void, UpdateError> write_own_record(const platform::Folder& folder, std::string_view name,
                                                                std::string_view text, std::string_view temp_suffix);

// The test hold of `config` at `step` (update_config.h); nothing without one.
inline void test_hold(const UpdaterConfig& config, std::string_view step) {
  if (config.test_hold) config.test_hold(step);
}

// install_update_binary (handover.h) for the verified program open at
// `staged` and the program `target` (absolute) of the open `folder`, its
// own folder: every step (the checks of the target, the installing copy,
// the backup, the rename) is made relative to `folder`, never through a
// link.
[[nodiscard]] std::expected<std::filesystem::path, UpdateError> install_in_folder(const platform::File& staged,
                                                                                  const platform::Folder& folder,
                                                                                  const std::filesystem::path& target,
                                                                                  const Manifest& manifest,
                                                                                  const UpdaterConfig& config);

// Wall-clock milliseconds since 1970 (0 before it).
std::uint64_t unix_millis(const UpdaterConfig& config);

}  // namespace tervox::updater::internal
