#include "tervox/updater/update_command.h"

#include <exception>
#include <system_error>
#include <thread>

#include "tervox/app_state/app_state.h"
#include "tervox/app_state/state_registry.h"
#include "tervox/foundation/expected.h"
#include "tervox/platform/atomic_file.h"
#include "tervox/platform/directory.h"
#include "tervox/platform/io_error.h"
#include "tervox/platform/process.h"
#include "tervox/runtime/sync_runtime.h"
#include "tervox/updater/handover.h"
#include "tervox/updater/manifest.h"
#include "tervox/updater/staging.h"
#include "tervox/updater/update_runtime.h"
#include "update_files.h"

namespace tervox::updater {
namespace {

constexpr std::string_view kCommand = "download_update";

template <class Result>
std::expected<void, UpdateError> write_result(const platform::Folder& folder, const Result& result) {
  const std::string text = TERVOX_TRY(json::write_record(result));
  return internal::write_own_record(folder, kResultFileName, text, platform::kDefaultTempSuffix);
}

// Clears the update flag when the command leaves without a staged update.
class FlagRelease {
 public:
  explicit FlagRelease(UpdateRuntime& runtime) : runtime_(runtime) {}
  FlagRelease(const FlagRelease&) = delete;
  FlagRelease& operator=(const FlagRelease&) = delete;
  ~FlagRelease() {
    if (!kept_) runtime_.pending.store(false);
  }
  void keep() { kept_ = true; }

 private:
  UpdateRuntime& runtime_;
  bool kept_ = false;
};

std::expected<UpdateStatus, UpdateError> run_command(desktop::AppHandle& app, const UpdateCommandOptions& options) {
  const UpdaterConfig& config = options.config;
  auto runtime = app.registry().try_state<UpdateRuntime>();
  if (!runtime) return std::unexpected(app_state::unregistered_state_text("update", kCommand));
  if (runtime->pending.exchange(true)) {
    return UpdateStatus{"pending", config.app_version, std::string(kPendingMessage)};
  }
  FlagRelease release(*runtime);

  const std::optional<Manifest> checked = TERVOX_TRY(check_for_update(config));
  if (!checked) {
    return UpdateStatus{"current", config.app_version, std::string(kCurrentMessagePrefix) + config.app_version};
  }
  const Manifest& manifest = *checked;
  auto state = app.registry().try_state<app_state::AppState>();
  if (!state) return std::unexpected(app_state::unregistered_state_text("state", kCommand));
  const auto updates_dir = state->data_dir / kUpdatesFolderName;
  std::filesystem::path plan = TERVOX_TRY(stage_update(updates_dir, manifest, config));

  WaiterContext context{&app, std::move(plan), updates_dir, config, options.launch_installer};
  TERVOX_TRY(options.start_waiter([context = std::move(context)]() mutable { update_apply_worker(context); }));
  release.keep();
  return UpdateStatus{"pending", manifest.version, std::string(kStagedMessage)};
}

enum class WaiterStep { Wait, Launched, Recorded };

// One test of the waiter, under both locks: the installer started (the
// application must end) or its failure recorded; or wait on while something
// still runs or a lock is poisoned.
WaiterStep try_apply(WaiterContext& context, runtime::SyncRuntime& sync, app_state::AppState& state,
                     UpdateRuntime& update) {
  auto queue = sync.state.lock();
  if (!queue) return WaiterStep::Wait;
  auto backup = state.full_backup->status.lock();
  if (!backup) return WaiterStep::Wait;
  if ((*queue)->running || (*backup)->running || sync.maintenance.load()) return WaiterStep::Wait;
  sync.maintenance.store(true);
  // The updates folder is opened and checked once; the plan and the program
  // are read, and a failure recorded, only through it. Every open below
  // refuses what is no regular file instead of waiting on it, so nothing
  // here blocks while the two locks are held.
  internal::test_hold(context.config, "check");
  auto folder = internal::open_own_updates_folder(context.updates_dir);
  internal::test_hold(context.config, "checked");
  auto launched = !folder                    ? std::expected<void, UpdateError>(std::unexpected(folder.error()))
                  : context.launch_installer ? context.launch_installer(*folder, context.plan_path)
                                             : launch_update_installer(*folder, context.plan_path, context.config);
  // On success `maintenance` stays set, so no queue starts before the
  // process ends.
  if (launched) return WaiterStep::Launched;
  sync.maintenance.store(false);
  update.pending.store(false);
  // Nothing reads the result file back; a record that cannot be written
  // loses only the reason of a failure whose effect (no update) stays. A
  // folder that was refused has nothing written into it.
  if (folder) (void)write_update_result(*folder, FailedResult{error_text(launched.error())});
  return WaiterStep::Recorded;
}

}  // namespace

std::expected<void, UpdateError> write_update_result(const platform::Folder& folder, const InstalledResult& result) {
  return write_result(folder, result);
}

std::expected<void, UpdateError> write_update_result(const platform::Folder& folder, const FailedResult& result) {
  return write_result(folder, result);
}

std::expected<void, UpdateError> launch_update_installer(const std::filesystem::path& plan_path,
                                                         const UpdaterConfig& config) {
  const platform::Folder folder = TERVOX_TRY(internal::open_own_updates_folder(plan_path.parent_path()));
  return launch_update_installer(folder, plan_path, config);
}

std::expected<void, UpdateError> launch_update_installer(const platform::Folder& updates,
                                                         const std::filesystem::path& plan_path,
                                                         const UpdaterConfig& config) {
  // The plan and the staged program are read through the open folder: none
  // of them can be changed by another user, and the program started is the
  // descriptor that was verified, whatever its name names by then.
  const Pending plan = TERVOX_TRY(internal::read_own_plan_at(updates, plan_path.filename().native(), plan_path));
  // The plan may have changed since it was staged: its target must still be
  // this program, which the installer is told to expect.
  const std::filesystem::path program = TERVOX_TRY(internal::running_program(config));
  TERVOX_TRY(internal::check_plan_target(plan.target, program));
  const platform::File staged = TERVOX_TRY(internal::open_own_program(updates, plan.source));
  TERVOX_TRY(verify_update_file(staged, plan.manifest, config));
  internal::test_hold(config, "start");
  auto started =
      platform::start_detached_file(staged, plan.source, {"--apply-update", plan_path.string(), program.string()});
  if (!started) return std::unexpected(std::string(kInstallerStartFailedPrefix) + started.error().text());
  return {};
}

std::expected<void, UpdateError> start_waiter_thread(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::from_errno(e.code().value()));
  }
}

std::expected<UpdateStatus, UpdateError> download_update_blocking(desktop::AppHandle& app) {
  return download_update_blocking(app, UpdateCommandOptions{});
}

std::expected<UpdateStatus, UpdateError> download_update_blocking(desktop::AppHandle& app,
                                                                  const UpdateCommandOptions& options) {
  try {
    return run_command(app, options);
  } catch (const std::exception& e) {
    // Only an allocation can throw here; the flag was released on the way out.
    return std::unexpected(std::string(e.what()));
  }
}

void update_apply_worker(WaiterContext context) {
  try {
    auto& registry = context.app->registry();
    for (;;) {
      context.config.clock->sleep_for(context.config.apply_poll_interval);
      auto sync = registry.try_state<runtime::SyncRuntime>();
      auto state = registry.try_state<app_state::AppState>();
      auto update = registry.try_state<UpdateRuntime>();
      // A state not registered yet is a start-up still under way: wait.
      if (!sync || !state || !update) continue;
      const WaiterStep step = try_apply(context, *sync, *state, *update);
      if (step == WaiterStep::Wait) continue;
      // Asked with both locks released: the application's exit may wait
      // for workers that take them.
      if (step == WaiterStep::Launched) context.app->exit(0);
      return;
    }
  } catch (const std::exception& e) {
    // The top of the thread: the update is not installed, and a new command
    // may stage it again. The record is the only report left (see above).
    if (auto update = context.app->registry().try_state<UpdateRuntime>()) update->pending.store(false);
    if (auto folder = internal::open_own_updates_folder(context.updates_dir)) {
      (void)write_update_result(*folder, FailedResult{e.what()});
    }
  }
}

}  // namespace tervox::updater
