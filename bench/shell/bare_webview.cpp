// bare_webview DATA_DIR: the least a WebKitGTK program does to show a page
// from a custom scheme and answer it, as the floor of the desktop program's
// start-up. One window of the same size, a persistent website data store in
// DATA_DIR, the scheme "bench" (secure, CORS-enabled) serving a blank
// document with one module script, and a script message handler with reply
// that answers the script's one message. It then stays idle until killed; a
// close request hides the window, as the desktop program's does.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

namespace {

constexpr const char* kDocument =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bench</title></head>"
    "<body><script type=\"module\" src=\"main.js\"></script></body></html>";
constexpr const char* kScript = "window.webkit.messageHandlers.bench.postMessage('app_version');\n";

void serve(WebKitURISchemeRequest* request, gpointer) {
  const bool script = std::strcmp(webkit_uri_scheme_request_get_path(request), "/main.js") == 0;
  const char* body = script ? kScript : kDocument;
  GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(std::strlen(body)), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(std::strlen(body)));
  webkit_uri_scheme_response_set_content_type(response, script ? "text/javascript" : "text/html; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean answer(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), "\"0.7.7\"");
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const std::string dir = argc > 1 ? argv[1] : g_get_tmp_dir();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (dir + "/data").c_str(), "base-cache-directory", (dir + "/cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect_data(content, "script-message-with-reply-received::bench", reinterpret_cast<GCallback>(&answer),
                        nullptr, nullptr, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://app/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
