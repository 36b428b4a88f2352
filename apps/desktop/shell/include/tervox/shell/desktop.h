#pragma once
// The desktop role of the program: one window showing the packed page, a
// tray icon with its menu, and the shared states behind the page's commands.
//
// Start-up, in this order: the toolkit; the window (hidden); the set-up of
// the shared states (setup.h); the page in the window, which is then shown;
// the event loop. The application ends only through its quit path (the tray
// item "Завершить работу", SIGTERM, SIGINT, SIGHUP): workers are asked to
// stop and given a bounded time, then the process leaves with _exit, so no
// static destructor runs while a worker thread is alive.

#include "tervox/desktop/start_options.h"

namespace tervox::shell {

// Runs the desktop application; never returns. A failed start leaves with
// exit code 101 after one line on standard error ("Ошибка запуска Tervox Sync: "
// and the failing step's own text); every other end goes through the quit
// path or ends at set-up with code 0 (another instance already running, a
// staged update taking over).
[[noreturn]] void run_desktop(const desktop::StartOptions& options);

}  // namespace tervox::shell
