#include "tervox/updater/handover.h"

#include <exception>
#include <optional>

#include "tervox/platform/atomic_file.h"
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

std::expected<bool, std::string> hand_over(const std::filesystem::path& updates_dir, const UpdaterConfig& config) {
  const auto plan_path = updates_dir / kPlanFileName;
  auto metadata = platform::read_file_metadata(plan_path);
  if (!metadata) return false;
  if (plan_already_failed(plan_path, *metadata)) return false;
  auto plan = internal::read_plan(plan_path);
  if (!plan) return std::unexpected(std::move(plan).error());
  auto newer = is_newer_version(plan->manifest.version, config.app_version);
  if (!newer) return std::unexpected(std::move(newer).error());
  if (!*newer) return false;

  auto target = internal::canonical_path(plan->target);
  if (!target) return std::unexpected(std::move(target).error());
  auto program = internal::running_program(config);
  if (!program) return std::unexpected(std::move(program).error());
  if (*target != *program) return std::unexpected(std::string(kOtherProgramText));
  if (auto verified = verify_update_binary(plan->source, plan->manifest, config); !verified) {
    return std::unexpected(std::move(verified).error());
  }

  plan->parent_pid = platform::current_process_id();
  auto text = json::write_record(*plan);
  if (!text) return std::unexpected(text.error().text());
  if (auto written = platform::overwrite_file(plan_path, *text); !written) {
    return std::unexpected(written.error().text());
  }
  if (auto launched = launch_update_installer(plan_path, config); !launched) {
    return std::unexpected(std::move(launched).error());
  }
  return true;
}

// What the installer did once the new program runs: nothing after that may
// start it again or record a failure.
struct Installed {
  std::filesystem::path backup;
};

// Steps 1 to 6 of the installation: the plan and its checks, the wait, the
// swap and the start of the new program.
std::expected<Installed, std::string> install_and_start(const std::filesystem::path& plan_path,
                                                        const UpdaterConfig& config, std::optional<Pending>& plan) {
  auto read = internal::read_plan(plan_path);
  if (!read) return std::unexpected(std::move(read).error());
  plan = std::move(*read);
  if (auto valid = validate_manifest(plan->manifest, config); !valid) return std::unexpected(std::move(valid).error());
  auto program = internal::running_program(config);
  if (!program) return std::unexpected(std::move(program).error());
  auto source = internal::canonical_path(plan->source);
  if (!source) return std::unexpected(std::move(source).error());
  if (*program != *source || plan->manifest.version != config.app_version) {
    return std::unexpected(std::string(kInstallerMismatchText));
  }
  if (auto waited = wait_for_parent_exit(plan->parent_pid, config); !waited) {
    return std::unexpected(std::move(waited).error());
  }
  auto backup = install_update_binary(plan->source, plan->target, plan->manifest, config);
  if (!backup) return std::unexpected(std::move(backup).error());
  if (auto started = platform::start_detached(plan->target, {}); !started) {
    // The previous program takes its name back in one step; should that
    // fail too, the new one stays in place and the text says what failed.
    (void)platform::rename_replace_durable(*backup, plan->target);
    return std::unexpected("Не удалось запустить новую версию; выполнен откат: " + started.error().text());
  }
  return Installed{*backup};
}

// Whether the failure path starts the program under the plan's target name
// again: only an installer that is the plan's program does, for a target
// that can run.
bool restarts_target(const Pending& plan, const UpdaterConfig& config) {
  if (!platform::is_executable_file(plan.target) || plan.manifest.version != config.app_version) return false;
  auto program = internal::running_program(config);
  auto source = internal::canonical_path(plan.source);
  if (!program && !source) return true;
  return program && source && *program == *source;
}

void record_failure(const std::filesystem::path& plan_path, const std::string& message, const UpdaterConfig& config) {
  auto plan = internal::read_plan(plan_path);
  const auto folder = plan_path.parent_path();
  // The outcome is recorded and the plan dropped where possible; what cannot
  // be done here cannot be reported to anyone either (the installer has no
  // window). A plan left behind after a recorded failure is not handed over
  // again (see plan_already_failed).
  (void)write_update_result(folder, FailedResult{message});
  (void)platform::remove_file(plan_path);
  if (plan && restarts_target(*plan, config)) {
    // No one is left to tell when the previous program does not start; the
    // user starts it again.
    (void)platform::start_detached(plan->target, {});
  }
}

void run_installer(const std::filesystem::path& plan_path, const UpdaterConfig& config) {
  std::optional<Pending> plan;
  auto installed = install_and_start(plan_path, config, plan);
  if (!installed) return record_failure(plan_path, installed.error(), config);
  // The new program runs: a result that cannot be written or a plan that
  // cannot be deleted must not start it again nor record a failure over the
  // installation. The new program ignores a plan that is not newer than it.
  (void)write_update_result(plan_path.parent_path(),
                            InstalledResult{installed->backup.string(), "installed", plan->manifest.version});
  (void)platform::remove_file(plan_path);
}

}  // namespace

std::expected<bool, std::string> resume_pending_update(const std::filesystem::path& updates_dir) {
  return resume_pending_update(updates_dir, UpdaterConfig::from_settings());
}

std::expected<bool, std::string> resume_pending_update(const std::filesystem::path& updates_dir,
                                                       const UpdaterConfig& config) {
  try {
    return hand_over(updates_dir, config);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void apply_update(const std::filesystem::path& plan_path) { apply_update(plan_path, UpdaterConfig::from_settings()); }

void apply_update(const std::filesystem::path& plan_path, const UpdaterConfig& config) {
  try {
    run_installer(plan_path, config);
  } catch (const std::exception&) {
    // Only an allocation can throw; the installer ends as after any failure
    // it could not record.
  }
}

std::expected<void, std::string> wait_for_parent_exit(std::uint32_t pid, const UpdaterConfig& config) {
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

std::expected<std::filesystem::path, std::string> install_update_binary(const std::filesystem::path& staged,
                                                                        const std::filesystem::path& target,
                                                                        const Manifest& manifest,
                                                                        const UpdaterConfig& config) {
  if (auto verified = verify_update_binary(staged, manifest, config); !verified) {
    return std::unexpected(std::move(verified).error());
  }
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
  auto current = platform::read_file_metadata(target);
  if (!current) return std::unexpected(current.error().text());
  if (auto copied = platform::copy_file_flushed(staged, installing, current->permissions & 0777); !copied) {
    return std::unexpected(copied.error().text());
  }
  if (auto verified = verify_update_binary(installing, manifest, config); !verified) {
    return std::unexpected(std::move(verified).error());
  }
  // The previous program keeps its name until the copy takes it in one
  // rename: at no moment is there no program, or half of one, under it.
  if (auto linked = platform::link_or_copy(target, backup); !linked) return std::unexpected(linked.error().text());
  if (auto moved = platform::rename_replace(installing, target); !moved) {
    // The previous program is still in place; its second name goes, as the
    // backup would have been renamed back. A name left behind is a copy of
    // the program that no one runs.
    (void)platform::remove_file(backup);
    return std::unexpected("Установка отменена, восстановлена прежняя версия: " + moved.error().text());
  }
  // The new program is in place now; a folder that cannot be flushed only
  // leaves the rename to the file system's own pace (a crash before it
  // lands brings the previous program back, which also runs).
  (void)platform::sync_folder(target.parent_path());
  return backup;
}

}  // namespace tervox::updater
