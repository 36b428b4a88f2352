// The page as the desktop shell serves it, for the page tests: plain HTTP on
// 127.0.0.1, every request path answered by the packed table's resolver with
// its content type and, for the document, its content security policy.
//
//   page_test_server
//     prints "url http://127.0.0.1:PORT" once it listens and serves until its
//     standard input is closed (so it never outlives the test that started it).

#include <httplib.h>

#include "page_serving.h"

int main() {
  httplib::Server server;
  server.Get(".*", tervox::page_tests::serve_page);
  return tervox::page_tests::serve_until_input_closes(server, "page_test_server") ? 0 : 1;
}
