// The page as the desktop shell serves it, for the page tests: plain HTTP on
// 127.0.0.1, every request path answered by the packed table's resolver with
// its content type and, for the document, its content security policy.
//
//   page_test_server
//     prints "url http://127.0.0.1:PORT" once it listens and serves until its
//     standard input is closed (so it never outlives the test that started it).

#include <httplib.h>

#include <cstdio>
#include <thread>

#include "page_serving.h"

int main() {
  httplib::Server server;
  server.Get(".*", tervox::page_tests::serve_page);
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
