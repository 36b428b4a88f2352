// scripts/install and scripts/install --uninstall as a user runs them, with
// HOME a temporary folder: the program arrives in ~/.local/bin without its
// debug sections, and the removal leaves the home as it was, folders
// included, whatever of ~/.local existed before, and after a self-update of
// the installed program too (the updater keeps files beside it).
//
// The script runs from a stand-in checkout: its scripts are links to the
// real ones, and its CMake project stands in for the project's own. That
// project's configure and build do nothing, and its installation is the
// one of this build tree, so the test needs no release build; the
// installation itself runs as it does for a user (cmake --install, the
// record, the strip). The stand-in's install-deps runs no package manager:
// the packages are on this machine already.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "file_tree.h"
#include "tervox/testing/child_process.h"
#include "tervox/testing/scratch_dir.h"

namespace tervox::install_testing {
namespace {

namespace fs = std::filesystem;
using tervox::testing::ProgramCall;
using tervox::testing::ProgramResult;

void write_file(const fs::path& file, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  fs::permissions(file, mode);
}

// The checkout scripts/install runs from; see the top.
void make_stand_in_checkout(const fs::path& root) {
  fs::create_directories(root / "scripts");
  for (const char* script : {"install", "install-tree"}) {
    fs::create_symlink(fs::path(TERVOX_SOURCE_DIR) / "scripts" / script, root / "scripts" / script);
  }
  write_file(root / "scripts" / "install-deps", "#!/bin/sh\nexit 0\n", fs::perms(0755));
  write_file(root / "CMakeLists.txt",
             "cmake_minimum_required(VERSION 3.25)\n"
             "project(tervox_install_stand_in NONE)\n"
             "add_custom_target(tervox-sync)\n"
             "install(SCRIPT \"${TERVOX_BUILT_TREE}/cmake_install.cmake\")\n");
  write_file(root / "CMakePresets.json",
             R"({"version": 6,
 "configurePresets": [{"name": "release", "generator": "Ninja", "binaryDir": "${sourceDir}/build/release",
                       "cacheVariables": {"TERVOX_BUILT_TREE": ")" TERVOX_BUILD_DIR R"("}}],
 "buildPresets": [{"name": "release", "configurePreset": "release"}]}
)");
}

// What a home holds before the installation, and what someone else puts
// into it while the installation is there.
struct HomeCase {
  const char* name;
  std::function<void(const fs::path& home)> before;
  int installs = 1;  // a second one brings the first up to date
  // A file someone else writes into a folder the installation made.
  std::string others_file;
};

// Tests are named after the case, and ctest's test names say just that.
void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }

const HomeCase kHomeCases[] = {
    {"NoLocalFolderYet", [](const fs::path& home) { write_file(home / ".config" / "settings.ini", "[a]\n"); }, 2, {}},
    {"LocalFolderInUse",
     [](const fs::path& home) {
       write_file(home / ".local" / "bin" / "other-program", "#!/bin/sh\n", fs::perms(0755));
       fs::create_directories(home / ".local" / "share" / "icons" / "hicolor");
       fs::create_directories(home / ".local" / "state");
     },
     1,
     {}},
    {"OthersFileInAFolderTheInstallationMade", [](const fs::path&) {}, 1, ".local/share/applications/other.desktop"},
};

// A stand-in checkout and a home, and scripts/install run in them.
class ScriptRun : public ::testing::Test {
 protected:
  fs::path root() const { return scratch_.path / "checkout"; }
  fs::path home() const { return scratch_.path / "home"; }
  fs::path program() const { return home() / ".local" / "bin" / "tervox-sync"; }

  ProgramResult install(std::vector<std::string> args = {}) const {
    ProgramCall call{
        .argv = {(root() / "scripts" / "install").string()}, .env = {{"HOME", home().string()}}, .unset = {}};
    call.argv.insert(call.argv.end(), args.begin(), args.end());
    return tervox::testing::run_program(call);
  }

  // The program's section names, as readelf lists them.
  std::vector<std::string> sections() const {
    const ProgramResult listed = tervox::testing::run_program(
        {.argv = {TERVOX_READELF, "-S", "-W", program().string()}, .env = {}, .unset = {}});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    std::vector<std::string> names;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
      const auto close = line.find("] ");
      if (line.find("  [") != 0 || close == std::string::npos) continue;
      std::istringstream words(line.substr(close + 2));
      std::string name;
      if (words >> name) names.push_back(name);
    }
    return names;
  }

  tervox::testing::ScratchDir scratch_;
};

class InstallScriptTest : public ScriptRun, public ::testing::WithParamInterface<HomeCase> {};

TEST_P(InstallScriptTest, InstallsTheProgramStrippedAndTheRemovalLeavesTheHomeAsItWas) {
  const HomeCase& c = GetParam();
  make_stand_in_checkout(root());
  fs::create_directories(home());
  c.before(home());
  const auto before = tree_of(home());

  for (int i = 0; i < c.installs; ++i) {
    const ProgramResult installed = install();
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  }
  ASSERT_TRUE(fs::is_regular_file(program()));
  EXPECT_EQ(fs::status(program()).permissions(), fs::perms(0755));
  const std::vector<std::string> names = sections();
  EXPECT_NE(std::find(names.begin(), names.end(), ".text"), names.end()) << "not a program's sections";
  for (const std::string& name : names) EXPECT_FALSE(name.starts_with(".debug")) << name;

  if (!c.others_file.empty()) write_file(home() / c.others_file, "[Desktop Entry]\n");
  // What stays: what was there before, and someone else's file with the
  // folders that hold it.
  std::map<std::string, std::string> expected;
  for (const auto& [name, kind] : tree_of(home())) {
    const bool others = !c.others_file.empty() && (c.others_file == name || c.others_file.starts_with(name + "/"));
    if (before.contains(name) || others) expected[name] = kind;
  }

  const ProgramResult removed = install({"--uninstall"});
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_EQ(tree_of(home()), expected);
  EXPECT_FALSE(fs::exists(root() / "build" / "release" / "installed-files"));
}

INSTANTIATE_TEST_SUITE_P(Homes, InstallScriptTest, ::testing::ValuesIn(kHomeCases),
                         [](const ::testing::TestParamInfo<HomeCase>& info) { return std::string(info.param.name); });

// The files the self-update keeps beside the program it replaced
// (apps/desktop/updater, handover.h), in the folder `bin`.
std::vector<std::string> update_files_in(const fs::path& bin) {
  static const std::regex kUpdateFile(R"(tervox-sync\.previous-[0-9]+\.exe|tervox-sync\.exe\.installing)");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(bin)) {
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, kUpdateFile)) names.push_back(name);
  }
  return names;
}

class UninstallAfterUpdateTest : public ScriptRun {
 protected:
  void SetUp() override {
    make_stand_in_checkout(root());
    write_file(home() / ".config" / "settings.ini", "[a]\n");
    before_ = tree_of(home());
    const ProgramResult installed = install();
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  }

  // The installed program updates itself as it does for a user: the
  // updater's end-to-end test of the real program's start-up hand-over runs
  // on the program in ~/.local/bin (TERVOX_TEST_INSTALL_DIR), in a desktop
  // session of its own, against the service double; a staged update is
  // handed over to its installer, which replaces the program and keeps the
  // previous one beside it.
  void self_update() const {
    const ProgramResult updated = tervox::testing::run_program(
        {.argv = {"/bin/sh", TERVOX_SOURCE_DIR "/testing/desktop_session/run_in_desktop_session.sh",
                  TERVOX_UPDATER_PROGRAM_TESTS,
                  "--gtest_filter=RealProgramTest.TheStartUpHandsAStagedUpdateOverToItsInstaller"},
         .env = {{"TERVOX_TEST_INSTALL_DIR", program().parent_path().string()}},
         .unset = {}},
        tervox::testing::kHangDetector);
    ASSERT_EQ(updated.exit_code, 0) << updated.out << updated.err;
    // A filter that matched nothing would pass as well.
    ASSERT_NE(updated.out.find("[  PASSED  ] 1 test."), std::string::npos) << updated.out;
  }

  std::map<std::string, std::string> before_;
};

TEST_F(UninstallAfterUpdateTest, TheRemovalAfterARealSelfUpdateLeavesTheHomeAsItWas) {
  self_update();
  const std::vector<std::string> kept = update_files_in(program().parent_path());
  ASSERT_EQ(kept.size(), 1u) << "the update kept no backup, or more than one";
  EXPECT_TRUE(kept[0].starts_with("tervox-sync.previous-")) << kept[0];

  const ProgramResult removed = install({"--uninstall"});
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_EQ(tree_of(home()), before_);
}

// Beside the updater's own files, entries of similar names that are not
// its: each of those stays, with the folders that hold it.
TEST_F(UninstallAfterUpdateTest, TheRemovalTakesTheUpdatersFilesAndNoOtherOne) {
  const fs::path bin = program().parent_path();
  // As the updater names them: a backup per update (the clock's Unix
  // milliseconds, 0 before 1970) and the installing copy a failed
  // installation leaves.
  for (const char* name : {"tervox-sync.previous-1765700000000.exe", "tervox-sync.previous-1765700004321.exe",
                           "tervox-sync.previous-0.exe", "tervox-sync.exe.installing"}) {
    write_file(bin / name, "#!/bin/sh\n", fs::perms(0755));
  }
  const char* const kOthers[] = {
      "tervox-sync.previous-x.exe",
      "tervox-sync.previous-.exe",
      "tervox-sync.previous-12.exe.bak",
      "tervox-sync.previous-12",
      "tervox-sync.previous-1 2.exe",
      "tervox-sync.previous-\u0661.exe",
      "other.previous-1.exe",
      "tervox-sync.exe.installing.part",
      "tervox-sync.exe.update-probe-42",
      "Tervox-sync.previous-1.exe",
      "tervox-sync.exe",
      "tervox-sync-0.7.8.exe",
  };
  for (const char* name : kOthers) write_file(bin / name, "someone else's\n");
  // The updater's names on what the updater never makes.
  fs::create_directory(bin / "tervox-sync.previous-2.exe");
  write_file(home() / "elsewhere" / "program", "#!/bin/sh\n", fs::perms(0755));
  fs::create_symlink(home() / "elsewhere" / "program", bin / "tervox-sync.previous-3.exe");
  std::vector<std::string> others(std::begin(kOthers), std::end(kOthers));
  others.insert(others.end(), {"tervox-sync.previous-2.exe", "tervox-sync.previous-3.exe"});
  // Another user's file, where this test may give one away.
  if (::geteuid() == 0) {
    write_file(bin / "tervox-sync.previous-4.exe", "#!/bin/sh\n", fs::perms(0755));
    ASSERT_EQ(::chown((bin / "tervox-sync.previous-4.exe").c_str(), 65534, 65534), 0);
    others.push_back("tervox-sync.previous-4.exe");
  }

  std::map<std::string, std::string> expected = before_;
  const auto now = tree_of(home());
  for (const std::string& name : others) expected[".local/bin/" + name] = now.at(".local/bin/" + name);
  for (const char* kept : {".local", ".local/bin", "elsewhere", "elsewhere/program"}) expected[kept] = now.at(kept);

  const ProgramResult removed = install({"--uninstall"});
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_EQ(tree_of(home()), expected);
  EXPECT_EQ(read_text(bin / "tervox-sync.previous-x.exe"), "someone else's\n");
}

}  // namespace
}  // namespace tervox::install_testing
