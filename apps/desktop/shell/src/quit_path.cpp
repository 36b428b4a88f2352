#include "quit_path.h"

#include <glib.h>
#include <unistd.h>

#include <cstdio>

#include "gtk_support.h"
#include "tervox/queue/commands.h"

namespace tervox::shell {

void leave_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

QuitPath::QuitPath(app_state::StateRegistry& registry, std::function<void()> hide)
    : registry_(registry), hide_(std::move(hide)) {}

void QuitPath::request(int code) {
  if (requested_.exchange(true)) return;
  run_on_main_thread([this, code] { begin(code); });
}

void QuitPath::begin(int code) {
  code_ = code;
  deadline_ = std::chrono::steady_clock::now() + kQuitGrace;
  ending_->store(true);
  hide_();
  stop_transfers();
  // The session refresher is not joined: a renewal under way may wait on
  // the network far longer than the grace time, and leaving ends it anyway.
  if (workers_stopped()) leave_process(code_);
  g_timeout_add(static_cast<guint>(kQuitPoll.count()), &QuitPath::poll, this);
}

void QuitPath::stop_transfers() {
  if (auto runtime = registry_.try_state<runtime::SyncRuntime>()) {
    // A poisoned queue lock leaves nothing to stop here; workers_stopped
    // then sees no queue running.
    (void)queue::stop_sync_sequence(*runtime);
  }
  if (auto app = registry_.try_state<app_state::AppState>()) app->full_backup->cancel.store(true);
}

bool QuitPath::workers_stopped() {
  if (auto runtime = registry_.try_state<runtime::SyncRuntime>()) {
    auto state = runtime->state.lock();
    if (state && (*state)->running) return false;
  }
  if (auto app = registry_.try_state<app_state::AppState>()) {
    auto status = app->full_backup->status.lock();
    if (status && (*status)->running) return false;
  }
  return true;
}

gboolean QuitPath::poll(gpointer data) {
  auto* self = static_cast<QuitPath*>(data);
  // A queue that a start-up thread began after the first stop is stopped too.
  self->stop_transfers();
  if (self->workers_stopped() || std::chrono::steady_clock::now() >= self->deadline_) leave_process(self->code_);
  return G_SOURCE_CONTINUE;
}

}  // namespace tervox::shell
