#pragma once
// The harness's own connections to $DISPLAY. The harness looks at windows of
// other clients, which may go away between the moment it learns of one and
// the moment it asks about it; the X error that answers such a request
// (BadWindow, BadDrawable, BadMatch) means "not there". Xlib's default error
// handler prints it and exits the process, so every connection of the harness
// is opened here, with a handler that records the error for its connection
// instead.
//
//   XConnection x;
//   if (!x) return;                        // no display
//   XSendEvent(x.get(), window, ...);
//   if (!x.answered_without_error()) ...;  // the window was gone

#include <X11/Xlib.h>

namespace tervox::testing {

class XConnection {
 public:
  XConnection();
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  explicit operator bool() const { return display_ != nullptr; }
  Display* get() const { return display_; }

  // Waits until the server has handled every request sent so far and
  // answers whether none of them (since the last call) met an error. A
  // request with a reply reports its error through its own return value as
  // well; this is for those without one (XSendEvent) and for a walk that
  // wants to know whether anything it asked about went away.
  bool answered_without_error();

 private:
  Display* display_ = nullptr;
};

}  // namespace tervox::testing
