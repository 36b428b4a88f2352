#include "tray.h"

#include <fmt/format.h>
#include <libayatana-appindicator/app-indicator.h>

#include "gtk_support.h"
#include "tervox/desktop/app_handle.h"

namespace tervox::shell {

namespace {

void run_handler(GtkMenuItem*, gpointer handler) { (*static_cast<std::function<void()>*>(handler))(); }

GtkWidget* menu_item(std::string_view text, std::function<void()>* handler) {
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(text).c_str());
  connect(item, "activate", &run_handler, handler);
  return item;
}

}  // namespace

std::string app_title() { return fmt::format("{} v{}", desktop::kProductName, desktop::kAppVersion); }

Tray::Tray(const std::string& icon, Handlers handlers) : handlers_(std::move(handlers)) {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = menu_item(kOpenItemText, &handlers_.open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item(kQuitItemText, &handlers_.quit));
  gtk_widget_show_all(menu);

  // The icon is named by its name in the default icon theme or by its
  // absolute file, never with an icon theme path: the indicator's stand-in
  // for desktops without a tray host (a GtkStatusIcon) reads past the end of
  // the theme's search path when it is given one.
  AppIndicator* indicator =
      app_indicator_new(std::string(kTrayId).c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator, app_title().c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(indicator, open);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = indicator;
}

void Tray::hide() { app_indicator_set_status(static_cast<AppIndicator*>(indicator_), APP_INDICATOR_STATUS_PASSIVE); }

}  // namespace tervox::shell
