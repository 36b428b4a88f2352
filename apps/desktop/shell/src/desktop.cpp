#include "tervox/shell/desktop.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "app_icon.h"
#include "desktop_shell.h"
#include "dialogs.h"
#include "gtk_support.h"
#include "setup.h"
#include "tervox/page_files/embedded_pages.h"
#include "tervox/platform/atomic_file.h"
#include "tervox/platform/directory.h"
#include "tervox/platform/file_ops.h"
#include "tervox/platform/io_error.h"

namespace tervox::shell {

namespace {

inline constexpr std::string_view kStartFailurePrefix = "Ошибка запуска Tervox Sync: ";
inline constexpr std::string_view kNoIconText = "Не найдена иконка приложения";
inline constexpr std::string_view kIconName = "tervox-sync";

[[noreturn]] void fail_start(std::string_view text) {
  const std::string line = std::string(kStartFailurePrefix) + std::string(text) + "\n";
  // Standard error is unbuffered: the line goes out in one write. Should it
  // fail, the exit code still tells.
  std::fputs(line.c_str(), stderr);
  leave_process(101);
}

GObjectRef<GdkPixbuf> load_icon() {
  const auto png = app_icon_png();
  auto loader = GObjectRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return {};
  const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  if (!written || !closed) return {};
  return GObjectRef<GdkPixbuf>::share(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

gboolean on_stop_signal(gpointer shell) {
  static_cast<DesktopShell*>(shell)->exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

DesktopShell::DesktopShell()
    : quit_(registry_, [this] {
        window_.hide();
        if (tray_) tray_->hide();
      }) {}

void DesktopShell::run_on_main(std::function<void()> task) { run_on_main_thread(std::move(task)); }

std::optional<std::string> DesktopShell::choose_folder(std::string_view title) { return run_folder_dialog(title); }

std::optional<std::string> DesktopShell::choose_file(std::string_view title,
                                                     const std::vector<desktop::FileFilter>& filters) {
  return run_file_dialog(title, filters);
}

std::expected<void, Refusal> DesktopShell::set_theme(desktop::Theme theme) { return window_.set_theme(theme); }

std::expected<void, std::string> DesktopShell::build_tray(const std::filesystem::path& icon_dir) {
  GObjectRef<GdkPixbuf> icon = load_icon();
  if (!icon) return std::unexpected(std::string(kNoIconText));
  gtk_window_set_default_icon(icon.get());
  gtk_window_set_icon(window_.window(), icon.get());

  const auto tray_handlers = Tray::Handlers{.open = [this] { window_.show(); }, .quit = [this] { exit(0); }};
  // An installed program finds its icon in the icon theme, and the tray host
  // takes it by name from there.
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), std::string(kIconName).c_str())) {
    tray_ = std::make_shared<Tray>(std::string(kIconName), tray_handlers);
    (void)registry_.manage(tray_);  // first and only registration of the tray
    return {};
  }

  // Else the tray host reads the built-in icon from a file; it is written
  // again only when this build's icon differs.
  const auto png = app_icon_png();
  const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
  const std::filesystem::path file = icon_dir / (std::string(kIconName) + ".png");
  if (auto made = platform::make_private_folders(icon_dir); !made) return std::unexpected(made.error().text());
  if (auto current = platform::read_whole_file(file); !current || *current != bytes) {
    if (auto written = platform::write_file_atomic(file, bytes); !written)
      return std::unexpected(written.error().text());
  }

  tray_ = std::make_shared<Tray>(file.string(), tray_handlers);
  (void)registry_.manage(tray_);  // first and only registration of the tray
  return {};
}

void run_desktop(const desktop::StartOptions& options) {
  g_set_prgname("tervox-sync");
  g_set_application_name(std::string(desktop::kProductName).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    fail_start(fmt::format("cannot open the display {}", display != nullptr && *display != '\0' ? display : "(none)"));
  }

  // Lives until the process leaves; never destroyed (see quit_path.h).
  auto* shell = new DesktopShell();
  auto claimed = claim_instance(*shell);
  if (!claimed) fail_start(claimed.error());
  if (claimed->end == SetupEnd::EndNow) leave_process(0);

  // The web process starts while the index, the credentials and the tray are
  // set up; the page's first requests and calls wait for the event loop.
  const WebStorage storage{claimed->data_dir / "webview",
                           std::filesystem::path(g_get_user_cache_dir()) / desktop::kAppIdentifier / "webview"};
  // The engine makes its folders with the umask's mode; these two, made here
  // first, keep what it makes in them to this user whatever the umask. Where
  // one cannot be made, the engine makes it itself (or fails its own way),
  // and only that folder's mode follows the umask.
  for (const auto& folder : {storage.data_dir, storage.cache_dir}) (void)platform::make_private_folders(folder);
  shell->window().load_page(page_files::embedded_pages(), storage, *shell);
  if (auto setup = setup_app(*shell, options, claimed->data_dir); !setup) fail_start(setup.error());
  shell->window().show();

  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_stop_signal, shell);
  gtk_main();
  leave_process(0);
}

}  // namespace tervox::shell
