#pragma once
// The application's one way out once it runs:
//
//   request(code) --(main thread)--> stopping: window and tray hidden,
//     the sync queue stopped, a full backup cancelled, the status-file
//     writer told to end
//   stopping --no sync and no backup running and the session bus flushed,
//     or 3 s passed--> _exit(code)
//
// Leaving with _exit means no static destructor and no atexit handler runs
// while worker threads may still be alive; the index stays consistent
// through SQLite's journal, whatever a worker was doing. Only the first
// request counts.

#include <gio/gio.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "tervox/app_state/state_registry.h"

namespace tervox::shell {

// How long running transfers are given to stop before the process leaves.
inline constexpr std::chrono::milliseconds kQuitGrace{3000};
// How often the workers are looked at meanwhile.
inline constexpr std::chrono::milliseconds kQuitPoll{50};

// Flushes standard output and error, then leaves the process with `code`
// at once: no destructor of static objects and no atexit handler runs.
[[noreturn]] void leave_process(int code);

class QuitPath {
 public:
  // `hide` takes the window and the tray icon away; called on the main thread.
  QuitPath(app_state::StateRegistry& registry, std::function<void()> hide);
  QuitPath(const QuitPath&) = delete;
  QuitPath& operator=(const QuitPath&) = delete;

  // From any thread; the first request wins.
  void request(int code);

  // Set once the application is on its way out; the status-file writer ends on it.
  std::shared_ptr<const std::atomic<bool>> ending() const { return ending_; }

 private:
  void begin(int code);
  void stop_transfers();
  bool workers_stopped();
  static gboolean poll(gpointer self);
  static void on_bus(GObject* source, GAsyncResult* result, gpointer self);
  static void on_flushed(GObject* bus, GAsyncResult* result, gpointer self);
  void bus_flushed();

  app_state::StateRegistry& registry_;
  std::function<void()> hide_;
  std::atomic<bool> requested_{false};
  std::shared_ptr<std::atomic<bool>> ending_ = std::make_shared<std::atomic<bool>>(false);
  bool bus_flushed_ = false;  // main thread only
  int code_ = 0;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace tervox::shell
