// Sync jobs, their folders and settings, server folders and the imports of
// earlier settings.

#include "command_table.h"
#include "tervox/commands/blocking_bodies.h"
#include "tervox/folder_tree/folder_tree.h"
#include "tervox/folder_tree/subfolder_mode.h"
#include "tervox/jobs/job_lifecycle.h"
#include "tervox/jobs/job_mode.h"
#include "tervox/jobs/job_views.h"
#include "tervox/jobs/remote_roots.h"
#include "tervox/jobs/snapshots.h"
#include "tervox/legacy/legacy_config.h"
#include "tervox/profile_import/commands.h"
#include "tervox/two_way_commands/job_maintenance.h"
#include "tervox/two_way_commands/pull.h"

namespace tervox::commands::internal {
namespace {

using app_state::AppState;
using runtime::SyncRuntime;
using secrets::SecretState;

// Bodies that return an Answer do their work before they return. Each takes its states, then its
// arguments, and gives the result of the called function to reply, which makes the page's answer
// from it.
Answer sync_jobs(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  return reply(jobs::sync_jobs(*app));
}

Answer add_job(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  // The whole structure sits under the one key "request". A number in its place is refused as
  // "expected struct AddJobRequest", and no job function runs.
  auto request = TERVOX_TRY(take_request<jobs::AddJobRequest>(call));
  return reply(jobs::add_job(*app, request));
}

Answer job_status(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  auto job_id = TERVOX_TRY(take_text(call, "jobId"));
  return reply(jobs::job_status(*app, job_id));
}

// The mode is taken as plain text, so the argument step accepts every string. An unknown one such
// as "sideways" is refused by jobs::set_job_mode, in that function's own words.
Answer set_job_mode(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  auto secrets = TERVOX_TRY(take_state<SecretState>(call, "secrets"));
  auto runtime = TERVOX_TRY(take_state<SyncRuntime>(call, "runtime"));
  auto job_id = TERVOX_TRY(take_text(call, "jobId"));
  auto mode = TERVOX_TRY(take_text(call, "mode"));
  return reply(jobs::set_job_mode(*app, *secrets, *runtime, *service_of(call.app), job_id, mode));
}

Answer set_job_priority(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  auto job_id = TERVOX_TRY(take_text(call, "jobId"));
  // Just the type is checked here; which words count as a priority is left to the function called.
  auto priority = TERVOX_TRY(take_text(call, "priority"));
  return reply(jobs::set_job_priority(*app, job_id, priority));
}

// The runtime is taken along with the application state, as deleting a job needs both. If the
// runtime cannot be taken, the call ends before jobId is read.
Answer delete_sync_job(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  auto runtime = TERVOX_TRY(take_state<SyncRuntime>(call, "runtime"));
  auto job_id = TERVOX_TRY(take_text(call, "jobId"));
  return reply(jobs::delete_sync_job(*app, *runtime, job_id));
}

Answer clear_content_index(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  auto runtime = TERVOX_TRY(take_state<SyncRuntime>(call, "runtime"));
  auto job_id = TERVOX_TRY(take_text(call, "jobId"));
  return reply(two_way_commands::clear_content_index(*app, *runtime, job_id));
}

Answer scan_sync_job(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  auto job_id = TERVOX_TRY(take_text(call, "jobId"));
  return reply(two_way_commands::scan_sync_job(*app, job_id));
}

// An id that names no job still passes the argument step, since it is a valid string. The refusal
// then comes from jobs::provision_sync_job.
Answer provision_sync_job(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  auto secrets = TERVOX_TRY(take_state<SecretState>(call, "secrets"));
  auto job_id = TERVOX_TRY(take_text(call, "jobId"));
  return reply(jobs::provision_sync_job(*app, *secrets, *service_of(call.app), job_id));
}

Answer pull_remote_changes(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  auto secrets = TERVOX_TRY(take_state<SecretState>(call, "secrets"));
  auto job_id = TERVOX_TRY(take_text(call, "jobId"));
  return reply(two_way_commands::pull_remote_changes(*app, *secrets, *service_of(call.app), job_id));
}

Answer create_snapshot(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  auto secrets = TERVOX_TRY(take_state<SecretState>(call, "secrets"));
  auto request = TERVOX_TRY(take_request<jobs::SnapshotRequest>(call));
  return reply(jobs::create_snapshot(*app, *secrets, *service_of(call.app), request));
}

Answer sync_conflicts(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  auto job_id = TERVOX_TRY(take_text(call, "jobId"));
  return reply(two_way_commands::sync_conflicts(*app, job_id));
}

// The three texts are taken in the order jobId, path, choice. If path and choice are both
// mistyped, the page hears of path.
Answer resolve_sync_conflict(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  auto job_id = TERVOX_TRY(take_text(call, "jobId"));
  auto path = TERVOX_TRY(take_text(call, "path"));
  auto choice = TERVOX_TRY(take_text(call, "choice"));
  return reply(two_way_commands::resolve_sync_conflict(*app, job_id, path, choice));
}

Answer confirm_sync_deletion(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  auto job_id = TERVOX_TRY(take_text(call, "jobId"));
  auto path = TERVOX_TRY(take_text(call, "path"));
  auto fingerprint = TERVOX_TRY(take_text(call, "fingerprint"));
  // The flag must be a JSON boolean: the number 5 is refused, and nothing is read as approval by
  // default. It is taken last, so the job, path and fingerprint it applies to have been accepted
  // before it.
  auto approve = TERVOX_TRY(take_flag(call, "approve"));
  return reply(two_way_commands::confirm_sync_deletion(*app, job_id, path, fingerprint, approve));
}

Answer import_bound_remote_jobs(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  auto secrets = TERVOX_TRY(take_state<SecretState>(call, "secrets"));
  return reply(jobs::import_bound_remote_jobs(*app, *secrets, *service_of(call.app)));
}

Answer import_legacy_configuration(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  return reply(legacy::import_legacy_configuration(*app));
}

Answer profile_info(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  return reply(profile_import::profile_info(*app));
}

// Listed below as Runs::Task, so it runs on the worker pool. A slow listing holds one of that
// pool's two threads for as long as it takes.
Answer folder_children(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  auto job_id = TERVOX_TRY(take_text(call, "jobId"));
  auto relative_path = TERVOX_TRY(take_text(call, "relativePath"));
  return reply(folder_tree::folder_children(*app, job_id, relative_path));
}

// An empty relativePath is a valid text and reaches the body, which answers "Select a subfolder".
// The argument step refuses it just when it is absent or not a string.
Answer set_subfolder_mode(Call& call) {
  auto app = TERVOX_TRY(take_state<AppState>(call, "state"));
  auto secrets = TERVOX_TRY(take_state<SecretState>(call, "secrets"));
  auto runtime = TERVOX_TRY(take_state<SyncRuntime>(call, "runtime"));
  auto job_id = TERVOX_TRY(take_text(call, "jobId"));
  auto relative_path = TERVOX_TRY(take_text(call, "relativePath"));
  auto mode = TERVOX_TRY(take_text(call, "mode"));
  return reply(
      folder_tree::set_subfolder_mode(*app, *secrets, *runtime, *service_of(call.app), job_id, relative_path, mode));
}

// Returns the work instead of an answer: this step runs on the worker pool and the lambda later on
// the blocking pool. The lambda therefore refers to the application handle and not to the call,
// and the handle must still exist when it runs.
Taken<Work> remote_roots(Call& call) {
  return Work([&app = call.app] { return reply(server_roots_blocking(app)); });
}

// The request is taken before the Work is made, so a bad one is refused without using a blocking
// thread. It is moved into the lambda because the local ends when this step returns, before the
// work is done.
Taken<Work> attach_remote_root(Call& call) {
  auto request = TERVOX_TRY(take_request<jobs::AttachRemoteRootRequest>(call));
  return Work([&app = call.app, request = std::move(request)] { return reply(map_folders_blocking(app, request)); });
}

// An absent or null sourcePath is accepted and reaches the preview as none. A number is still
// refused, as the key is optional but its type is not.
Taken<Work> preview_profile_folders(Call& call) {
  auto source_path = TERVOX_TRY(take_optional<std::string>(call, "sourcePath"));
  return Work([&app = call.app, source_path = std::move(source_path)] {
    return reply(preview_old_profile_blocking(app, source_path));
  });
}

// The lambda owns the request, as in attach_remote_root. Capturing it by reference would leave the
// import reading a local that has ended.
Taken<Work> import_profile_folders(Call& call) {
  auto request = TERVOX_TRY(take_request<profile_import::ImportProfileRequest>(call));
  return Work(
      [&app = call.app, request = std::move(request)] { return reply(import_old_profile_blocking(app, request)); });
}

// The Runs value and the filled slot must agree. Call and Task entries give a body returning an
// Answer; Pool entries put nullptr there and give the step returning Work in the next place. The
// worker pool's two threads are sized for the two Task entries here, so a further one, or a
// long-running one, calls for another look at that number.
constexpr Command kCommands[] = {
    {"sync_jobs", Runs::Call, &sync_jobs},
    {"add_job", Runs::Call, &add_job},
    {"job_status", Runs::Call, &job_status},
    {"set_job_mode", Runs::Call, &set_job_mode},
    {"set_job_priority", Runs::Call, &set_job_priority},
    {"delete_sync_job", Runs::Call, &delete_sync_job},
    {"clear_content_index", Runs::Call, &clear_content_index},
    {"scan_sync_job", Runs::Call, &scan_sync_job},
    {"provision_sync_job", Runs::Call, &provision_sync_job},
    {"pull_remote_changes", Runs::Call, &pull_remote_changes},
    {"create_snapshot", Runs::Call, &create_snapshot},
    {"sync_conflicts", Runs::Call, &sync_conflicts},
    {"resolve_sync_conflict", Runs::Call, &resolve_sync_conflict},
    {"confirm_sync_deletion", Runs::Call, &confirm_sync_deletion},
    {"import_bound_remote_jobs", Runs::Call, &import_bound_remote_jobs},
    {"import_legacy_configuration", Runs::Call, &import_legacy_configuration},
    {"profile_info", Runs::Call, &profile_info},
    {"folder_children", Runs::Task, &folder_children},
    {"set_subfolder_mode", Runs::Task, &set_subfolder_mode},
    {"remote_roots", Runs::Pool, nullptr, &remote_roots},
    {"attach_remote_root", Runs::Pool, nullptr, &attach_remote_root},
    {"preview_profile_folders", Runs::Pool, nullptr, &preview_profile_folders},
    {"import_profile_folders", Runs::Pool, nullptr, &import_profile_folders},
};

}  // namespace

// The span refers to this file's own static table; the table of the same name in the queue's file
// is a separate one, as both are in unnamed namespaces.
std::span<const Command> sync_job_commands() { return kCommands; }

}  // namespace tervox::commands::internal
