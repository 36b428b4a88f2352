// The page as the desktop shell serves it, for the page tests: plain HTTP on
// 127.0.0.1, every request path answered by the packed table's resolver with
// its content type and, for the document, its content security policy.
//
//   page_test_server
//     prints "url http://127.0.0.1:PORT" once it listens and serves until its
//     standard input is closed (so it never outlives the test that started it).

#include <httplib.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "tervox/page_files/embedded_pages.h"
#include "tervox/page_files/page_table.h"

namespace {

using tervox::page_files::embedded_pages;
using tervox::page_files::PageError;
using tervox::page_files::resolve_page;

// The request path as sent, without its query: the resolver decodes it.
std::string raw_path(const httplib::Request& request) {
  std::string_view target = request.target;
  return std::string(target.substr(0, target.find('?')));
}

void serve_page(const httplib::Request& request, httplib::Response& response) {
  auto page = resolve_page(embedded_pages(), raw_path(request));
  if (!page) {
    response.status = page.error() == PageError::NotFound ? 404 : 500;
    response.set_content(page.error() == PageError::NotFound ? "not found" : "corrupt page table", "text/plain");
    return;
  }
  if (page->content_security_policy) response.set_header("Content-Security-Policy", *page->content_security_policy);
  response.set_header("Cache-Control", "no-store");
  response.set_content(page->body, page->content_type.c_str());
}

}  // namespace

int main() {
  httplib::Server server;
  server.Get(".*", serve_page);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fputs("page_test_server: cannot listen on 127.0.0.1\n", stderr);
    return 1;
  }
  std::thread listener([&server] {
    // listen_after_bind returns false only when the socket fails while
    // serving; stop() below ends it either way.
    if (!server.listen_after_bind()) std::fputs("page_test_server: serving stopped\n", stderr);
  });
  std::printf("url http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  while (std::fgetc(stdin) != EOF) {
  }
  server.stop();
  listener.join();
  return 0;
}
