#include "main_window.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "gtk_support.h"
#include "page_scheme.h"

namespace tervox::shell {

namespace {

std::string window_title() { return fmt::format("{} v{}", desktop::kProductName, desktop::kAppVersion); }

// Whether the session asked Mesa for software GL (LIBGL_ALWAYS_SOFTWARE, as
// the headless run and the window tests under Xvfb do). WebKit's GL
// compositing then runs on llvmpipe's threads, and each change drawn (a
// caret's blink included) costs them some five times what painting it
// without GL costs on the same processor.
bool software_gl_requested() {
  const char* value = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  if (value == nullptr) return false;
  const std::string_view text(value);
  return !text.empty() && text != "0" && text != "false";
}

}  // namespace

MainWindow::MainWindow() {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, window_title().c_str());
  gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
  GdkGeometry limits{};
  limits.min_width = kMinWindowWidth;
  limits.min_height = kMinWindowHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_role(window_, "main");
  connect(window_, "delete-event", &MainWindow::on_delete, this);
}

void MainWindow::load_page(const page_files::PageTable& table, const WebStorage& storage, desktop::AppHandle& app) {
  const std::string data_dir = storage.data_dir.string();
  const std::string cache_dir = storage.cache_dir.string();
  auto data = GObjectRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  auto context = GObjectRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  // One page, one web process. The document browser's model keeps a small
  // memory cache, which is where the page's module preloads are taken from:
  // under the document viewer's model it is off, and each preloaded module
  // is requested a second time when it is imported.
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  register_page_scheme(context.get(), table);

  auto content = GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  bridge_ = std::make_unique<InvokeBridge>(content.get(), app);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager", content.get(), nullptr));
  bridge_->attach(view_);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (software_gl_requested())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  connect(view_, "decide-policy", &MainWindow::on_decide_policy, this);
  connect(view_, "create", &MainWindow::on_create, this);
  connect(view_, "load-failed", &MainWindow::on_load_failed, this);
  connect(view_, "web-process-terminated", &MainWindow::on_web_process_terminated, this);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, std::string(kPageUri).c_str());
}

void MainWindow::show() {
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void MainWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

std::expected<void, Refusal> MainWindow::set_theme(desktop::Theme theme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return std::unexpected(std::string("The toolkit has no settings to change the theme"));
  g_object_set(settings, "gtk-application-prefer-dark-theme", theme == desktop::Theme::Dark ? TRUE : FALSE, nullptr);
  return {};
}

gboolean MainWindow::on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  // A close request hides the window; the application lives in the tray.
  gtk_widget_hide(widget);
  return TRUE;
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_page_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // Only what the view can show; nothing is ever downloaded.
      if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* MainWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean MainWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) {
  // No error document of the engine replaces the page.
  return TRUE;
}

void MainWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  // The page comes back in a new web process; what it keeps in local
  // storage survives.
  webkit_web_view_load_uri(view, std::string(kPageUri).c_str());
}

}  // namespace tervox::shell
