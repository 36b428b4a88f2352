// The sync queue: starting, stopping and pausing it, its status, and one job
// run outside it.

#include "command_table.h"
#include "tervox/app_state/app_state.h"
#include "tervox/queue/commands.h"
#include "tervox/queue/queue_app.h"
#include "tervox/queue/single_run.h"
#include "tervox/runtime/sync_runtime.h"

namespace tervox::commands::internal {
namespace {

using app_state::AppState;
using runtime::SyncRuntime;
using secrets::SecretState;

// The queue's handle over the application's states. The command names the
// states it declares; the others are looked up for the body by the names
// the queue gives them.
Taken<queue::QueueApp> queue_app(Call& call, std::shared_ptr<AppState> app, std::shared_ptr<SecretState> secrets,
                                 std::shared_ptr<SyncRuntime> runtime) {
  // A null pointer means the calling command did not take that state itself. The lookup then
  // happens here, after the caller's own arguments were taken, so a bad jobId is refused before an
  // absent state is noticed.
  if (!app) app = TERVOX_TRY(take_state<AppState>(call, "state"));
  if (!secrets) secrets = TERVOX_TRY(take_state<SecretState>(call, "secrets"));
  if (!runtime) runtime = TERVOX_TRY(take_state<SyncRuntime>(call, "runtime"));
  // Ownership of the three states moves into the handle, so the command must not use its own
  // pointers afterwards. The service is passed by dereferencing what service_of finds for the
  // application.
  return queue::make_queue_app(std::move(app), std::move(secrets), std::move(runtime), *service_of(call.app));
}

// States come first, then the arguments in declared order. TERVOX_TRY leaves at the first failure,
// so this order decides which refusal the page gets.
Answer start_sync_sequence(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  auto secrets = TERVOX_TRY(take_state<SecretState>(call, "secrets"));
  auto runtime = TERVOX_TRY(take_state<SyncRuntime>(call, "runtime"));
  auto job_id = TERVOX_TRY(take_text(call, "jobId"));
  // An absent or null list gives none, while an empty list is still a list and goes on as one.
  // With jobId "j1" and an empty list, the queue answers that there are no folders to start.
  auto ordered = TERVOX_TRY(take_optional<std::vector<std::string>>(call, "orderedJobIds"));
  auto queue = TERVOX_TRY(queue_app(call, std::move(app), std::move(secrets), std::move(runtime)));
  return reply(queue::start_sync_sequence(queue, job_id, ordered));
}

Answer stop_sync_sequence(Call& call) {
  auto runtime = TERVOX_TRY(take_state<SyncRuntime>(call, "runtime"));
  return reply(queue::stop_sync_sequence(*runtime));
}

Answer pause_sync_job(Call& call) {
  auto runtime = TERVOX_TRY(take_state<SyncRuntime>(call, "runtime"));
  auto job_id = TERVOX_TRY(take_text(call, "jobId"));
  return reply(queue::pause_sync_job(*runtime, job_id));
}

Answer resume_sync_job(Call& call) {
  auto runtime = TERVOX_TRY(take_state<SyncRuntime>(call, "runtime"));
  auto job_id = TERVOX_TRY(take_text(call, "jobId"));
  return reply(queue::resume_sync_job(*runtime, job_id));
}

// Takes just the runtime up front and hands queue_app two nulls, so the application and secret
// states are looked up after jobId has been accepted.
Answer stop_sync_job(Call& call) {
  auto runtime = TERVOX_TRY(take_state<SyncRuntime>(call, "runtime"));
  auto job_id = TERVOX_TRY(take_text(call, "jobId"));
  auto queue = TERVOX_TRY(queue_app(call, nullptr, nullptr, std::move(runtime)));
  return reply(queue::stop_sync_job(queue, job_id));
}

Answer sync_runtime_status(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  auto runtime = TERVOX_TRY(take_state<SyncRuntime>(call, "runtime"));
  // The runtime is moved into the handle, but the application state is passed by reference, so the
  // local pointer has to last until the reply is built.
  return reply(runtime::sync_runtime_status(app_state::runtime_handle(*app, std::move(runtime))));
}

// The runtime is the state left to queue_app here, hence the null in the last place.
Answer run_archive_queue(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  auto secrets = TERVOX_TRY(take_state<SecretState>(call, "secrets"));
  auto job_id = TERVOX_TRY(take_text(call, "jobId"));
  auto queue = TERVOX_TRY(queue_app(call, std::move(app), std::move(secrets), nullptr));
  return reply(queue::run_archive_queue(queue, job_id));
}

// Names are matched exactly, so renaming an entry breaks the page's calls.
constexpr Command kCommands[] = {
    {"start_sync_sequence", Runs::Call, &start_sync_sequence},
    {"stop_sync_sequence", Runs::Call, &stop_sync_sequence},
    {"pause_sync_job", Runs::Call, &pause_sync_job},
    {"resume_sync_job", Runs::Call, &resume_sync_job},
    {"stop_sync_job", Runs::Call, &stop_sync_job},
    {"sync_runtime_status", Runs::Call, &sync_runtime_status},
    {"run_archive_queue", Runs::Call, &run_archive_queue},
};

}  // namespace

// The table has static storage, so the span stays valid after the return.
std::span<const Command> queue_commands() { return kCommands; }

}  // namespace tervox::commands::internal
