#pragma once
// The tests' hands on a desktop program running in the test's desktop
// session (an X display and a session bus, see
// testing/desktop_session/run_in_desktop_session.sh).
//
//   auto tray = find_tray(app.pid(), kHangDetector); // its indicator on the bus
//   tray->title;                                   // "Tervox Sync v0.7.7"
//   click_tray_item(*tray, "Завершить работу");
//   auto window = find_window(app.pid(), 0ms);     // its top-level X window now
//   save_screenshot("shot.png");
//   auto lines = read_probe_lines(probe_file);     // what the webview probe saw

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tervox/testing/child_process.h"  // kHangDetector, the bound of the waits and calls here

namespace tervox::testing {

struct TrayItem {
  int id = 0;
  std::string label;
};

struct Tray {
  std::string bus_name;     // the program's unique name on the session bus
  std::string object_path;  // of the StatusNotifierItem
  std::string id;           // its Id property
  std::string title;        // its Title property
  std::string status;       // "Active", "Passive", ...
  std::vector<TrayItem> items;
};

// The indicator exported by the process `pid`, once it is on the bus; none
// when it has not appeared within `limit`.
std::optional<Tray> find_tray(pid_t pid, std::chrono::milliseconds limit);
// The indicators of `pid` on the bus right now.
std::vector<Tray> trays_of(pid_t pid);
// What the session bus shows of `pid` right now, for a test's failure
// message: its names, the objects below each, and the indicators with the
// number of their menu items.
std::string describe_bus_of(pid_t pid);
// Chooses the menu item with `label` as a tray host does when it is clicked.
bool click_tray_item(const Tray& tray, const std::string& label);
// Activates the indicator as a tray host does on a middle click.
bool secondary_activate(const Tray& tray);

struct WindowInfo {
  unsigned long id = 0;
  std::string title;
  int width = 0;
  int height = 0;
  bool viewable = false;
};

// The viewable top-level window of `pid` on the display (by _NET_WM_PID);
// none when it has none within `limit`.
std::optional<WindowInfo> find_window(pid_t pid, std::chrono::milliseconds limit);
// Waits until `pid` has no viewable top-level window; false when it still
// has one at `limit`.
bool wait_for_no_window(pid_t pid, std::chrono::milliseconds limit);
// Every viewable top-level window of `pid` right now.
std::vector<WindowInfo> windows_of(pid_t pid);

// Asks the top-level window of `pid` to close, as a window manager does for
// its close button (WM_DELETE_WINDOW).
bool request_window_close(pid_t pid);
bool request_window_close(const WindowInfo& window);

// The whole screen of $DISPLAY as a PNG file.
bool save_screenshot(const std::filesystem::path& png);
// The top-level window of `pid` alone as a PNG file.
bool save_window_screenshot(pid_t pid, const std::filesystem::path& png);

struct ProbeLine {
  std::string kind;
  std::string detail;  // JSON text
};

// The whole lines the webview probe wrote so far.
std::vector<ProbeLine> read_probe_lines(const std::filesystem::path& file);
// Waits until the probe has written a line of `kind`; its detail, or none.
std::optional<std::string> wait_for_probe(const std::filesystem::path& file, const std::string& kind,
                                          std::chrono::milliseconds limit);

}  // namespace tervox::testing
