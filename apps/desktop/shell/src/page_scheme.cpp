#include "page_scheme.h"

#include <string>

#include "gtk_support.h"

namespace tervox::shell {

namespace {

void fail_request(WebKitURISchemeRequest* request, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void answer(WebKitURISchemeRequest* request, gpointer data) {
  const auto& table = *static_cast<const page_files::PageTable*>(data);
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

  // The body moves into the stream's bytes, which free it when WebKit is done.
  const gssize size = static_cast<gssize>(page->body.size());
  auto* body = new std::string(std::move(page->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer owned) { delete static_cast<std::string*>(owned); }, body);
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
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  try {
    answer(request, data);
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
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, const_cast<page_files::PageTable*>(&table),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tervox::shell
