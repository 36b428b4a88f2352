#include "tervox/updater/handover.h"

#include <exception>
#include <optional>
#include <system_error>

#include "tervox/foundation/expected.h"
#include "tervox/platform/atomic_file.h"
#include "tervox/platform/data_dir.h"
#include "tervox/platform/file_metadata.h"
#include "tervox/platform/file_ops.h"
#include "tervox/platform/process.h"
#include "tervox/updater/staging.h"
#include "tervox/updater/update_command.h"
#include "update_files.h"

namespace tervox::updater {
namespace {

bool not_before(const platform::FileTime& a, const platform::FileTime& b) {
  return a.seconds != b.seconds ? a.seconds > b.seconds : a.nanoseconds >= b.nanoseconds;
}

// Whether last-update.json beside the plan records a failure at least as
// recent as the plan: the installer already tried this plan and could not
// delete it, and handing it over again would fail again at every start.
bool plan_already_failed(const std::filesystem::path& plan_path, const platform::FileMetadata& plan) {
  const auto result_path = plan_path.parent_path() / kResultFileName;
  auto result = platform::read_file_metadata(result_path);
  if (!result || !not_before(result->modified, plan.modified)) return false;
  auto text = platform::read_whole_file(result_path);
  if (!text) return false;
  auto failed = json::read_record<FailedResult>(*text);
  return failed && failed->status == "error";
}

std::expected<bool, UpdateError> hand_over(const std::filesystem::path& updates_dir, const UpdaterConfig& config) {
  const auto plan_path = updates_dir / kPlanFileName;
  auto metadata = platform::read_file_metadata(plan_path);
  if (!metadata) return false;
  if (plan_already_failed(plan_path, *metadata)) return false;
  // Only a folder, a plan and a program that no other user can change are
  // acted on (the launch below checks them again, as it reads them).
  const platform::File folder = TERVOX_TRY(internal::open_own_folder(updates_dir));
  Pending plan = TERVOX_TRY(internal::read_own_plan_at(folder, kPlanFileName, plan_path));
  if (!TERVOX_TRY(is_newer_version(plan.manifest.version, config.app_version))) return false;

  const std::filesystem::path target = TERVOX_TRY(internal::canonical_path(plan.target));
  const std::filesystem::path program = TERVOX_TRY(internal::running_program(config));
  if (target != program) return std::unexpected(std::string(kOtherProgramText));
  const platform::File staged = TERVOX_TRY(internal::open_own_program(folder, plan.source));
  TERVOX_TRY(verify_update_file(staged, plan.manifest, config));

  plan.parent_pid = platform::current_process_id();
  const std::string text = TERVOX_TRY(json::write_record(plan));
  TERVOX_TRY(platform::overwrite_file(plan_path, text));
  TERVOX_TRY(launch_update_installer(plan_path, config));
  return true;
}

// What the installer did once the new program runs: nothing after that may
// start it again or record a failure.
struct Installed {
  std::filesystem::path backup;
};

// A failure of the installation, and the program to start again: set only
// when the plan passed every check before it, as only then is the program
// at the resolved target the one that staged it (the previous program, or
// that program again after a rollback).
struct InstallFailure {
  UpdateError error;
  std::optional<std::filesystem::path> restart;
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

// The installation up to the new program's start: the plan and its checks, the wait, the
// swap and the start of the new program.
std::expected<Installed, InstallFailure> install_and_start(const Pending& plan,
                                                           const std::optional<std::filesystem::path>& launched_by,
                                                           const UpdaterConfig& config) {
  auto fail = [](UpdateError error, std::optional<std::filesystem::path> restart = std::nullopt) {
    return std::unexpected(InstallFailure{std::move(error), std::move(restart)});
  };
  if (auto valid = validate_manifest(plan.manifest, config); !valid) return fail(std::move(valid).error());
  auto program = internal::running_program(config);
  if (!program) return fail(std::move(program).error());
  auto source = internal::canonical_path(plan.source);
  if (!source) return fail(std::move(source).error());
  if (*program != *source || !is_same_version(plan.manifest.version, config.app_version)) {
    return fail(std::string(kInstallerMismatchText));
  }
  // The target is resolved once, here, and every step below works on that
  // one path: a link in the plan's path re-pointed later changes nothing of
  // what is checked, replaced, backed up or started. A target that cannot be
  // resolved names no program to replace.
  auto resolved = internal::canonical_path(plan.target);
  if (!resolved) return fail(std::string(kBadProgramPathText));
  const std::filesystem::path& target = *resolved;
  if (auto checked = check_target(target, launched_by); !checked) return fail(std::move(checked).error());
  if (auto waited = wait_for_parent_exit(plan.parent_pid, config); !waited) {
    return fail(std::move(waited).error(), target);
  }
  // The wait can be long: a plan's path that now leads elsewhere is refused
  // rather than followed, and nothing is started, as the program there may
  // be another one.
  if (auto again = internal::canonical_path(plan.target); !again || *again != target) {
    return fail(std::string(kTargetMovedText));
  }
  auto backup = install_update_binary(plan.source, target, plan.manifest, config);
  if (!backup) return fail(std::move(backup).error(), target);
  if (auto started = platform::start_detached(target, {}); !started) {
    // The previous program takes its name back in one step; should that
    // fail too, the new one stays in place and the text says what failed.
    (void)platform::rename_replace_durable(*backup, target);
    return fail(std::string(kRolledBackPrefix) + started.error().text(), target);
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

// The plan at `plan_path` when it is one of ours: the plan file of the
// profile's own updates folder, a regular file itself (not a link), that
// reads as a plan for a program staged in that folder. A folder or plan that
// another user could have changed is refused as such (kNotPrivateText).
std::expected<Pending, UpdateError> read_own_plan(const std::filesystem::path& plan_path,
                                                  const std::filesystem::path& folder) {
  if (plan_path.filename() != kPlanFileName) return std::unexpected(std::string(kNotAPlanText));
  auto opened = internal::open_own_folder(folder);
  auto plan = opened ? internal::read_own_plan_at(*opened, kPlanFileName, plan_path)
                     : std::expected<Pending, UpdateError>(std::unexpected(std::move(opened).error()));
  if (!plan) {
    const bool shared = error_text(plan.error()) == kNotPrivateText;
    return std::unexpected(std::string(shared ? kNotPrivateText : kNotAPlanText));
  }
  auto source = internal::canonical_path(plan->source);
  if (!source || source->parent_path() != folder) return std::unexpected(std::string(kNotAPlanText));
  return std::move(*plan);
}

std::optional<std::string> run_installer(const std::filesystem::path& plan_path,
                                         const std::optional<std::filesystem::path>& launched_by,
                                         const UpdaterConfig& config) {
  const auto folder = own_updates_folder(config);
  // A path outside the profile's updates folder is no plan of ours: nothing
  // there is touched, and standard error is the only place to say so.
  if (!in_folder(plan_path, folder)) return std::string(kNotAPlanText);
  auto plan = read_own_plan(plan_path, *folder);
  // The outcome is recorded and the plan dropped where possible; what cannot
  // be done here cannot be reported to anyone either (the installer has no
  // window). A plan left behind after a recorded failure is not handed over
  // again (see plan_already_failed).
  if (!plan) {
    // Anything else in the folder stays as it is.
    (void)write_update_result(*folder, FailedResult{error_text(plan.error())});
    return std::nullopt;
  }
  auto installed = install_and_start(*plan, launched_by, config);
  if (!installed) {
    (void)write_update_result(*folder, FailedResult{error_text(installed.error().error)});
    (void)platform::remove_file(plan_path);
    // After a failure only the program that staged the plan runs again,
    // under its own name, and only when the plan proved it is that program.
    // No one is left to tell when it does not start; the user starts it.
    if (const auto& restart = installed.error().restart) (void)platform::start_detached(*restart, {});
    return std::nullopt;
  }
  // The new program runs: a result that cannot be written or a plan that
  // cannot be deleted must not start it again nor record a failure over the
  // installation. The new program ignores a plan that is not newer than it.
  (void)write_update_result(*folder, InstalledResult{installed->backup.string(), "installed", plan->manifest.version});
  (void)platform::remove_file(plan_path);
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
  TERVOX_TRY(verify_update_binary(staged, manifest, config));
  if (!target.has_parent_path()) return std::unexpected(std::string(kBadFolderText));
  if (!target.is_absolute() || !platform::is_executable_file(target)) {
    return std::unexpected(std::string(kBadProgramPathText));
  }
  auto canonical_staged = internal::canonical_path(staged);
  auto canonical_target = internal::canonical_path(target);
  if (canonical_staged.has_value() == canonical_target.has_value() &&
      (!canonical_staged || *canonical_staged == *canonical_target)) {
    return std::unexpected(std::string(kBadProgramPathText));
  }
  const auto installing = internal::beside_program(target, ".exe.installing");
  const auto backup =
      internal::beside_program(target, ".previous-" + std::to_string(internal::unix_millis(config)) + ".exe");

  // The copy runs with the permission bits of the program it replaces.
  const platform::FileMetadata current = TERVOX_TRY(platform::read_file_metadata(target));
  TERVOX_TRY(platform::copy_file_flushed(staged, installing, current.permissions & 0777));
  TERVOX_TRY(verify_update_binary(installing, manifest, config));
  // The previous program keeps its name until the copy takes it in one
  // rename: at no moment is there no program, or half of one, under it.
  TERVOX_TRY(platform::link_or_copy(target, backup));
  if (auto moved = platform::rename_replace(installing, target); !moved) {
    // The previous program is still in place; its second name goes, as the
    // backup would have been renamed back. A name left behind is a copy of
    // the program that no one runs.
    (void)platform::remove_file(backup);
    return std::unexpected(std::string(kInstallCancelledPrefix) + moved.error().text());
  }
  // The new program is in place now; a folder that cannot be flushed only
  // leaves the rename to the file system's own pace (a crash before it
  // lands brings the previous program back, which also runs).
  (void)platform::sync_folder(target.parent_path());
  return backup;
}

}  // namespace tervox::updater
