#pragma once
// The one window "main": made at start (hidden until the page is loaded
// into it), hidden by a close request and never destroyed, shown again from
// the tray. Its web view shows only the page's origin: every navigation to
// another origin and every new window is refused, and a failed load shows
// no error document of the engine.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "invoke_bridge.h"
#include "tervox/desktop/app_handle.h"
#include "tervox/page_files/page_table.h"

namespace tervox::shell {

inline constexpr int kWindowWidth = 1100;
inline constexpr int kWindowHeight = 760;
inline constexpr int kMinWindowWidth = 360;
inline constexpr int kMinWindowHeight = 540;

// Where the web view keeps what the page stores (local storage) and its cache.
struct WebStorage {
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
};

class MainWindow {
 public:
  // The window, titled "Tervox Sync v0.7.7", 1100 x 760, at least 360 x 540.
  MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }

  // Puts the web view into the window and loads the page's document from
  // `table` (which must outlive the window); calls go to `app`.
  void load_page(const page_files::PageTable& table, const WebStorage& storage, desktop::AppHandle& app);

  // Shows the window and gives it the focus; a minimized window is restored.
  void show();
  void hide();

  [[nodiscard]] std::expected<void, Refusal> set_theme(desktop::Theme theme);

 private:
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);

  GtkWindow* window_ = nullptr;  // owned by GTK; never destroyed
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<InvokeBridge> bridge_;
};

}  // namespace tervox::shell
