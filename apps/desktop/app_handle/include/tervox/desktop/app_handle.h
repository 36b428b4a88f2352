#pragma once
// The application handle: what command bodies and background threads reach of
// the running desktop application. The shell implements it over GTK; tests of
// the command boundary implement it without any toolkit.
//
// Threading: registry() and run_on_main() may be called from any thread. The
// dialogs and set_theme() are called on the main (event-loop) thread only; a
// dialog runs a nested main loop, so other calls are served while it is open.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/app_state/state_registry.h"
#include "tervox/foundation/error_text.h"

namespace tervox::desktop {

inline constexpr std::string_view kProductName = "Tervox Sync";
inline constexpr std::string_view kAppVersion = "0.7.7";
inline constexpr std::string_view kAppIdentifier = "com.tervox.drive.pilot";

enum class Theme { Light, Dark };

// A file-type filter of a file dialog: its name and the extensions it shows
// (without the dot).
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The shared states, registered once by the start-up.
  virtual app_state::StateRegistry& registry() = 0;

  // Runs `task` on the main thread, after the current call returns; from any
  // thread. Answers of tasks and pools reach the page this way.
  virtual void run_on_main(std::function<void()> task) = 0;

  // Native dialogs: the chosen path as text (characters that cannot be shown
  // replaced by U+FFFD), or none when the dialog was closed without a choice.
  virtual std::optional<std::string> choose_folder(std::string_view title) = 0;
  virtual std::optional<std::string> choose_file(std::string_view title, const std::vector<FileFilter>& filters) = 0;

  // Sets the theme of the window "main"; "Main window unavailable" when there
  // is none, or the toolkit's text of a failed change.
  [[nodiscard]] virtual std::expected<void, Refusal> set_theme(Theme theme) = 0;

  // Ends the application with `code` through its orderly path: workers are
  // asked to stop, what must be flushed is flushed, and the process leaves
  // without running static destructors under live threads. From any thread.
  virtual void exit(int code) = 0;
};

}  // namespace tervox::desktop
