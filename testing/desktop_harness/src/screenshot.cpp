/*
 * Copies the pixels of the whole screen or of one process's window from the X server into RGB
 * bytes and writes them as a PNG. Both public functions end in save_drawable, which answers false
 * at the first step that fails. The picture gets its final name by a rename, once it is completely
 * written.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <vector>

#include "tervox/testing/desktop_harness.h"
#include "x_connection.h"

namespace tervox::testing {

namespace {

// The drawable `window` of the display (the root window when 0). A window
// that goes away (or is unmapped) before its picture is taken answers with an
// X error, which the connection records: there is no picture.
bool save_drawable(Window window, const std::filesystem::path& png) {
  const XConnection x;
  if (!x) return false;
  Display* display = x.get();
  if (window == 0) window = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return false;
  XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const int width = attributes.width;
  const int height = attributes.height;
  // Three bytes a pixel with no row padding, matching the stride of width * 3 given to the pixbuf.
  std::vector<guchar> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      guchar* out = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      // Shifting by the mask's trailing zeros brings the channel down to bit 0: with red_mask
      // 0xff0000, pixel 0x336699 gives 0x330000 >> 16 = 0x33.
      out[0] = static_cast<guchar>((pixel & image->red_mask) >> __builtin_ctzl(image->red_mask));
      out[1] = static_cast<guchar>((pixel & image->green_mask) >> __builtin_ctzl(image->green_mask));
      out[2] = static_cast<guchar>((pixel & image->blue_mask) >> __builtin_ctzl(image->blue_mask));
    }
  }
  XDestroyImage(image);
  // The pixbuf borrows the bytes of rgb without copying them, so rgb must outlive it.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3, nullptr, nullptr);
  const std::filesystem::path temporary = png.string() + ".part";
  const bool saved = gdk_pixbuf_save(pixbuf, temporary.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return false;
  std::error_code error;
  std::filesystem::rename(temporary, png, error);
  return !error;
}

}  // namespace

bool save_screenshot(const std::filesystem::path& png) { return save_drawable(0, png); }

bool save_window_screenshot(pid_t pid, const std::filesystem::path& png) {
  const auto window = find_window(pid, std::chrono::milliseconds(0));
  // No window answers false here, since an id of 0 would capture the whole screen.
  return window && save_drawable(window->id, png);
}

}  // namespace tervox::testing
