// The installation of the build tree into a temporary prefix, as
// scripts/install makes it: exactly the program, its desktop entry and its
// icons; an entry the freedesktop validator accepts, whose window class is
// the installed program's; the installed program started against the
// service double, with its tray icon taken by name from the installed theme;
// and the removal, which leaves the prefix as it was.

#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>

#include "desktop_fixture.h"
#include "file_tree.h"
#include "tervox/fake_service/fake_service.h"

namespace tervox::shell::testing {
namespace {

namespace fs = std::filesystem;

constexpr auto kToolLimit = std::chrono::minutes(5);

using install_testing::read_text;
using install_testing::tree_of;

// The keys of the [Desktop Entry] group of a desktop file.
std::map<std::string, std::string> entry_keys(const fs::path& file) {
  std::map<std::string, std::string> keys;
  std::istringstream lines(read_text(file));
  std::string line;
  bool in_group = false;
  while (std::getline(lines, line)) {
    if (line.starts_with('[')) {
      in_group = line == "[Desktop Entry]";
    } else if (in_group && line.find('=') != std::string::npos) {
      keys[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
  }
  return keys;
}

// The width and height a PNG file's header states.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& file) {
  const std::string bytes = read_text(file);
  if (bytes.size() < 24 || bytes.substr(1, 3) != "PNG") return {0, 0};
  auto be32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  return {be32(16), be32(20)};
}

std::vector<int> icon_sizes() {
  std::vector<int> sizes;
  std::istringstream words(TERVOX_ICON_SIZES);
  for (int size = 0; words >> size;) sizes.push_back(size);
  return sizes;
}

ProgramResult run_tool(std::vector<std::string> argv) {
  return tervox::testing::run_program(ProgramCall{.argv = std::move(argv), .env = {}, .unset = {}}, kToolLimit);
}

class InstallTest : public DesktopTest {
 protected:
  static void SetUpTestSuite() {
    auto started = fake_service::FakeService::start();
    ASSERT_TRUE(started) << started.error().text();
    service_ = std::move(*started);
  }
  static void TearDownTestSuite() { service_.reset(); }

  fs::path prefix() const { return scratch_.path / "prefix"; }
  fs::path record() const { return scratch_.path / "installed-files"; }
  fs::path installed_program() const { return prefix() / "bin" / "tervox-sync"; }
  fs::path installed_entry() const { return prefix() / "share" / "applications" / "tervox-sync.desktop"; }

  // The installed program against the double; `theme_dirs` are the data
  // folders the icon theme is looked up in.
  ProgramCall installed(const std::string& theme_dirs) const {
    ProgramCall call = program();
    call.argv[0] = installed_program().string();
    call.env["TERVOX_SERVICE_URL"] = service_->https_url();
    call.env["TERVOX_CA_FILE"] = service_->ca_file().string();
    call.env["XDG_DATA_DIRS"] = theme_dirs;
    return call;
  }

  // The IconName of the tray's StatusNotifierItem, as GDBus prints the
  // variant: (<'name'>,).
  static std::string tray_icon_name(const tervox::testing::Tray& tray) {
    const ProgramResult got =
        run_tool({TERVOX_GDBUS, "call", "--session", "--dest", tray.bus_name, "--object-path", tray.object_path,
                  "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "IconName"});
    EXPECT_EQ(got.exit_code, 0) << got.err;
    return got.out;
  }

  static inline std::unique_ptr<fake_service::FakeService> service_;
};

TEST_F(InstallTest, TheInstallationHoldsTheProgramItsEntryAndIconsRunsAndIsRemovedWhole) {
  // A prefix in use: a program and an entry of someone else's stay.
  fs::create_directories(prefix() / "bin");
  fs::create_directories(prefix() / "share" / "applications");
  std::ofstream(prefix() / "bin" / "other-program") << "#!/bin/sh\n";
  std::ofstream(prefix() / "share" / "applications" / "other.desktop") << "[Desktop Entry]\n";
  const auto before = tree_of(prefix());

  const ProgramResult installed_tree =
      run_tool({TERVOX_INSTALL_TREE, "install", TERVOX_BUILD_DIR, prefix().string(), record().string()});
  ASSERT_EQ(installed_tree.exit_code, 0) << installed_tree.err;

  // Exactly the program, the entry and one icon per size, nothing else.
  std::set<std::string> expected = {"bin/other-program", "share/applications/other.desktop", "bin/tervox-sync",
                                    "share/applications/tervox-sync.desktop"};
  for (int size : icon_sizes()) {
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    expected.insert("share/icons/hicolor/" + folder + "/apps/tervox-sync.png");
  }
  std::set<std::string> files;
  for (const auto& [name, kind] : tree_of(prefix())) {
    if (kind != "dir") files.insert(name);
  }
  EXPECT_EQ(files, expected);
  EXPECT_EQ(fs::status(installed_program()).permissions(), fs::perms(0755));
  // The built program as `strip` leaves it: without its debug sections.
  const fs::path stripped = scratch_.path / "stripped";
  const ProgramResult strip = run_tool({TERVOX_STRIP, "-o", stripped.string(), TERVOX_SYNC_EXE});
  ASSERT_EQ(strip.exit_code, 0) << strip.err;
  // (Compared as a whole: a failure would not print the program's bytes.)
  const std::string installed_bytes = read_text(installed_program());
  EXPECT_TRUE(installed_bytes == read_text(stripped)) << "not the built program stripped";
  EXPECT_TRUE(installed_bytes != read_text(TERVOX_SYNC_EXE)) << "the built program has no debug sections to strip";
  for (int size : icon_sizes()) {
    SCOPED_TRACE(size);
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    const fs::path icon = prefix() / "share/icons/hicolor" / folder / "apps/tervox-sync.png";
    EXPECT_EQ(png_size(icon), std::make_pair(static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(size)));
  }

  // The entry names the installed program and its icon, and passes the
  // freedesktop validator without a remark.
  const auto keys = entry_keys(installed_entry());
  EXPECT_EQ(keys.at("Type"), "Application");
  EXPECT_EQ(keys.at("Name"), "Tervox Sync");
  EXPECT_EQ(keys.at("Exec"), "\"" + installed_program().string() + "\"");
  EXPECT_EQ(keys.at("Icon"), "tervox-sync");
  EXPECT_EQ(keys.at("Terminal"), "false");
  EXPECT_EQ(keys.at("StartupNotify"), "true");
  EXPECT_FALSE(keys.at("Categories").empty());
  const ProgramResult validated = run_tool({TERVOX_DESKTOP_FILE_VALIDATE, installed_entry().string()});
  EXPECT_EQ(validated.exit_code, 0) << validated.out << validated.err;
  EXPECT_EQ(validated.out + validated.err, "");

  // The installed program with the prefix's data folder in the theme's path:
  // the page answers, the tray shows the installed icon by name, and the
  // window's class is the entry's.
  const std::string theme_dirs = (prefix() / "share").string() + ":/usr/local/share:/usr/share";
  {
    ChildProcess app = ChildProcess::start(
        probed(installed(theme_dirs), "installed", "probe('version', await window.tervoxInvoke('app_version'));"));
    ASSERT_TRUE(tervox::testing::wait_for_probe(probe_file("installed"), "script_done", kStartLimit).has_value())
        << app.err_so_far();
    EXPECT_EQ(probe_details(probe_file("installed"), "version"), std::vector<std::string>{"\"0.7.7\""});
    const auto window = tervox::testing::find_window(app.pid(), kStartLimit);
    ASSERT_TRUE(window.has_value());
    const ProgramResult wm_class = run_tool({TERVOX_XPROP, "-id", std::to_string(window->id), "WM_CLASS"});
    EXPECT_EQ(wm_class.out, "WM_CLASS(STRING) = \"tervox-sync\", \"" + keys.at("StartupWMClass") + "\"\n")
        << wm_class.err;
    EXPECT_EQ(tray_icon_name(tray_of(app)), "(<'tervox-sync'>,)\n");
    EXPECT_TRUE(tervox::testing::save_window_screenshot(app.pid(), artifact("installed-window.png")));
    quit(app);
  }
  // Where the theme has no such icon, the tray shows the built-in picture
  // from its file.
  {
    ChildProcess app = ChildProcess::start(installed("/usr/local/share:/usr/share"));
    const std::string icon = tray_icon_name(tray_of(app));
    EXPECT_TRUE(icon.starts_with("(<'/") && icon.ends_with("/tervox-sync.png'>,)\n")) << icon;
    quit(app);
  }

  // The removal takes what the installation put there, folders it made
  // included, and leaves the rest.
  const ProgramResult removed = run_tool({TERVOX_INSTALL_TREE, "uninstall", record().string()});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(tree_of(prefix()), before);
  EXPECT_FALSE(fs::exists(record()));
}

}  // namespace
}  // namespace tervox::shell::testing
