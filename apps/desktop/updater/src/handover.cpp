#include "tervox/updater/handover.h"

#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>

#include "tervox/foundation/expected.h"
#include "tervox/platform/data_dir.h"
#include "tervox/platform/directory.h"
#include "tervox/platform/file_metadata.h"
#include "tervox/platform/file_ops.h"
#include "tervox/platform/process.h"
#include "tervox/platform/regular_file.h"
#include "tervox/updater/staging.h"
#include "tervox/updater/update_command.h"
#include "update_files.h"

namespace tervox::updater {
namespace {

bool not_before(const platform::FileTime& a, const platform::FileTime& b) {
  return a.seconds != b.seconds ? a.seconds > b.seconds : a.nanoseconds >= b.nanoseconds;
}

// Whether last-update.json of the open updates folder records a failure at
// least as recent as the plan modified at `plan_modified`: the installer
// already tried this plan and could not delete it, and handing it over
// again would fail again at every start. The result is trusted as a plan
// is: a regular file of this user's alone, of at most kRecordFileLimit
// bytes, read only after its check.
bool plan_already_failed(const platform::Folder& folder, const std::filesystem::path& shown,
                         const platform::FileTime& plan_modified) {
  auto result = folder.open_regular(kResultFileName, shown);
  if (!result || !internal::only_user_can_change(*result)) return false;
  auto metadata = result->metadata();
  if (!metadata || !not_before(metadata->modified, plan_modified)) return false;
  auto text = internal::read_record_text(*result);
  if (!text || !*text) return false;
  auto failed = json::read_record<FailedResult>(**text);
  return failed && failed->status == "error";
}

std::expected<bool, UpdateError> hand_over(const std::filesystem::path& updates_dir, const UpdaterConfig& config) {
  const auto plan_path = updates_dir / kPlanFileName;
  // Nothing staged, nothing to look at further. This look by path only
  // decides whether to go on: the plan is looked at again through the folder.
  if (!platform::read_file_metadata(plan_path)) return false;
  // The folder is opened and checked once, and everything below is read and
  // written through it: only a folder, a plan and a program that no other
  // user can change are acted on.
  internal::test_hold(config, "check");
  const platform::Folder folder = TERVOX_TRY(internal::open_own_updates_folder(updates_dir));
  internal::test_hold(config, "checked");
  const std::optional<platform::EntryStat> plan_entry = TERVOX_TRY(folder.stat_child(kPlanFileName));
  if (!plan_entry) return false;
  if (plan_already_failed(folder, updates_dir / kResultFileName, plan_entry->metadata.modified)) return false;
  Pending plan = TERVOX_TRY(internal::read_own_plan_at(folder, kPlanFileName, plan_path));
  if (!TERVOX_TRY(is_newer_version(plan.manifest.version, config.app_version))) return false;

  const std::filesystem::path program = TERVOX_TRY(internal::running_program(config));
  TERVOX_TRY(internal::check_plan_target(plan.target, program));
  const platform::File staged = TERVOX_TRY(internal::open_own_program(folder, plan.source));
  TERVOX_TRY(verify_update_file(staged, plan.manifest, config));

  plan.parent_pid = platform::current_process_id();
  const std::string text = TERVOX_TRY(json::write_record(plan));
  internal::test_hold(config, "rewrite");
  TERVOX_TRY(internal::write_own_record(folder, kPlanFileName, text, "tmp"));
  TERVOX_TRY(launch_update_installer(folder, plan_path, config));
  return true;
}

// The program the installer replaces: its resolved path, and its folder,
// opened once when the target was resolved and held from then on.
struct ProgramPlace {
  std::filesystem::path path;  // canonical
  std::string name;
  platform::Folder folder;
};

// Starts the program of `place` by its descriptor, as the hand-over starts
// the installer: what runs is the file under the program's name in the held
// folder, whatever the path names by then.
std::expected<void, UpdateError> start_program(const ProgramPlace& place) {
  const platform::File program =
      TERVOX_TRY_MAP(place.folder.open_regular(place.name, place.path), internal::folder_error);
  TERVOX_TRY(platform::start_detached_file(program, place.path.string(), {}));
  return {};
}

// What the installer did once the new program runs: nothing after that may
// start it again or record a failure.
struct Installed {
  std::filesystem::path backup;
};

// A failure of the installation; `restart`: the program at the target is
// started again, as it is the one that staged the plan (the previous program,
// or that program again after a rollback).
struct InstallFailure {
  UpdateError error;
  bool restart = false;
};

// The plan's target, resolved (`target`), is the program that staged the
// plan and started this installer (`launched_by`). The releases before this
// one start the installer without naming themselves; such a start is taken at
// its launch's word, as their own installers took it, or no installed release
// could ever update to this one. Every launch of this release and later ones
// names its program.
std::expected<void, UpdateError> check_target(const std::filesystem::path& target,
                                              const std::optional<std::filesystem::path>& launched_by) {
  if (!launched_by) return {};
  auto launcher = internal::canonical_path(*launched_by);
  if (!launcher || target != *launcher) return std::unexpected(std::string(kOtherProgramText));
  return {};
}

// The checks of the plan before the wait: this installer is the plan's
// verified program, and the plan's target is the program that started it.
// Answers the target's place: its path resolved once, here, and its folder
// opened, so that a link or a folder of the path changed later changes
// nothing of what is checked, replaced, backed up or started.
std::expected<ProgramPlace, UpdateError> check_plan(const Pending& plan,
                                                    const std::optional<std::filesystem::path>& launched_by,
                                                    const UpdaterConfig& config) {
  TERVOX_TRY(validate_manifest(plan.manifest, config));
  const std::filesystem::path program = TERVOX_TRY(internal::running_program(config));
  const std::filesystem::path source = TERVOX_TRY(internal::canonical_path(plan.source));
  if (program != source || !is_same_version(plan.manifest.version, config.app_version)) {
    return std::unexpected(std::string(kInstallerMismatchText));
  }
  // A relative target would be resolved against whatever folder the
  // installer was started in; one that cannot be resolved names no program.
  if (!std::filesystem::path(plan.target).is_absolute()) return std::unexpected(std::string(kBadProgramPathText));
  auto resolved = internal::canonical_path(plan.target);
  if (!resolved || !resolved->has_parent_path()) return std::unexpected(std::string(kBadProgramPathText));
  TERVOX_TRY(check_target(*resolved, launched_by));
  platform::Folder folder = TERVOX_TRY_MAP(platform::Folder::open(resolved->parent_path()), internal::folder_error);
  return ProgramPlace{*resolved, resolved->filename().native(), std::move(folder)};
}

// Whether the folder at `place`'s path, opened now, is the folder held since
// the target was resolved: a folder renamed or a link re-pointed meanwhile
// leads elsewhere.
std::expected<bool, UpdateError> still_in_place(const ProgramPlace& place, const std::filesystem::path& target) {
  auto again = internal::canonical_path(target);
  if (!again || *again != place.path) return false;
  auto now = platform::Folder::open(place.path.parent_path());
  if (!now) return false;
  const platform::FileMetadata held = TERVOX_TRY(place.folder.metadata());
  const platform::FileMetadata opened = TERVOX_TRY(now->metadata());
  return platform::is_same_file(held, opened);
}

// The installation after the checks: the wait, the swap and the start of
// the new program, all through the target's held folder.
std::expected<Installed, InstallFailure> install_and_start(const platform::Folder& updates, const Pending& plan,
                                                           const ProgramPlace& place, const UpdaterConfig& config) {
  auto fail = [](UpdateError error, bool restart = true) {
    return std::unexpected(InstallFailure{std::move(error), restart});
  };
  if (auto waited = wait_for_parent_exit(plan.parent_pid, config); !waited) return fail(std::move(waited).error());
  internal::test_hold(config, "installer-waited");
  // The wait can be long: a plan's path that now leads to another folder is
  // refused rather than followed, and nothing is started, as the program
  // there may be another one.
  auto in_place = still_in_place(place, plan.target);
  if (!in_place) return fail(std::move(in_place).error(), false);
  if (!*in_place) return fail(std::string(kTargetMovedText), false);
  internal::test_hold(config, "installer-install");
  auto staged = internal::open_own_program(updates, plan.source);
  if (!staged) return fail(std::move(staged).error());
  auto backup = internal::install_in_folder(*staged, place.folder, place.path, plan.manifest, config);
  if (!backup) return fail(std::move(backup).error());
  if (auto started = start_program(place); !started) {
    // The previous program takes its name back in one step; should that
    // fail too, the new one stays in place and the text says what failed.
    (void)place.folder.rename(backup->filename().native(), place.name, /*replace=*/true);
    return fail(std::string(kRolledBackPrefix) + error_text(started.error()));
  }
  return Installed{*backup};
}

// The profile's folder of plans that this installer acts on.
std::optional<std::filesystem::path> own_updates_folder(const UpdaterConfig& config) {
  if (config.updates_dir) return internal::canonical_path(*config.updates_dir).value_or(*config.updates_dir);
  auto data = platform::data_dir();
  if (!data) return std::nullopt;
  const auto folder = *data / kUpdatesFolderName;
  return internal::canonical_path(folder).value_or(folder);
}

// Whether `path` names a file in the profile's own updates folder.
bool in_folder(const std::filesystem::path& path, const std::optional<std::filesystem::path>& folder) {
  if (!folder || !path.has_parent_path()) return false;
  auto parent = internal::canonical_path(path.parent_path());
  return parent && *parent == *folder;
}

// The plan at `plan_path` when it is one of ours: the plan file of the open
// updates folder, a regular file itself (not a link), that reads as a plan
// for a program staged in that folder. A plan that another user could have
// changed is refused as such (kNotPrivateText).
std::expected<Pending, UpdateError> read_own_plan(const platform::Folder& updates,
                                                  const std::filesystem::path& plan_path) {
  if (plan_path.filename() != kPlanFileName) return std::unexpected(std::string(kNotAPlanText));
  auto plan = internal::read_own_plan_at(updates, kPlanFileName, plan_path);
  if (!plan) {
    const bool shared = error_text(plan.error()) == kNotPrivateText;
    return std::unexpected(std::string(shared ? kNotPrivateText : kNotAPlanText));
  }
  if (!internal::open_own_program(updates, plan->source)) return std::unexpected(std::string(kNotAPlanText));
  return std::move(*plan);
}

std::optional<std::string> run_installer(const std::filesystem::path& plan_path,
                                         const std::optional<std::filesystem::path>& launched_by,
                                         const UpdaterConfig& config) {
  const auto folder = own_updates_folder(config);
  // A path outside the profile's updates folder is no plan of ours: nothing
  // there is touched, and standard error is the only place to say so.
  if (!in_folder(plan_path, folder)) return std::string(kNotAPlanText);
  internal::test_hold(config, "installer-check");
  // From here on the folder is used only through this descriptor; a folder
  // that is refused has nothing written into it.
  auto updates = internal::open_own_updates_folder(*folder);
  if (!updates) return error_text(updates.error());
  internal::test_hold(config, "installer-checked");
  auto plan = read_own_plan(*updates, plan_path);
  // The outcome is recorded and the plan dropped where possible; what cannot
  // be done here cannot be reported to anyone either (the installer has no
  // window). A plan left behind after a recorded failure is not handed over
  // again (see plan_already_failed).
  if (!plan) {
    // Anything else in the folder stays as it is.
    (void)write_update_result(*updates, FailedResult{error_text(plan.error())});
    return std::nullopt;
  }
  auto place = check_plan(*plan, launched_by, config);
  auto installed = place ? install_and_start(*updates, *plan, *place, config)
                         : std::unexpected(InstallFailure{std::move(place).error(), false});
  if (!installed) {
    (void)write_update_result(*updates, FailedResult{error_text(installed.error().error)});
    (void)updates->remove_child(kPlanFileName);
    // After a failure only the program that staged the plan runs again,
    // under its own name in its own folder, and only when the plan proved it
    // is that program. No one is left to tell when it does not start; the
    // user starts it.
    if (installed.error().restart) (void)start_program(*place);
    return std::nullopt;
  }
  // The new program runs: a result that cannot be written or a plan that
  // cannot be deleted must not start it again nor record a failure over the
  // installation. The new program ignores a plan that is not newer than it.
  (void)write_update_result(*updates, InstalledResult{installed->backup.string(), "installed", plan->manifest.version});
  (void)updates->remove_child(kPlanFileName);
  return std::nullopt;
}

}  // namespace

std::expected<bool, UpdateError> resume_pending_update(const std::filesystem::path& updates_dir) {
  return resume_pending_update(updates_dir, UpdaterConfig::from_settings());
}

std::expected<bool, UpdateError> resume_pending_update(const std::filesystem::path& updates_dir,
                                                       const UpdaterConfig& config) {
  try {
    return hand_over(updates_dir, config);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<std::string> apply_update(const std::filesystem::path& plan_path,
                                        const std::optional<std::filesystem::path>& launched_by) {
  return apply_update(plan_path, launched_by, UpdaterConfig::from_settings());
}

std::optional<std::string> apply_update(const std::filesystem::path& plan_path,
                                        const std::optional<std::filesystem::path>& launched_by,
                                        const UpdaterConfig& config) {
  try {
    return run_installer(plan_path, launched_by, config);
  } catch (const std::exception& e) {
    // Only an allocation can throw; the installer ends as after any failure
    // it could not record.
    return std::string(e.what());
  }
}

std::expected<void, UpdateError> wait_for_parent_exit(std::uint32_t pid, const UpdaterConfig& config) {
  if (pid == 0 || pid == platform::current_process_id()) return std::unexpected(std::string(kBadProcessText));
  auto waited = platform::wait_for_process_end(pid, config.parent_exit_limit);
  if (!waited) return std::unexpected(std::string(kCannotWatchText));
  switch (*waited) {
    case platform::ProcessWait::Ended:
    case platform::ProcessWait::NotRunning:
      return {};
    case platform::ProcessWait::TimedOut:
    case platform::ProcessWait::Failed:
      break;
  }
  return std::unexpected(std::string(kStillRunningText));
}

std::expected<std::filesystem::path, UpdateError> install_update_binary(const std::filesystem::path& staged,
                                                                        const std::filesystem::path& target,
                                                                        const Manifest& manifest,
                                                                        const UpdaterConfig& config) {
  const platform::File file = TERVOX_TRY(platform::open_regular_file(staged));
  if (!target.has_parent_path()) return std::unexpected(std::string(kBadFolderText));
  if (!target.is_absolute()) return std::unexpected(std::string(kBadProgramPathText));
  auto folder = platform::Folder::open(target.parent_path());
  if (!folder) return std::unexpected(std::string(kBadProgramPathText));
  return internal::install_in_folder(file, *folder, target, manifest, config);
}

namespace internal {
namespace {

// Gives the program `name` of `folder` the second name `backup` and flushes
// the folder. Where the file system has no hard links, `backup` becomes a
// flushed copy with the program's permission bits.
std::expected<void, UpdateError> keep_backup(const platform::Folder& folder, const std::string& name,
                                             const std::string& backup) {
  if (auto linked = folder.link(name, backup); !linked) {
    const int err = linked.error().os_code();
    if (err != EPERM && err != EOPNOTSUPP && err != EMLINK) return std::unexpected(std::move(linked).error());
    const platform::File program = TERVOX_TRY_MAP(folder.open_regular(name, name), folder_error);
    const platform::FileMetadata metadata = TERVOX_TRY(program.metadata());
    platform::File copy = TERVOX_TRY(folder.create_exclusive(backup, metadata.permissions & 07777));
    TERVOX_TRY(copy.set_mode(metadata.permissions & 07777));
    TERVOX_TRY(platform::copy_contents_flushed(program, copy));
    TERVOX_TRY(copy.close());
  }
  TERVOX_TRY(folder.sync());
  return {};
}

}  // namespace

std::expected<std::filesystem::path, UpdateError> install_in_folder(const platform::File& staged,
                                                                    const platform::Folder& folder,
                                                                    const std::filesystem::path& target,
                                                                    const Manifest& manifest,
                                                                    const UpdaterConfig& config) {
  TERVOX_TRY(verify_update_file(staged, manifest, config));
  if (!target.has_parent_path()) return std::unexpected(std::string(kBadFolderText));
  const std::string name = target.filename().native();
  // The program replaced is a regular file with an execute bit in the held
  // folder (a link there is not followed), and not the staged file itself.
  const std::optional<platform::EntryStat> current = TERVOX_TRY(folder.stat_child(name));
  if (!target.is_absolute() || !current || current->type != platform::EntryType::Regular ||
      (current->metadata.permissions & 0111) == 0) {
    return std::unexpected(std::string(kBadProgramPathText));
  }
  const platform::FileMetadata staged_metadata = TERVOX_TRY(staged.metadata());
  if (platform::is_same_file(staged_metadata, current->metadata)) {
    return std::unexpected(std::string(kBadProgramPathText));
  }
  const std::string installing = beside_name(name, ".exe.installing");
  const std::string backup = beside_name(name, ".previous-" + std::to_string(unix_millis(config)) + ".exe");

  // The copy runs with the permission bits of the program it replaces; a
  // copy left by an interrupted installation goes first.
  if (auto removed = folder.remove_child(installing); !removed && removed.error().kind() != IoErrorKind::NotFound) {
    return std::unexpected(std::move(removed).error());
  }
  const unsigned mode = current->metadata.permissions & 0777;
  platform::File copy = TERVOX_TRY(folder.create_exclusive(installing, mode));
  TERVOX_TRY(copy.set_mode(mode));
  TERVOX_TRY(platform::copy_contents_flushed(staged, copy));
  TERVOX_TRY(verify_update_file(copy, manifest, config));
  TERVOX_TRY(copy.close());
  // The previous program keeps its name until the copy takes it in one
  // rename: at no moment is there no program, or half of one, under it.
  TERVOX_TRY(keep_backup(folder, name, backup));
  if (auto moved = folder.rename(installing, name, /*replace=*/true); !moved) {
    // The previous program is still in place; its second name goes, as the
    // backup would have been renamed back. A name left behind is a copy of
    // the program that no one runs.
    (void)folder.remove_child(backup);
    return std::unexpected(std::string(kInstallCancelledPrefix) + moved.error().text());
  }
  // The new program is in place now; a folder that cannot be flushed only
  // leaves the rename to the file system's own pace (a crash before it
  // lands brings the previous program back, which also runs).
  (void)folder.sync();
  return target.parent_path() / backup;
}

}  // namespace internal

}  // namespace tervox::updater
