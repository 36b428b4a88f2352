#include "page_scheme.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtk_support.h"

namespace tervox::shell {

namespace {

// The order in which the page's files reach the web view. WebKit reads a
// response body in 8 KiB pieces, one piece a main-loop turn for each response
// under way, so the small stylesheets asked for after the large module
// scripts would still arrive first. Once they are in, the web process runs
// its first style pass, which is slow (the font lookups of the page's first
// text), and the modules arriving after it wait for it before they run. So a
// stylesheet is answered once no script is being read.
class PageDelivery {
 public:
  explicit PageDelivery(const page_files::PageTable& table) : table_(table) {}
  PageDelivery(const PageDelivery&) = delete;
  PageDelivery& operator=(const PageDelivery&) = delete;

  const page_files::PageTable& table() const { return table_; }

  // A script's body is being read, until `script_read` for it.
  void script_started() { ++scripts_reading_; }
  void script_read() {
    // Called while WebKit lets go of the body, inside its own read callback:
    // the waiting stylesheets are answered on a later turn of the loop.
    if (--scripts_reading_ == 0 && !waiting_.empty()) run_on_main_thread([this] { release_stylesheets(); });
  }

  // Answers a stylesheet now, or once no script is being read.
  void answer_stylesheet(WebKitURISchemeRequest* request, GObjectRef<WebKitURISchemeResponse> response) {
    if (scripts_reading_ == 0) {
      webkit_uri_scheme_request_finish_with_response(request, response.get());
      return;
    }
    waiting_.push_back({GObjectRef<WebKitURISchemeRequest>::share(request), std::move(response)});
  }

 private:
  struct Waiting {
    GObjectRef<WebKitURISchemeRequest> request;
    GObjectRef<WebKitURISchemeResponse> response;
  };

  void release_stylesheets() {
    if (scripts_reading_ != 0) return;  // a script asked for meanwhile goes first too
    for (Waiting& waiting : std::exchange(waiting_, {}))
      webkit_uri_scheme_request_finish_with_response(waiting.request.get(), waiting.response.get());
  }

  const page_files::PageTable& table_;
  int scripts_reading_ = 0;
  std::vector<Waiting> waiting_;
};

struct Body {
  std::string bytes;
  PageDelivery* delivery;  // told when WebKit lets go of a script's body; null for other files
};

void fail_request(WebKitURISchemeRequest* request, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void answer(WebKitURISchemeRequest* request, PageDelivery& delivery) {
  const auto& table = delivery.table();
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !is_page_uri(uri)) {
    fail_request(request, "not found");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto page = page_files::resolve_page(table, path != nullptr ? path : "");
  if (!page) {
    fail_request(request, page.error() == page_files::PageError::NotFound ? "not found" : "damaged page file");
    return;
  }

  // The body moves into the stream's bytes, which free it when WebKit is done
  // reading it (or gives up on it).
  const bool script = page->content_type == "text/javascript";
  const gssize size = static_cast<gssize>(page->body.size());
  auto* body = new Body{std::move(page->body), script ? &delivery : nullptr};
  GBytes* bytes = g_bytes_new_with_free_func(
      body->bytes.data(), body->bytes.size(),
      [](gpointer owned) {
        std::unique_ptr<Body> done(static_cast<Body*>(owned));
        if (done->delivery != nullptr) done->delivery->script_read();
      },
      body);
  if (script) delivery.script_started();
  auto stream = GObjectRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  auto response = GObjectRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
  // Every page file is UTF-8 text.
  const std::string content_type =
      page->content_type.starts_with("text/") ? page->content_type + "; charset=utf-8" : page->content_type;
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (page->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", page->content_security_policy->c_str());
  }
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  if (page->content_type == "text/css") {
    delivery.answer_stylesheet(request, std::move(response));
    return;
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  try {
    answer(request, *static_cast<PageDelivery*>(data));
  } catch (...) {
    // Out of memory while answering: the request fails, the page goes on.
    fail_request(request, "not served");
  }
}

}  // namespace

bool is_page_uri(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return false;
  const std::string_view rest = uri.substr(kPageOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

void register_page_scheme(WebKitWebContext* context, const page_files::PageTable& table) {
  const std::string scheme(kPageScheme);
  // Kept for the process's life, as the context is: a body WebKit still
  // holds reports to it when released.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, new PageDelivery(table), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tervox::shell
