#include "tervox/queue/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "runner_start.h"
#include "tervox/account/recovery_code.h"
#include "tervox/foundation/expected.h"
#include "tervox/runtime/folder_settings_guard.h"
#include "tervox/runtime/phase_progress.h"
#include "tervox/runtime/store_lock.h"
#include "tervox/store/jobs.h"
#include "tervox/sync_engine/job_runner.h"
#include "two_way_road.h"

namespace tervox::queue {
namespace {

using namespace std::chrono_literals;
namespace progress = runtime::progress;

// How long the runner's end steps back before it tries the store again while
// it holds the queue-state lock.
constexpr auto kStoreRetryPause = 10ms;

constexpr std::string_view kConflictMessage =
    "Откройте «Решения» у папки: выберите версии файлов и подтвердите либо отмените удаления";
constexpr std::string_view kUnfinishedMessage = "Есть незавершённые задания. Проверьте статусы папок и журнал";

struct RunnerContext {
  QueueApp app;
  std::string session;
  std::optional<sync_engine::MasterKeyBytes> master_key;
};

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::ranges::find(ids, id) != ids.end();
}

std::optional<sync_engine::MasterKeyBytes> key_bytes(const std::optional<secrets::MasterKey>& key) {
  if (!key) return std::nullopt;
  sync_engine::MasterKeyBytes bytes;
  std::ranges::copy(key->span(), bytes.begin());
  return bytes;
}

// Store writes of the runner whose failures are dropped: a job's status is
// advisory next to the queue's own record, and the runner must go on.
void write_job_outcome(const QueueApp& app, const std::string& job_id, bool stopped, const std::string& error) {
  auto locked = runtime::lock_store(*app.app->store);
  if (!locked) return;
  store::StoreConnection& conn = **locked;
  if (stopped) {
    (void)store::set_job_status(conn, job_id, store::SyncJobStatus::Stopped);  // dropped: see above
  } else {
    // A job the deletion safeguard paused keeps showing that it waits for a review.
    (void)store::set_run_error(conn, job_id, error);  // dropped: see above
  }
}

// The end of a queue, under the held queue-state lock; the store is only
// tried. Answers false when the store was busy (the caller releases the
// queue-state lock, waits and tries again).
bool end_queue(runtime::SyncRuntime& rt, runtime::SyncRuntimeState& s, runtime::SharedStore& shared) {
  auto tried = runtime::try_lock_store(shared);
  if (!tried) return false;
  // A poisoned store skips the store steps.
  store::StoreConnection* conn = *tried ? &***tried : nullptr;
  if (rt.stop_requested.load()) {
    if (conn != nullptr) {
      for (const auto& id : s.queued_job_ids) {
        // dropped: the queue's own record says "paused"
        (void)store::set_job_status(*conn, id, store::SyncJobStatus::Paused);
      }
    }
    s.queued_job_ids.clear();
    s.running = false;
    s.status = "paused";
  } else {
    s.running = false;
    s.status = "completed";
    const bool failure_shown = s.message.starts_with("Ошибка");
    if (!failure_shown) s.message = std::string(kQueueFinishedText);
    if (conn != nullptr) {
      if (auto jobs = store::list_jobs(*conn)) {
        const auto has = [&](store::SyncJobStatus status) {
          return std::ranges::any_of(
              *jobs, [&](const store::SyncJobSummary& j) { return j.status == store::job_status_text(status); });
        };
        if (has(store::SyncJobStatus::Conflict)) {
          s.status = "conflict";
          s.message = std::string(kConflictMessage);
        } else if (has(store::SyncJobStatus::Error)) {
          s.status = "error";
          if (!failure_shown) s.message = std::string(kUnfinishedMessage);
        }
      }
    }
  }
  s.current_job_id.reset();
  s.current_root_name.reset();
  s.active_workers = 0;
  return true;
}

// One pass of the runner loop: the next job id, or none once the queue ended.
std::optional<std::string> next_job_or_end(const QueueApp& app) {
  runtime::SyncRuntime& rt = *app.runtime;
  for (;;) {
    auto locked = rt.state.lock();
    if (!locked) {
      // A holder failed halfway: the queue can no longer be trusted, but it
      // must not stay "running" for ever.
      auto guard = std::move(locked).error().into_inner();
      guard->running = false;
      guard->status = "error";
      guard->message = std::string(kQueueUnavailableText);
      return std::nullopt;
    }
    runtime::SyncRuntimeState& s = **locked;
    if (!rt.stop_requested.load() && !s.queued_job_ids.empty()) {
      std::string id = s.queued_job_ids.front();
      s.queued_job_ids.erase(s.queued_job_ids.begin());
      rt.control.reset();
      s.current_job_id = id;
      return id;
    }
    if (end_queue(rt, s, *app.app->store)) return std::nullopt;
    // Busy store: step back so the job run that holds it can report.
    { auto release = std::move(*locked); }
    std::this_thread::sleep_for(kStoreRetryPause);
  }
}

void clear_running_after_failure(runtime::SyncRuntime& rt, std::string_view what) {
  auto locked = rt.state.lock();
  auto guard = locked ? std::move(*locked) : std::move(locked).error().into_inner();
  guard->running = false;
  guard->status = "error";
  guard->message = fmt::format("Ошибка очереди: {}", what);
  guard->current_job_id.reset();
  guard->current_root_name.reset();
  guard->active_workers = 0;
}

void sequence_runner(const RunnerContext& ctx) {
  const QueueApp& app = ctx.app;
  try {
    const sync_engine::JobRunContext job_ctx = app.job_context();
    const runtime::AppHandle handle = app.handle();
    while (auto id = next_job_or_end(app)) {
      auto ran = sync_engine::run_sync_job(job_ctx, ctx.session, ctx.master_key, *id);
      if (ran) {
        runtime::report_phase_progress(handle, progress::JobFinished{});
      } else {
        const bool stopped = app.runtime->stop_requested.load() || app.runtime->control.is_stopped();
        // The job's recorded error and the queue's message show the run's text.
        const std::string text = error_text(ran.error());
        write_job_outcome(app, *id, stopped, text);
        runtime::report_phase_progress(handle, progress::JobFailed{*id, stopped, text});
      }
      runtime::report_phase_progress(handle, progress::JobLeft{});
    }
  } catch (const std::exception& e) {
    clear_running_after_failure(*app.runtime, e.what());
  } catch (...) {
    clear_running_after_failure(*app.runtime, "unknown");
  }
}

// Also the top of its own thread: nothing it meets leaves it.
void job_stopper(const QueueApp& app, const std::string& job_id) noexcept {
  try {
    auto conn = store::open_store_connection(app.app->database_path());
    if (!conn) return;
    // dropped: the job only shows as not stopped yet
    (void)store::set_job_status(*conn, job_id, store::SyncJobStatus::Stopped);
  } catch (...) {
    // Out of memory: as above, the job only shows as not stopped yet.
  }
}

}  // namespace

sync_engine::JobRunContext QueueApp::job_context() const {
  sync_engine::JobRunContext ctx;
  ctx.app = handle();
  ctx.data_dir = app->data_dir;
  ctx.device_public_id = app->device_public_id;
  ctx.service = service;
  ctx.read_master_key =
      [secrets = secrets]() -> std::expected<std::optional<sync_engine::MasterKeyBytes>, sync_engine::SyncEngineError> {
    auto key = secrets::current_master_key(*secrets);
    // The engine below does not know the credential store: the key's
    // failure reaches it, and the job's record, as its text.
    if (!key) return std::unexpected(error_text(key.error()));
    return key_bytes(*key);
  };
  ctx.two_way = internal::two_way_road();
  ctx.clock = clock;
  return ctx;
}

QueueApp make_queue_app(std::shared_ptr<app_state::AppState> app, std::shared_ptr<secrets::SecretState> secrets,
                        std::shared_ptr<runtime::SyncRuntime> runtime, const account::AccountService& service) {
  return QueueApp{std::move(app), std::move(secrets), std::move(runtime), service, service.clock};
}

std::expected<void, QueueError> start_sync_sequence(const QueueApp& app, std::string_view job_id,
                                                    const std::optional<std::vector<std::string>>& ordered_job_ids) {
  runtime::SyncRuntime& rt = *app.runtime;
  if (rt.maintenance.load()) return std::unexpected(std::string(runtime::kFolderSettingsBusyText));
  auto session = secrets::current_session(*app.secrets);
  if (!session) return std::unexpected(session.error());
  auto key = secrets::current_master_key(*app.secrets);
  if (!key) return std::unexpected(key.error());

  std::vector<store::SyncJobSummary> jobs;
  {
    auto conn = TERVOX_TRY(store::open_store_connection(app.app->database_path()));
    jobs = TERVOX_TRY(store::list_jobs(conn));
  }
  const auto known = [&](std::string_view id) {
    return std::ranges::any_of(jobs, [&](const store::SyncJobSummary& j) { return j.id == id; });
  };
  if (!known(job_id)) return std::unexpected(std::string("Папка не найдена"));
  const std::vector<std::string> requested =
      ordered_job_ids ? *ordered_job_ids : std::vector<std::string>{std::string(job_id)};
  for (const auto& id : requested) {
    for (const auto& j : jobs) {
      if (j.id == id && j.status == store::job_status_text(store::SyncJobStatus::NeedsBinding)) {
        return std::unexpected(std::string("Сначала подтвердите импортированные папки через «Папки сервера»"));
      }
    }
  }
  if (!*key) {
    for (const auto& j : jobs) {
      if (contains(requested, j.id) && j.encryption == store::EncryptionMode::Encrypted) {
        return std::unexpected(std::string(account::kKeyRecoveryRequiredText));
      }
    }
  }

  auto locked = rt.state.lock();
  if (!locked) return std::unexpected(std::string(kQueueUnavailableText));
  runtime::SyncRuntimeState& s = **locked;
  if (rt.maintenance.load())
    return std::unexpected(std::string("Устанавливается обновление или сохраняются настройки"));
  for (const auto& id : requested) {
    if (!known(id) || s.current_job_id == id || contains(s.queued_job_ids, id)) continue;
    s.queued_job_ids.push_back(id);
  }
  if (s.running) {
    s.total_jobs = s.completed_jobs + s.queued_job_ids.size() + 1;
    s.message = fmt::format("{} · ожидают {}", s.message, s.queued_job_ids.size());
    return {};
  }
  if (s.queued_job_ids.empty()) return std::unexpected(std::string("Нет папок для запуска"));
  rt.stop_requested.store(false);
  rt.control.reset();
  s.running = true;
  s.status = "queued";
  s.message = "Очередь запускается";
  s.completed_jobs = 0;
  s.total_jobs = s.queued_job_ids.size();
  s.processed_files = 0;
  s.uploaded_files = 0;
  { auto release = std::move(*locked); }

  return internal::start_or_put_back(rt, [&] {
    RunnerContext ctx{app, std::string(session->view()), key_bytes(*key)};
    std::thread(sequence_runner, std::move(ctx)).detach();
  });
}

std::expected<void, QueueError> stop_sync_sequence(runtime::SyncRuntime& rt) {
  bool running = false;
  {
    auto locked = rt.state.lock();
    if (!locked) return std::unexpected(std::string(kQueueUnavailableText));
    running = (*locked)->running;
  }
  if (running) {
    rt.stop_requested.store(true);
    rt.control.stop();
  }
  return {};
}

namespace {

std::expected<void, QueueError> pause_or_resume(runtime::SyncRuntime& rt, std::string_view job_id, bool pause,
                                                std::string_view refusal) {
  auto locked = rt.state.lock();
  if (!locked) return std::unexpected(std::string(kQueueUnavailableText));
  if (!(*locked)->running || (*locked)->current_job_id != job_id) return std::unexpected(std::string(refusal));
  if (pause) {
    rt.control.pause();
  } else {
    rt.control.resume();
  }
  return {};
}

}  // namespace

std::expected<void, QueueError> pause_sync_job(runtime::SyncRuntime& rt, std::string_view job_id) {
  return pause_or_resume(rt, job_id, true, "Пауза доступна для выполняемой папки");
}

std::expected<void, QueueError> resume_sync_job(runtime::SyncRuntime& rt, std::string_view job_id) {
  return pause_or_resume(rt, job_id, false, "Нет приостановленной передачи этой папки");
}

std::expected<void, QueueError> stop_sync_job(const QueueApp& app, std::string_view job_id) {
  runtime::SyncRuntime& rt = *app.runtime;
  {
    auto locked = rt.state.lock();
    if (!locked) return std::unexpected(std::string(kQueueUnavailableText));
    runtime::SyncRuntimeState& s = **locked;
    if (s.running && s.current_job_id == job_id) {
      rt.control.stop();
      return {};
    }
    const auto it = std::ranges::find(s.queued_job_ids, job_id);
    if (it == s.queued_job_ids.end()) return {};
    s.queued_job_ids.erase(it);
    s.total_jobs = s.queued_job_ids.size() + s.completed_jobs + (s.current_job_id ? 1 : 0);
  }
  std::string id(job_id);
  try {
    std::thread(job_stopper, app, id).detach();
  } catch (...) {
    job_stopper(app, id);  // no thread to spare: mark the job here
  }
  return {};
}

}  // namespace tervox::queue
