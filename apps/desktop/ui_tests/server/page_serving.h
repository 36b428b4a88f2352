#pragma once
// Answering a request of the page tests' servers with a file of the packed
// table, as the desktop shell's scheme does: the resolver picks the file, a
// document carries its content security policy.

#include <httplib.h>

#include <string>
#include <string_view>

#include "tervox/page_files/embedded_pages.h"
#include "tervox/page_files/page_table.h"

namespace tervox::page_tests {

// The request path as sent, without its query: the resolver decodes it.
inline std::string raw_request_path(const httplib::Request& request) {
  std::string_view target = request.target;
  return std::string(target.substr(0, target.find('?')));
}

inline void serve_page(const httplib::Request& request, httplib::Response& response) {
  auto page = page_files::resolve_page(page_files::embedded_pages(), raw_request_path(request));
  if (!page) {
    const bool missing = page.error() == page_files::PageError::NotFound;
    response.status = missing ? 404 : 500;
    response.set_content(missing ? "not found" : "corrupt page table", "text/plain");
    return;
  }
  if (page->content_security_policy) response.set_header("Content-Security-Policy", *page->content_security_policy);
  response.set_header("Cache-Control", "no-store");
  response.set_content(page->body, page->content_type.c_str());
}

}  // namespace tervox::page_tests
