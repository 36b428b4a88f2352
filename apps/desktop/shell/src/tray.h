#pragma once
// The tray icon "tervox-drive" (ayatana-appindicator) and its menu:
//
//   "open"  "Открыть Tervox Sync"   shows the window
//   "quit"  "Завершить работу"      ends the application (exit code 0)
//
// The indicator has no left-click event and no tooltip: the window is
// opened from the menu item or by a middle click on the icon (the
// indicator's secondary activation), and the tooltip text is the
// indicator's title "Tervox Sync v0.7.7".

#include <functional>
#include <string>
#include <string_view>

namespace tervox::shell {

inline constexpr std::string_view kTrayId = "tervox-drive";
inline constexpr std::string_view kOpenItemText = "Открыть Tervox Sync";
inline constexpr std::string_view kQuitItemText = "Завершить работу";

// The tooltip text: product name, a blank, "v" and the version.
std::string app_title();

class Tray {
 public:
  struct Handlers {
    std::function<void()> open;
    std::function<void()> quit;
  };

  // Builds the menu and the indicator with `icon`: the name of an icon of
  // the icon theme, or the absolute path of a PNG file. The tray lives until
  // the process ends.
  Tray(const std::string& icon, Handlers handlers);
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Takes the icon off the tray (on the way out).
  void hide();

 private:
  Handlers handlers_;
  void* indicator_ = nullptr;  // AppIndicator*, kept for the life of the process
};

}  // namespace tervox::shell
