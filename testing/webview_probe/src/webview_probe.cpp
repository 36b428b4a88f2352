// tervox_webview_probe: preloaded into a WebKitGTK program by a test or a
// benchmark, never linked into the product.
//
//   TERVOX_PROBE_OUT=FILE      each observation is appended to FILE as one
//                              line: "<kind> <json detail>"
//   TERVOX_PROBE_MODE=page     (default) also injects the page probe below
//                              into the top frame and reports what it sees,
//                              every answer to a script message included
//   TERVOX_PROBE_MODE=script   the page probe without the answers: only what
//                              the page and TERVOX_PROBE_SCRIPT report
//   TERVOX_PROBE_MODE=timing   only reports "first_reply <ns>" with the
//                              CLOCK_MONOTONIC time of the first answer to
//                              a script message, then ends the process
//   TERVOX_PROBE_SCRIPT=FILE   (page mode) JavaScript run in the page once
//                              it has loaded, with `probe(kind, detail)` in
//                              scope to report
//   TERVOX_PROBE_FOREIGN_URL=URL and TERVOX_PROBE_FOREIGN_SCRIPT=FILE
//                              a test view of another origin: when the page
//                              reports "open_foreign_view", a second view
//                              sharing the page's user content manager (so
//                              its message handlers) shows a document of
//                              origin URL that runs FILE with its own
//                              `probe`; when that script ends, it reports
//                              "foreign_done" and the page receives the
//                              event "tervox-probe-foreign-done"
//
// It wraps three WebKit calls of the program: loading the first URI (to
// add its message handler "tervoxProbe" and its user script) and the two
// replies to a script message (to record every answer the page receives).
// The probe takes itself out of LD_PRELOAD at load, so WebKit's own
// processes do not load it.

#include <dlfcn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

// Read from the environment on first use: a constructor function of this
// library may run before the library's own globals are initialised.
struct Settings {
  std::string out;
  std::string mode = "page";
  std::string script;
  std::string foreign_url;
  std::string foreign_script;
};

const Settings& settings() {
  static const Settings value = [] {
    Settings read;
    if (const char* out = std::getenv("TERVOX_PROBE_OUT")) read.out = out;
    if (const char* mode = std::getenv("TERVOX_PROBE_MODE"); mode != nullptr && *mode != '\0') read.mode = mode;
    const auto file_text = [](const char* name) {
      std::stringstream text;
      if (const char* path = std::getenv(name)) {
        std::ifstream in(path);
        text << in.rdbuf();
      }
      return text.str();
    };
    read.script = file_text("TERVOX_PROBE_SCRIPT");
    if (const char* url = std::getenv("TERVOX_PROBE_FOREIGN_URL")) read.foreign_url = url;
    read.foreign_script = file_text("TERVOX_PROBE_FOREIGN_SCRIPT");
    return read;
  }();
  return value;
}

std::mutex& output_mutex() {
  static std::mutex mu;
  return mu;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

void record(const std::string& kind, const std::string& detail_json) {
  if (settings().out.empty()) return;
  std::lock_guard lock(output_mutex());
  std::FILE* file = std::fopen(settings().out.c_str(), "a");
  if (file == nullptr) return;
  std::fprintf(file, "%s %s\n", kind.c_str(), detail_json.c_str());
  std::fclose(file);
}

__attribute__((constructor)) void start_probe() {
  (void)settings();  // read before the environment changes
  ::unsetenv("LD_PRELOAD");
}

constexpr const char* kPageProbe = R"js((() => {
  const foreign = '@FOREIGN@';
  if (foreign !== '' && location.href.startsWith(foreign)) return;  // the test view has its own
  const post = (kind, detail) =>
    window.webkit.messageHandlers.tervoxProbe.postMessage(JSON.stringify({ kind, detail }));
  const probe = (kind, detail) => post(kind, detail === undefined ? null : detail);
  document.addEventListener('securitypolicyviolation', (e) =>
    probe('violation', { directive: e.violatedDirective, blocked: e.blockedURI, source: e.sourceFile }));
  window.addEventListener('error', (e) => probe('page_error', { message: e.message, source: e.filename }));
  window.addEventListener('unhandledrejection', (e) => probe('rejection', String(e.reason)));
  document.addEventListener('DOMContentLoaded', () =>
    probe('dom_ready', { href: location.href, sheets: document.styleSheets.length }));
  window.addEventListener('load', () => {
    probe('loaded', {
      href: location.href,
      origin: location.origin,
      invoke: typeof window.tervoxInvoke,
      resources: performance.getEntriesByType('resource').map((r) => r.name),
    });
    requestAnimationFrame(() => requestAnimationFrame(async () => {
      probe('painted', null);
      try {
        await (async () => { @SCRIPT@ })();
      } catch (error) {
        probe('script_error', String(error));
      }
      probe('script_done', null);
    }));
  });
})();
)js";

// The document of the test view of another origin; "@SCRIPT@" becomes the
// foreign script.
constexpr const char* kForeignPage = R"html(<!doctype html><meta charset="utf-8"><title>foreign</title><script>
(async () => {
  const probe = (kind, detail) => window.webkit.messageHandlers.tervoxProbe.postMessage(
    JSON.stringify({ kind, detail: detail === undefined ? null : detail }));
  try {
    await (async () => { @SCRIPT@ })();
  } catch (error) {
    probe('foreign_error', String(error));
  }
  probe('foreign_done', null);
})();
</script>)html";

WebKitWebView* page_view = nullptr;  // the first view that loaded a URI

// Kept for the process's life: the test ends with the program.
void open_foreign_view() {
  static WebKitWebView* foreign = nullptr;
  if (foreign != nullptr || page_view == nullptr || settings().foreign_url.empty()) return;
  foreign = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(page_view));
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(foreign));
  gtk_widget_show_all(window);
  std::string page = kForeignPage;
  page.replace(page.find("@SCRIPT@"), 8, settings().foreign_script);
  webkit_web_view_load_html(foreign, page.c_str(), settings().foreign_url.c_str());
}

void tell_page_foreign_done() {
  if (page_view == nullptr) return;
  static constexpr char kEvent[] = "window.dispatchEvent(new Event('tervox-probe-foreign-done'));";
  webkit_web_view_evaluate_javascript(page_view, kEvent, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void on_probe_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  // {"kind": K, "detail": D} is written as "K D".
  std::string message = text != nullptr ? text : "";
  g_free(text);
  const std::string kind_key = "{\"kind\":\"";
  std::string kind = "message";
  std::string detail = message;
  if (message.rfind(kind_key, 0) == 0) {
    const std::size_t end = message.find('"', kind_key.size());
    kind = message.substr(kind_key.size(), end - kind_key.size());
    const std::string detail_key = "\"detail\":";
    const std::size_t at = message.find(detail_key, end);
    if (at != std::string::npos)
      detail = message.substr(at + detail_key.size(), message.size() - at - detail_key.size() - 1);
  }
  record(kind, detail);
  if (kind == "open_foreign_view") open_foreign_view();
  if (kind == "foreign_done") tell_page_foreign_done();
}

void add_page_probe(WebKitWebView* view) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  g_signal_connect_data(manager, "script-message-received::tervoxProbe", reinterpret_cast<GCallback>(&on_probe_message),
                        nullptr, nullptr, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(manager, "tervoxProbe");
  std::string source = kPageProbe;
  source.replace(source.find("@FOREIGN@"), 9, settings().foreign_url);
  source.replace(source.find("@SCRIPT@"), 8, settings().script);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

void note_reply(const std::string& kind, const std::string& detail) {
  if (settings().mode == "timing") {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    record("first_reply", std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec));
    std::fflush(nullptr);
    ::_exit(0);
  }
  if (settings().mode == "page") record(kind, json_string(detail));
}

template <class Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  static bool probed = false;
  if (!probed && (settings().mode == "page" || settings().mode == "script")) {
    probed = true;
    page_view = view;
    add_page_probe(view);
  }
  static auto load = real<void (*)(WebKitWebView*, const gchar*)>("webkit_web_view_load_uri");
  load(view, uri);
}

void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply, JSCValue* value) {
  char* text = jsc_value_to_string(value);
  const std::string shown = text != nullptr ? text : "";
  g_free(text);
  static auto answer = real<void (*)(WebKitScriptMessageReply*, JSCValue*)>("webkit_script_message_reply_return_value");
  note_reply("reply", shown);
  answer(reply, value);
}

void webkit_script_message_reply_return_error_message(WebKitScriptMessageReply* reply, const char* message) {
  static auto answer =
      real<void (*)(WebKitScriptMessageReply*, const char*)>("webkit_script_message_reply_return_error_message");
  note_reply("reply_error", message != nullptr ? message : "");
  answer(reply, message);
}

}  // extern "C"
