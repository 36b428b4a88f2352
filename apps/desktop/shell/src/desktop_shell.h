#pragma once
// The running desktop application: the application handle that commands
// and background threads see, over the window, the tray and the registry.
// One per process, made by run_desktop and never destroyed (the process
// leaves through its quit path).

#include <memory>

#include "main_window.h"
#include "quit_path.h"
#include "tervox/app_state/state_registry.h"
#include "tervox/desktop/app_handle.h"
#include "tray.h"

namespace tervox::shell {

class DesktopShell final : public desktop::AppHandle {
 public:
  DesktopShell();

  app_state::StateRegistry& registry() override { return registry_; }
  void run_on_main(std::function<void()> task) override;
  std::optional<std::string> choose_folder(std::string_view title) override;
  std::optional<std::string> choose_file(std::string_view title,
                                         const std::vector<desktop::FileFilter>& filters) override;
  std::expected<void, Refusal> set_theme(desktop::Theme theme) override;
  void exit(int code) override { quit_.request(code); }

  MainWindow& window() { return window_; }
  QuitPath& quit_path() { return quit_; }

  // Builds the tray icon and gives the window its icon; "Не найдена иконка
  // приложения" when the built-in icon cannot be used. `icon_dir` is a
  // folder of the application's own where the tray's icon file is kept.
  [[nodiscard]] std::expected<void, std::string> build_tray(const std::filesystem::path& icon_dir);

 private:
  app_state::StateRegistry registry_;
  MainWindow window_;
  std::shared_ptr<Tray> tray_;
  QuitPath quit_;
};

}  // namespace tervox::shell
