// The harness's look for a tray against a stand-in tray program on the
// session bus whose connection loses the first call that reaches it, as a
// GLib connection still being set up does (it drops a call that arrives
// before the answer to its own greeting, with the critical "check_unclosed:
// assertion 'flags & FLAG_INITIALIZED' failed"): the look asks again and
// finds the tray, where waiting for the lost answer would outlast the test.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tervox/testing/child_process.h"
#include "tervox/testing/desktop_harness.h"

namespace tervox::testing {
namespace {

constexpr const char* kStandInVariable = "TERVOX_TEST_STAND_IN_TRAY";
constexpr const char* kItemPath = "/org/ayatana/NotificationItem/stand_in";
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
  </interface>
</node>)xml";
constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg type="i" direction="in"/>
      <arg type="i" direction="in"/>
      <arg type="as" direction="in"/>
      <arg type="u" direction="out"/>
      <arg type="(ia{sv}av)" direction="out"/>
    </method>
  </interface>
</node>)xml";

// ---- the stand-in tray program (this test program started again) ----

GDBusMessage* lose_first_introspection(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  static std::atomic<bool> lost{false};
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
      g_strcmp0(g_dbus_message_get_member(message), "Introspect") == 0 && !lost.exchange(true)) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                        gpointer) {
  if (g_strcmp0(name, "Id") == 0) return g_variant_new_string("stand-in");
  if (g_strcmp0(name, "Title") == 0) return g_variant_new_string("Stand-in");
  return g_variant_new_string("Active");
}

void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               GDBusMethodInvocation* invocation, gpointer) {
  GVariantBuilder label;
  g_variant_builder_init(&label, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&label, "{sv}", "label", g_variant_new_string("Открыть"));
  GVariant* none = g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0);
  GVariant* item[] = {g_variant_new_variant(g_variant_new("(i@a{sv}@av)", 1, g_variant_builder_end(&label), none))};
  GVariant* root = g_variant_new("(i@a{sv}@av)", 0, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0),
                                 g_variant_new_array(G_VARIANT_TYPE_VARIANT, item, 1));
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", 1u, root));
}

[[noreturn]] void run_stand_in_tray() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) std::_Exit(2);
  g_dbus_connection_add_filter(bus, lose_first_introspection, nullptr, nullptr);
  static const GDBusInterfaceVTable item_table{nullptr, item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_table{menu_call, nullptr, nullptr, {}};
  GDBusNodeInfo* item = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  GDBusNodeInfo* menu = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  if (item == nullptr || menu == nullptr ||
      g_dbus_connection_register_object(bus, kItemPath, item->interfaces[0], &item_table, nullptr, nullptr,
                                        nullptr) == 0 ||
      g_dbus_connection_register_object(bus, (std::string(kItemPath) + "/Menu").c_str(), menu->interfaces[0],
                                        &menu_table, nullptr, nullptr, nullptr) == 0) {
    std::_Exit(3);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  std::_Exit(0);
}

// The stand-in runs before the tests would, in the started copy only.
[[maybe_unused]] const bool stand_in_started = [] {
  if (std::getenv(kStandInVariable) != nullptr) run_stand_in_tray();
  return false;
}();

// ---- the test ----

TEST(TrayLookupTest, ACallTheTrayNeverAnswersIsAskedAgain) {
  ProgramCall call;
  call.argv = {std::filesystem::read_symlink("/proc/self/exe").string()};
  call.env = {{kStandInVariable, "1"}};
  ChildProcess stand_in = ChildProcess::start(call);
  const auto give_up = std::chrono::steady_clock::now() + kHangDetector;
  while (stand_in.out_so_far().find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    ASSERT_TRUE(stand_in.running()) << stand_in.err_so_far();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // The whole look has the hang detector's time; the lost call alone would take all of it.
  const auto tray = find_tray(stand_in.pid(), kHangDetector);
  ASSERT_TRUE(tray.has_value()) << describe_bus_of(stand_in.pid());
  EXPECT_EQ(tray->object_path, kItemPath);
  EXPECT_EQ(tray->id, "stand-in");
  EXPECT_EQ(tray->title, "Stand-in");
  ASSERT_EQ(tray->items.size(), 1u);
  EXPECT_EQ(tray->items[0].label, "Открыть");
}

}  // namespace
}  // namespace tervox::testing
