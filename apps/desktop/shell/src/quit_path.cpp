#include "quit_path.h"

#include <gio/gio.h>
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
  // What the session bus still has to send goes out before the process
  // leaves, the tray host's answer to the click on "quit" among it.
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, &QuitPath::on_bus, this);
  // The session refresher is not joined: a renewal under way may wait on
  // the network far longer than the grace time, and leaving ends it anyway.
  g_timeout_add(static_cast<guint>(kQuitPoll.count()), &QuitPath::poll, this);
}

void QuitPath::on_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<QuitPath*>(data);
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (bus == nullptr) {
    // No session bus: nothing waits to be sent.
    self->bus_flushed();
    return;
  }
  g_dbus_connection_flush(bus, nullptr, &QuitPath::on_flushed, self);
  g_object_unref(bus);
}

void QuitPath::on_flushed(GObject* bus, GAsyncResult* result, gpointer data) {
  // A flush that failed has a connection that sends nothing more anyway.
  (void)g_dbus_connection_flush_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  static_cast<QuitPath*>(data)->bus_flushed();
}

void QuitPath::bus_flushed() {
  bus_flushed_ = true;
  if (workers_stopped()) leave_process(code_);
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
  if ((self->bus_flushed_ && self->workers_stopped()) || std::chrono::steady_clock::now() >= self->deadline_) {
    leave_process(self->code_);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace tervox::shell
