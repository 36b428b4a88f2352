/*
 * Starts, stops and reports a full backup without waiting for it to end. A start checks the
 * request, picks the folder to resume or makes a fresh one, claims the shared status record and
 * hands the run to a background thread, whose last act is to write the final status. A stop raises
 * the shared cancel flag and returns; the run notices the flag and ends itself. The record's
 * running mark, tested and set under one lock, keeps two runs from overlapping.
 */
#include "tervox/backup/commands.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "tervox/backup/runner.h"
#include "tervox/foundation/expected.h"
#include "tervox/foundation/ids.h"
#include "tervox/foundation/unicode.h"

namespace tervox::backup {
namespace {

namespace fs = std::filesystem;

// Text of ASCII whitespace alone gives an empty string, which the start then refuses as an
// unavailable target.
std::string trim_spaces(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// Nothing joins the thread, so `work` must own all it uses. False means the system could not
// create it and `work` will not run.
bool start_detached_thread(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void full_backup_worker(std::shared_ptr<app_state::FullBackupRuntime> runtime, std::string session,
                        fs::path folder, BackupChoices choices) {
  std::expected<void, BackupError> result;
  // An exception leaving a thread's function would terminate the process and skip the final
  // status, so it becomes a failed result here.
  try {
    result = run_full_backup(runtime, session, folder, choices, {});
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  finish_backup_status(*runtime, result);
}

std::expected<BackupStarted, BackupError> start_full_backup(app_state::AppState& app, secrets::SecretState& secrets,
                                                            const FullBackupRequest& request,
                                                            const ThreadStarter& start_thread) {
  if (!request.include_photos && !request.include_data) return std::unexpected(std::string(kNoPartChosenText));
  const fs::path target = trim_spaces(request.target_path);
  std::error_code ec;
  if (target.empty() || !fs::is_directory(target, ec)) return std::unexpected(std::string(kTargetUnavailableText));
  const auto session = TERVOX_TRY(secrets::current_session(secrets));
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::unexpected(std::string(kClockText));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();

  fs::path folder = target;
  // A plan file in the chosen folder means that folder is itself a backup, so it is resumed in
  // place. Otherwise a subfolder such as "backup-1700000000-<id>" is made; the random id keeps two
  // starts within the same second apart.
  if (!fs::is_regular_file(target / kPlanFileName, ec)) {
    folder = target / kBackupRootFolder / ("backup-" + std::to_string(seconds) + "-" + new_random_id());
    fs::create_directories(folder, ec);
    if (ec) {
      return std::unexpected("Не удалось создать каталог полной копии: " + IoError::from_errno(ec.value()).text());
    }
  }
  const std::string folder_text = utf8_lossy(folder.string());
  const std::shared_ptr<app_state::FullBackupRuntime> runtime = app.full_backup;
  {
    auto guard = runtime->status.lock();
    if (!guard) return std::unexpected(std::string(kBackupQueueUnavailableText));
    // Testing and setting `running` under one lock lets just one of two simultaneous starts
    // through. The cancel flag is cleared after the test, so a refused start cannot wipe out a
    // stop meant for the run in progress.
    if ((*guard)->running) return std::unexpected(std::string(kAlreadyRunningText));
    runtime->cancel.store(false);
    app_state::FullBackupStatus& s = **guard;
    s = app_state::FullBackupStatus{};
    s.running = true;
    s.status = "preparing";
    s.message = "Подготавливаем резервную копию…";
    s.target_path = folder_text;
  }
  const BackupChoices choices{request.include_photos, request.include_data, request.encrypted_containers};
  // The closure holds its own copies, the session text included, because the locals here are gone
  // once this call returns.
  const bool started = start_thread([runtime, session = std::string(session.view()), folder, choices] {
    full_backup_worker(runtime, session, folder, choices);
  });
  if (!started) {
    // The status says running; without a worker nothing would ever end it.
    finish_backup_status(*runtime, std::unexpected(std::string(kWorkerNotStartedText)));
    return std::unexpected(std::string(kWorkerNotStartedText));
  }
  return BackupStarted{folder_text};
}

std::expected<void, BackupError> stop_full_backup(app_state::AppState& app) {
  bool running = false;
  {
    auto guard = app.full_backup->status.lock();
    if (!guard) return std::unexpected(std::string(kBackupQueueUnavailableText));
    running = (*guard)->running;
  }
  // With no run under way the stop still succeeds and leaves the flag alone.
  if (running) app.full_backup->cancel.store(true);
  return {};
}

std::expected<app_state::FullBackupStatus, BackupError> full_backup_status(app_state::AppState& app) {
  auto guard = app.full_backup->status.lock();
  if (!guard) return std::unexpected(std::string(kStatusUnavailableText));
  // Returns a copy, so the caller reads it without holding the lock.
  return **guard;
}

}  // namespace tervox::backup
