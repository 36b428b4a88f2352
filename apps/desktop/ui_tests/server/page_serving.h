#pragma once
// Answering a request of the page tests' servers with a file of the packed
// table, as the desktop shell's scheme does: the resolver picks the file, a
// document carries its content security policy.

#include <httplib.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "tervox/page_files/embedded_pages.h"
#include "tervox/page_files/page_table.h"

namespace tervox::page_tests {

// The request path as sent, without its query: the resolver decodes it.
inline std::string raw_request_path(const httplib::Request& request) {
  std::string_view target = request.target;
  return std::string(target.substr(0, target.find('?')));
}

// Answers with `body` as it is. httplib compresses a text body set whole for
// a client that accepts brotli (Chromium and node's fetch both do) at
// brotli's highest quality, which takes over a hundred milliseconds for each
// of the page's larger scripts; a body handed over with its length is sent
// uncompressed, as the shell's scheme sends it.
inline void set_uncompressed_content(httplib::Response& response, std::string body, const char* content_type) {
  if (body.empty()) {
    response.set_content(body, content_type);
    return;
  }
  auto shared = std::make_shared<const std::string>(std::move(body));
  response.set_content_provider(shared->size(), content_type,
                                [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                  return sink.write(shared->data() + offset, length);
                                });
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
  set_uncompressed_content(response, std::move(page->body), page->content_type.c_str());
}

// Listens on an ephemeral port of 127.0.0.1, prints "url http://127.0.0.1:PORT"
// and serves until standard input is closed, so that the server never
// outlives the test that started it. False when it cannot listen.
inline bool serve_until_input_closes(httplib::Server& server, const char* name) {
  // Every answer closes its connection and says so ("Connection: close"), so
  // the browser never sends a request on a connection the server is about
  // to drop. With kept-alive connections, a request sent after a pause of a
  // loaded machine met the server's idle timeout on the same connection, and
  // the browser reported the resource as failed
  // (net::ERR_SOCKET_NOT_CONNECTED). A connection the browser opens ahead of
  // its first request is waited on for a minute (the browser itself gives
  // one up after ten seconds), each on a worker of its own.
  server.set_keep_alive_max_count(1);
  server.set_keep_alive_timeout(60);
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "%s: cannot listen on 127.0.0.1\n", name);
    return false;
  }
  std::thread listener([&server, name] {
    // listen_after_bind returns false only when the socket fails while
    // serving; stop() below ends it either way.
    if (!server.listen_after_bind()) std::fprintf(stderr, "%s: serving stopped\n", name);
  });
  std::printf("url http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  while (std::fgetc(stdin) != EOF) {
  }
  server.stop();
  listener.join();
  return true;
}

}  // namespace tervox::page_tests
