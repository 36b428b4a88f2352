// The harness looks at windows of other X clients, which may go away at any
// moment: such a window is "not there", and the test program goes on.

// GoogleTest first: Xlib's headers define None and Bool as macros.
// clang-format off
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// clang-format on
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "tervox/testing/desktop_harness.h"

namespace tervox::testing {
namespace {

// A window of this test's own connection, carrying this process's id as a
// window manager would read it.
class OwnWindow {
 public:
  OwnWindow() {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 64, 48, 0, 0, 0);
    const auto pid = static_cast<unsigned long>(::getpid());
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XSelectInput(display_, window_, StructureNotifyMask);
    XMapWindow(display_, window_);
    XEvent event{};
    XWindowEvent(display_, window_, StructureNotifyMask, &event);
    while (event.type != MapNotify) XWindowEvent(display_, window_, StructureNotifyMask, &event);
  }
  ~OwnWindow() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  OwnWindow(const OwnWindow&) = delete;
  OwnWindow& operator=(const OwnWindow&) = delete;

  bool open() const { return display_ != nullptr; }
  Window id() const { return window_; }
  void destroy() {
    XDestroyWindow(display_, window_);
    XSync(display_, False);
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
};

TEST(XErrorsTest, AWindowThatIsGoneIsNotThereToClose) {
  OwnWindow own;
  ASSERT_TRUE(own.open()) << "no X display";
  const std::vector<WindowInfo> before = windows_of(::getpid());
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].id, own.id());

  own.destroy();
  EXPECT_FALSE(request_window_close(before[0]));
  EXPECT_TRUE(windows_of(::getpid()).empty());
  EXPECT_FALSE(save_window_screenshot(::getpid(), ::testing::TempDir() + "gone.png"));
}

// Another client makes and destroys windows without a pause: a walk of the
// display meets windows destroyed after it learnt of them, and finds the one
// that stays every time.
TEST(XErrorsTest, AWalkThatMeetsWindowsGoingAwayFindsTheOneThatStays) {
  OwnWindow own;
  ASSERT_TRUE(own.open()) << "no X display";
  int started[2];
  ASSERT_EQ(::pipe(started), 0);
  const pid_t churner = ::fork();
  ASSERT_NE(churner, -1);
  if (churner == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(started[0]);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) ::_exit(1);
    std::vector<Window> windows(64);
    for (bool first = true;; first = false) {
      for (Window& window : windows) {
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 8, 8, 0, 0, 0);
      }
      XSync(display, False);
      if (first && ::write(started[1], "x", 1) != 1) ::_exit(1);
      for (const Window window : windows) XDestroyWindow(display, window);
      XSync(display, False);
    }
  }
  ::close(started[1]);
  char byte = 0;
  ASSERT_EQ(::read(started[0], &byte, 1), 1) << "the other client did not start";
  ::close(started[0]);

  for (int walk = 0; walk < 300; ++walk) {
    const std::vector<WindowInfo> found = windows_of(::getpid());
    ASSERT_EQ(found.size(), 1u) << "walk " << walk;
    EXPECT_EQ(found[0].id, own.id());
  }
  EXPECT_EQ(::waitpid(churner, nullptr, WNOHANG), 0) << "the other client ended early";
  ::kill(churner, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(churner, &status, 0), churner);
}

}  // namespace
}  // namespace tervox::testing
