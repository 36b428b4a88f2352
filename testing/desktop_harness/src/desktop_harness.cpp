/*
 * Watches and drives a desktop program from outside, over the session bus for its tray indicator
 * and over X11 for its windows, and reads the lines its probe writes to a file. Bus lookups go
 * from a pid to its connection names, then to the indicator objects below each, then to their
 * properties and menus. All bus calls pass through call(), which takes its time limit from the
 * shared g_bound and notes there when it ran out; find_tray() sets and resets that bound around
 * each look. The waiting functions look first, then check the deadline and sleep, so a zero limit
 * still means one look.
 */
#include "tervox/testing/desktop_harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gio/gio.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

#include "x_connection.h"

namespace tervox::testing {

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(50);
// A call waits for its reply, which a loaded machine under the sanitizers
// may take long to send; the bound only ends a call that no one answers.
constexpr int kCallLimit = static_cast<int>(std::chrono::milliseconds(kHangDetector).count());
// The first bound of the calls that look for a tray. A program's connection
// that is still being set up (its name is on the bus, its greeting's answer
// not yet read) drops a call that reaches it with GLib's critical "check_unclosed:
// assertion 'flags & FLAG_INITIALIZED' failed", and its caller would wait in
// vain: the look gives up on such a call and asks again, allowing each later
// call twice the time of the one before.
constexpr int kFirstLookLimit = 5'000;
constexpr const char* kItemPathPrefix = "/org/ayatana/NotificationItem/";

// The bound of the calls made now, and whether one of them ran out of it.
struct CallBound {
  // 180,000 ms unless find_tray() has set a shorter one.
  int limit_ms = kCallLimit;
  // Stays true over later successful calls, until g_bound is replaced, so one check covers a whole
  // look.
  bool ran_out = false;
};
// Plain shared state without a lock: the bus functions are to be used from one thread at a time.
CallBound g_bound;

GDBusConnection* session_bus() {
  // Connects on first use and keeps that outcome, a null included, so the session bus must be
  // reachable before the first call.
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// Calls a method and answers its reply, or null.
GVariant* call(const std::string& name, const std::string& path, const char* interface, const char* method,
               GVariant* args, const GVariantType* reply_type) {
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) {
    // New arguments carry a floating reference that the bus call would have consumed. Without a
    // bus they are sunk and released here.
    if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
    return nullptr;
  }
  GError* error = nullptr;
  // The caller owns the reply and must unref it. A reply of another type than reply_type also
  // counts as an error and gives null.
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, args, reply_type,
                                                G_DBUS_CALL_FLAGS_NONE, g_bound.limit_ms, nullptr, &error);
  if (error != nullptr) {
    // Only a timeout is recorded. Other errors, such as an object that does not exist, are answers
    // in themselves and just give null.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) g_bound.ran_out = true;
    g_error_free(error);
  }
  return reply;
}

std::optional<std::string> string_property(const std::string& name, const std::string& path, const char* key) {
  GVariant* reply = call(name, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", key), G_VARIANT_TYPE("(v)"));
  if (reply == nullptr) return std::nullopt;
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  std::optional<std::string> text;
  // A property of another type gives none. The text is copied here, before the variant that holds
  // it is released.
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return text;
}

// Object paths below `path` that carry a StatusNotifierItem.
void find_items(const std::string& name, const std::string& path, std::vector<std::string>& found) {
  GVariant* reply =
      call(name, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, G_VARIANT_TYPE("(s)"));
  if (reply == nullptr) return;
  const char* xml = nullptr;
  // xml points into the reply, so the reply is released only after the parse.
  g_variant_get(reply, "(&s)", &xml);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  g_variant_unref(reply);
  if (node == nullptr) return;
  if (g_dbus_node_info_lookup_interface(node, "org.kde.StatusNotifierItem") != nullptr) found.push_back(path);
  // Recurses through the whole object tree, one Introspect call per node.
  for (GDBusNodeInfo** child = node->nodes; child != nullptr && *child != nullptr; ++child) {
    // The root needs its slash removed: "/" with child "org" gives "/org", and "/org" with child
    // "ayatana" gives "/org/ayatana".
    const std::string child_path = (path == "/" ? "" : path) + "/" + (*child)->path;
    find_items(name, child_path, found);
  }
  g_dbus_node_info_unref(node);
}

std::vector<TrayItem> menu_items(const std::string& name, const std::string& menu_path) {
  std::vector<TrayItem> items;
  // Asks for the layout from the root item 0, with depth -1 for all levels and an empty name list
  // for all properties.
  GVariant* reply =
      call(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"));
  if (reply == nullptr) return items;
  // The reply is a revision and the root item; the root item is its id, its properties and its
  // children, hence the indexes 1 and 2.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child arrives boxed in a variant of its own. Only this first level is listed; entries
    // of submenus are released unread.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    TrayItem item;
    GVariant* properties = nullptr;
    GVariant* grandchildren = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &item.id, &properties, &grandchildren);
    const char* label = nullptr;
    // An entry without a label, as a separator may be, keeps an empty one and still counts as an
    // item.
    if (g_variant_lookup(properties, "label", "&s", &label)) item.label = label;
    items.push_back(item);
    g_variant_unref(properties);
    g_variant_unref(grandchildren);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return items;
}

std::vector<std::string> names_of(pid_t pid) {
  std::vector<std::string> names;
  GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr,
                         G_VARIANT_TYPE("(as)"));
  if (reply == nullptr) return names;
  GVariantIter* iter = nullptr;
  const char* name = nullptr;
  g_variant_get(reply, "(as)", &iter);
  while (g_variant_iter_next(iter, "&s", &name)) {
    // Unique names start with ':'. Skipping the well-known ones keeps a connection from being
    // listed twice.
    if (name[0] != ':') continue;
    GVariant* owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"));
    // The connection may have left the bus since ListNames answered.
    if (owner == nullptr) continue;
    guint32 owner_pid = 0;
    g_variant_get(owner, "(u)", &owner_pid);
    g_variant_unref(owner);
    if (static_cast<pid_t>(owner_pid) == pid) names.emplace_back(name);
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return names;
}

}  // namespace

std::vector<Tray> trays_of(pid_t pid) {
  std::vector<Tray> trays;
  for (const std::string& name : names_of(pid)) {
    std::vector<std::string> paths;
    find_items(name, "/", paths);
    for (const std::string& path : paths) {
      Tray tray;
      tray.bus_name = name;
      tray.object_path = path;
      // A property that cannot be read becomes empty text and does not drop the indicator.
      tray.id = string_property(name, path, "Id").value_or("");
      tray.title = string_property(name, path, "Title").value_or("");
      tray.status = string_property(name, path, "Status").value_or("");
      // The menu is looked for at the indicator's path plus "/Menu"; the indicator's own Menu
      // property is not asked. click_tray_item() relies on the same path.
      tray.items = menu_items(name, path + "/Menu");
      trays.push_back(tray);
    }
  }
  return trays;
}

std::string describe_bus_of(pid_t pid) {
  std::string text;
  const std::vector<std::string> names = names_of(pid);
  if (names.empty()) return "no name on the session bus";
  for (const std::string& name : names) {
    std::vector<std::string> paths;
    find_items(name, "/", paths);
    text += name + ": " + std::to_string(paths.size()) + " indicator(s)";
    for (const std::string& path : paths) {
      // "?" marks a status that could not be read, as opposed to an empty one.
      text += " " + path + " (status " + string_property(name, path, "Status").value_or("?") + ", " +
              std::to_string(menu_items(name, path + "/Menu").size()) + " menu items)";
    }
    text += "\n";
  }
  return text;
}

// Repeats whole looks until one is complete and its first indicator has menu items, so an
// indicator exported before its menu is filled is not returned early. The deadline is checked
// between looks only, so a look in progress may run past it.
std::optional<Tray> find_tray(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int look_limit = kFirstLookLimit;
  for (;;) {
    g_bound = CallBound{.limit_ms = look_limit};
    auto trays = trays_of(pid);
    const bool whole = !g_bound.ran_out;  // else some of what it read is missing
    // The limit per call goes 5,000, 10,000, 20,000 and so on up to 160,000, then stays at 180,000
    // ms.
    if (!whole) look_limit = std::min(2 * look_limit, kCallLimit);
    // Puts the full bound back, so that calls made after this look, such as a click, do not
    // inherit the short one.
    g_bound = CallBound{};
    if (whole && !trays.empty() && !trays.front().items.empty()) return trays.front();
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollStep);
  }
}

// Works on the items as they were when the tray was read: the first one with this label is used,
// by its id from that time. True means that the program replied to the event, not that the action
// it starts has finished.
bool click_tray_item(const Tray& tray, const std::string& label) {
  for (const TrayItem& item : tray.items) {
    if (item.label != label) continue;
    // The event carries the item id, its kind, an unused data value and a timestamp of 0. A null
    // reply type accepts whatever the program answers.
    GVariant* reply = call(tray.bus_name, tray.object_path + "/Menu", "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", item.id, "clicked", g_variant_new_string(""), 0u), nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }
  return false;
}

bool secondary_activate(const Tray& tray) {
  // The two arguments are screen coordinates, given here as 0, 0.
  GVariant* reply = call(tray.bus_name, tray.object_path, "org.kde.StatusNotifierItem", "SecondaryActivate",
                         g_variant_new("(ii)", 0, 0), nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

namespace {

std::optional<unsigned long> cardinal_property(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // Success with null data means that the window has no such property.
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
          Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<unsigned long> value;
  // Xlib hands out 32-bit items as an array of long, 8 bytes each on 64-bit Linux, so the value is
  // read as unsigned long and not as a 32-bit integer.
  if (count == 1 && format == 32) value = *reinterpret_cast<unsigned long*>(data);
  XFree(data);
  return value;
}

std::string utf8_property(Display* display, Window window, Atom property, Atom type_wanted) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string text;
  // The length is counted in units of 4 bytes, so at most 4096 bytes of the text are read.
  if (XGetWindowProperty(display, window, property, 0, 1024, False, type_wanted, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    text.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return text;
}

// A window that goes away during the walk (its property, attributes or
// children asked for after it was destroyed) answers with an X error, which
// the connection records; each call then fails and the window, with what was
// below it, is not there.
void windows_below(Display* display, Window window, pid_t pid, Atom pid_atom, Atom name_atom, Atom utf8,
                   std::vector<WindowInfo>& found) {
  XWindowAttributes attributes{};
  // A window without the pid property gives an empty optional, which equals no pid. A matching
  // window that is not viewable is passed over, but its children are still searched.
  if (cardinal_property(display, window, pid_atom) == static_cast<unsigned long>(pid) &&
      XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
    found.push_back(
        WindowInfo{window, utf8_property(display, window, name_atom, utf8), attributes.width, attributes.height, true});
    // Stops at the topmost match, so windows inside it are not reported as further top-level
    // windows.
    return;
  }
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root_return, &parent, &children, &count)) return;
  // The search goes below the root's direct children because a window manager may place a
  // program's window inside a frame of its own.
  for (unsigned int i = 0; i < count; ++i) windows_below(display, children[i], pid, pid_atom, name_atom, utf8, found);
  if (children != nullptr) XFree(children);
}

}  // namespace

// Walks the tree from the root window over a connection opened for this call. When the display
// cannot be opened the list is empty, just as for a program without windows.
std::vector<WindowInfo> windows_of(pid_t pid) {
  std::vector<WindowInfo> found;
  const XConnection x;
  if (!x) return found;
  Display* display = x.get();
  windows_below(display, DefaultRootWindow(display), pid, XInternAtom(display, "_NET_WM_PID", False),
                XInternAtom(display, "_NET_WM_NAME", False), XInternAtom(display, "UTF8_STRING", False), found);
  return found;
}

std::optional<WindowInfo> find_window(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto found = windows_of(pid);
    // With several windows, the first in the order of the walk is taken.
    if (!found.empty()) return found.front();
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollStep);
  }
}

bool wait_for_no_window(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!windows_of(pid).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

bool request_window_close(pid_t pid) {
  // Looks once without waiting: a program that shows no window yet gives false.
  const auto window = find_window(pid, std::chrono::milliseconds(0));
  return window && request_window_close(*window);
}

// Sends the window a WM_PROTOCOLS message that names WM_DELETE_WINDOW. The program decides what to
// do with it, so true means delivered, not closed; wait_for_no_window() tells whether the window
// went away.
bool request_window_close(const WindowInfo& window) {
  XConnection x;
  if (!x) return false;
  Display* display = x.get();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window.id;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the message goes to the client that created the window. The return
  // value only says that the event could be encoded; an error from the server arrives later, which
  // is why the connection is asked as well.
  const bool sent = XSendEvent(display, window.id, False, NoEventMask, &event) != 0;
  // A window gone by now answers BadWindow: there was nothing to close.
  return x.answered_without_error() && sent;
}

std::vector<ProbeLine> read_probe_lines(const std::filesystem::path& file) {
  std::vector<ProbeLine> lines;
  // A file that does not exist yet reads as no lines, so a wait may begin before the probe has
  // written anything.
  std::ifstream in(file);
  std::string line;
  // The probe's line may be written in more than one piece: a last line
  // without its end is still being written.
  while (std::getline(in, line) && !in.eof()) {
    // Only the first space separates: the line ready {"a": 1} gives the kind ready and the detail
    // {"a": 1}, with its inner space kept.
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) {
      lines.push_back({line, ""});
    } else {
      lines.push_back({line.substr(0, space), line.substr(space + 1)});
    }
  }
  return lines;
}

std::optional<std::string> wait_for_probe(const std::filesystem::path& file, const std::string& kind,
                                          std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The file is read from its start on each round, so a line written before this call also
    // counts, and the earliest line of the kind is the one returned.
    for (const ProbeLine& line : read_probe_lines(file)) {
      if (line.kind == kind) return line.detail;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollStep);
  }
}

}  // namespace tervox::testing
