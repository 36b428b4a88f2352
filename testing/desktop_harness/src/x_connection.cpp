#include "x_connection.h"

#include <mutex>
#include <set>

namespace tervox::testing {

namespace {

// Xlib keeps one error handler for the whole process, called on the thread
// whose request met the error; the connections it answers for are kept under
// a lock, since the harness may be used from several threads, each with
// connections of its own.
std::mutex connections_lock;
std::multiset<Display*> open_connections;  // a closed one's address may come back
std::set<Display*> failed_connections;
XErrorHandler previous_handler = nullptr;

int record_error(Display* display, XErrorEvent* error) {
  {
    const std::lock_guard lock(connections_lock);
    if (open_connections.contains(display)) {
      failed_connections.insert(display);
      return 0;
    }
  }
  // A connection that is not the harness's keeps the handler it had.
  return previous_handler != nullptr ? previous_handler(display, error) : 0;
}

void install_handler_once() {
  static std::once_flag installed;
  std::call_once(installed, [] { previous_handler = XSetErrorHandler(record_error); });
}

}  // namespace

XConnection::XConnection() {
  install_handler_once();
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) return;
  const std::lock_guard lock(connections_lock);
  open_connections.insert(display_);
}

XConnection::~XConnection() {
  if (display_ == nullptr) return;
  // What is still pending is answered while the connection is known, so its
  // errors are recorded rather than end the process; closing sends nothing
  // that can meet one.
  answered_without_error();
  XCloseDisplay(display_);
  const std::lock_guard lock(connections_lock);
  open_connections.erase(open_connections.find(display_));
}

bool XConnection::answered_without_error() {
  XSync(display_, False);
  const std::lock_guard lock(connections_lock);
  return failed_connections.erase(display_) == 0;
}

}  // namespace tervox::testing
