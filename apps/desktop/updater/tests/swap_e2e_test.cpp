// The updater against folders swapped while it works, as someone who can
// write the profile or the program's folder would swap them: each step is
// held by the test program right before or right after it opened and checked
// its folder, the test swaps the folder (as another user where this process
// is root, else as this user), and the step goes on. Every step keeps working
// in the folder it checked: nothing is written into, waited on or started
// from a folder put in its place, and no program blocks. Also plans and
// results of gigabytes, which are never read, and a target that is not an
// absolute path.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "e2e_fixture.h"

namespace tervox::updater {
namespace {

using namespace testing;

// Each name of `folder` with what it is, sorted: a folder's contents as a
// writer into it would change them.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const fs::file_status st = fs::symlink_status(entry.path());
    const char* kind = fs::is_fifo(st)        ? "fifo"
                       : fs::is_symlink(st)   ? "link"
                       : fs::is_directory(st) ? "folder"
                                              : "file";
    names.push_back(entry.path().filename().string() + " " + kind + " " +
                    (fs::is_regular_file(st) ? std::to_string(fs::file_size(entry.path())) : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool is_root() { return ::geteuid() == 0; }

// Who swaps a folder: this user, or another one (uid 65534, which needs
// root to play).
struct Swapper {
  const char* name;
  bool other;
};
constexpr Swapper kSwappers[] = {{"swapped by this user", false}, {"swapped by another user", true}};

// Whether the case can run here; says why not.
bool runs_here(const Swapper& who) {
  if (!who.other || is_root()) return true;
  std::printf("[  SKIPPED ] %s: another user is played by a child that becomes uid 65534, which needs root\n",
              who.name);
  return false;
}

class SwapWindowTest : public LaunchWindowTest {
 protected:
  fs::path moved_updates() const { return data_dir() / "updates.moved"; }
  std::string installer_log() const { return read_file(installer_log_path()); }

  // A fresh profile for `road` (LaunchWindowTest::prepare), the profile
  // this user's alone again.
  void prepare_fresh(const Road& road) {
    fs::create_directories(data_dir());
    for (const fs::path& folder : {data_dir().parent_path(), data_dir()}) {
      fs::permissions(folder, static_cast<fs::perms>(0700));
    }
    fs::remove_all(moved_updates());
    fs::remove(installer_log_path());
    prepare(road);
  }

  // Runs `change` as `who`: another user may then change the profile, as an
  // earlier release under a lax umask left it.
  bool as(const Swapper& who, const std::function<bool()>& change) const {
    if (!who.other) return change();
    fs::permissions(data_dir().parent_path(), static_cast<fs::perms>(0711));
    fs::permissions(data_dir(), static_cast<fs::perms>(0777));
    return tervox::testing::run_unprivileged(change);
  }

  // Moves the updates folder aside and puts in its place a folder whose plan,
  // result and staged program are FIFOs: anything that opened one of them to
  // read or write it would wait for ever.
  bool swap_updates_for_fifos(const Swapper& who) const {
    return as(who, [&] {
      std::error_code ec;
      fs::rename(data_updates(), moved_updates(), ec);
      if (ec || ::mkdir(data_updates().c_str(), 0755) != 0) return false;
      for (const fs::path& name : {data_plan(), data_updates() / kResultFileName, staged()}) {
        if (::mkfifo(name.c_str(), 0644) != 0) return false;
      }
      return true;
    });
  }

  // The plan staged, waiting for an application that has already ended.
  void stage_for_installer() {
    stage();
    Pending plan = json::read_record<Pending>(read_file(data_plan())).value();
    auto ended = platform::start_detached("/bin/true", {});
    ASSERT_TRUE(ended.has_value());
    ASSERT_EQ(::waitpid(static_cast<pid_t>(*ended), nullptr, 0), static_cast<pid_t>(*ended));
    plan.parent_pid = *ended;
    write_file(data_plan(), json::write_record_pretty(plan).value());
  }

  // The staged update started as the installer by the installed program,
  // held at `step`.
  tervox::testing::ChildProcess start_installer(std::string_view step) const {
    ProgramCall installer = call({"--apply-update", data_plan().string(), program().string()});
    installer.argv[0] = staged().string();
    installer.env["TERVOX_TEST_HOLD"] = std::string(step) + ":" + hold_fifo().string();
    return tervox::testing::ChildProcess::start(installer);
  }

  bool installer_ended() const {
    return eventually([&] { return installer_log().find("installer ended\n") != std::string::npos; });
  }
};

// The waiter and the start-up hand-over, held before and after they opened
// and checked the updates folder (the hand-over also once it checked the
// plan and the program, before it rewrites the plan), which is then swapped
// for one of FIFOs. Before the check the step finds the folder swapped in,
// after it the plan's program no longer in the folder it checked: either way
// it starts nothing, the program ends (the waiter once the queue's and the
// backup's locks are free again), nothing in the folder swapped in is written
// or opened, and a waiter held after its check records the refusal in the
// folder it checked.
TEST_F(SwapWindowTest, TheLaunchNeverWritesIntoOrWaitsOnAFolderSwappedIn) {
  const struct {
    Road road;
    const char* step;
  } holds[] = {{kRoads[0], "check"},
               {kRoads[0], "checked"},
               {kRoads[0], "rewrite"},
               {kRoads[1], "check"},
               {kRoads[1], "checked"}};
  for (const auto& [road, step] : holds) {
    for (const Swapper& who : kSwappers) {
      SCOPED_TRACE(std::string(road.name) + ", held at " + step + ", " + who.name);
      if (!runs_here(who)) continue;
      prepare_fresh(road);
      auto app = start_held(road, step);
      ASSERT_TRUE(reached(step)) << log();
      ASSERT_TRUE(swap_updates_for_fifos(who));
      const auto swapped_in = listing(data_updates());
      release();
      const auto ended = app.wait_for_exit(kHangDetector);
      ASSERT_TRUE(ended.has_value()) << "the program still runs: " << log();
      EXPECT_EQ(ended->exit_code, 0) << ended->err;
      if (road.waiter) {
        EXPECT_TRUE(log().ends_with("held " + std::string(step) + "\nwaiter gave up\n")) << log();
      } else {
        EXPECT_TRUE(log().starts_with("held " + std::string(step) + "\nstarted 0.7.7 (")) << log();
      }
      EXPECT_EQ(listing(data_updates()), swapped_in) << "nothing written into the folder swapped in";
      const bool recorded = road.waiter && std::string_view(step) == "checked";
      EXPECT_EQ(read_file(moved_updates() / kResultFileName),
                recorded ? error_result(kNotAPlanText) : "");
      EXPECT_EQ(installer_log(), "") << "no installer started";
      EXPECT_TRUE(read_file(program()) == installed_bytes_) << "the installed program unchanged";
      EXPECT_TRUE(backups().empty());
    }
  }
}

// The installer, held before and after it opened and checked the updates
// folder, which is then swapped for one of FIFOs: before its check it finds
// the folder swapped in, after it its own program no longer in the folder it
// checked, and it installs and starts nothing; the refusal is recorded only
// in the folder it checked. It ends, and the folder swapped in stays as it
// was.
TEST_F(SwapWindowTest, TheInstallerNeverWritesIntoOrWaitsOnAFolderSwappedIn) {
  for (const char* step : {"installer-check", "installer-checked"}) {
    for (const Swapper& who : kSwappers) {
      SCOPED_TRACE(std::string("held at ") + step + ", " + who.name);
      if (!runs_here(who)) continue;
      prepare_fresh(Road{"installer", false});
      ASSERT_NO_FATAL_FAILURE(stage_for_installer());
      fs::remove(log_path());
      auto installer = start_installer(step);
      ASSERT_TRUE(reached(step)) << log();
      ASSERT_TRUE(swap_updates_for_fifos(who));
      const auto swapped_in = listing(data_updates());
      release();
      const auto ended = installer.wait_for_exit(kHangDetector);
      ASSERT_TRUE(ended.has_value()) << "the installer still runs: " << log();
      EXPECT_EQ(ended->exit_code, 0) << ended->err;
      EXPECT_EQ(log(), "held " + std::string(step) + "\n") << "nothing started";
      EXPECT_EQ(listing(data_updates()), swapped_in) << "nothing written into the folder swapped in";
      const bool checked = std::string_view(step) == "installer-checked";
      EXPECT_EQ(read_file(moved_updates() / kResultFileName),
                checked ? error_result(kNotAPlanText) : "");
      EXPECT_TRUE(read_file(program()) == installed_bytes_) << "the installed program unchanged";
      EXPECT_TRUE(backups().empty());
    }
  }
}

// A link put at the download's name once the download is verified, by this
// user in the updates folder or by another user in an updates folder of
// theirs swapped in: the file it leads to keeps its mode and content. This
// user's link is refused, no plan written; another user's folder is never
// used (the staging went on in the folder it checked, the waiter refuses the
// swapped one) and stays as it was.
TEST_F(SwapWindowTest, StagingNeverChangesWhatALinkAtItsDownloadLeadsTo) {
  const fs::path victim = dir_.path / "documents" / "report.txt";
  const fs::path partial = staged().string() + ".part";
  for (const Swapper& who : kSwappers) {
    SCOPED_TRACE(who.name);
    if (!runs_here(who)) continue;
    prepare_fresh(Road{"staging", true});
    write_file(victim, "the user's own file");
    fs::permissions(victim, static_cast<fs::perms>(0644));
    auto app = start_held(Road{"staging", true}, "stage-downloaded");
    ASSERT_TRUE(reached("stage-downloaded")) << log();
    ASSERT_TRUE(fs::is_regular_file(partial));
    // This user's link replaces the download; theirs is in a folder of
    // theirs put in place of the updates folder.
    ASSERT_TRUE(as(who, [&] {
      std::error_code ec;
      if (who.other) {
        fs::rename(data_updates(), moved_updates(), ec);
        if (ec || ::mkdir(data_updates().c_str(), 0755) != 0) return false;
      } else {
        fs::remove(partial, ec);
      }
      if (!ec) fs::create_symlink(victim, partial, ec);
      return !ec;
    }));
    const auto planted_listing = listing(data_updates());
    release();
    const auto ended = app.wait_for_exit(kHangDetector);
    ASSERT_TRUE(ended.has_value()) << log();
    EXPECT_EQ(read_file(victim), "the user's own file");
    EXPECT_EQ(mode_of(victim), 0644u) << "the link's file kept its mode";
    if (who.other) {
      EXPECT_EQ(log(), "started 0.7.7\nheld stage-downloaded\nupdate pending 0.7.8\nwaiter gave up\n");
      EXPECT_EQ(listing(data_updates()), planted_listing) << "their folder as they left it";
      EXPECT_TRUE(fs::exists(moved_updates() / kPlanFileName)) << "the plan is in the folder staging checked";
    } else {
      EXPECT_EQ(log(),
                "started 0.7.7\nheld stage-downloaded\nupdate failed: " + std::string(kDownloadUnverifiedText) + "\n");
      EXPECT_FALSE(fs::exists(data_plan()));
    }
    EXPECT_TRUE(read_file(program()) == installed_bytes_);
  }
}

// The largest resident set of the children this test process has reaped.
long largest_child_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

// A plan or a result of 4 GiB (sparse) is never read: as a plan it is no
// plan, for the hand-over and for the installer; as a result it records no
// failure, and the plan beside it is handed over. No program grows near the
// file's size.
TEST_F(UpdateE2eTest, APlanOrResultOfGigabytesIsNeverRead) {
  constexpr std::uintmax_t kHuge = std::uintmax_t{4} << 30;
  stage();
  fs::resize_file(data_plan(), kHuge);
  ProgramResult started = run_program(call(), kHangDetector);
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(log(), "started 0.7.7 (" + std::string(kNotAPlanText) + ")\n");

  fs::remove(log_path());
  ProgramCall installer = call({"--apply-update", data_plan().string(), program().string()});
  installer.argv[0] = staged_program_path(data_updates(), kUpdate).string();
  const ProgramResult refused = run_program(installer, kHangDetector);
  EXPECT_EQ(refused.exit_code, 0) << refused.err;
  EXPECT_EQ(result(), error_result(kNotAPlanText));
  EXPECT_EQ(log(), "") << "nothing started";

  fs::remove(log_path());
  stage();
  { std::ofstream(data_updates() / kResultFileName) << R"({"message":"failed","status":"error"})"; }
  fs::resize_file(data_updates() / kResultFileName, kHuge);
  started = run_program(call(), kHangDetector);
  EXPECT_EQ(started.exit_code, 0) << started.err;
  ASSERT_TRUE(eventually([&] { return log().find("started 0.7.8") != std::string::npos; })) << log();
  EXPECT_EQ(log(), "handed over 0.7.7\nstarted 0.7.8\n");
  EXPECT_LT(largest_child_kib(), 1L << 20) << "a program read the file";
}

// A plan whose target is not an absolute path names no program, whatever
// folder the start-up or the installer runs in: both refuse it, and nothing
// is replaced or started.
TEST_F(UpdateE2eTest, ATargetThatIsNotAnAbsolutePathIsRefused) {
  stage();
  Pending plan = json::read_record<Pending>(read_file(data_plan())).value();
  plan.target = program().filename().string();
  write_file(data_plan(), json::write_record_pretty(plan).value());
  // Started in the program's own folder, where the name would lead to it.
  auto in_program_folder = [&](std::vector<std::string> argv) {
    ProgramCall c = call();
    c.argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", program().parent_path().string()};
    c.argv.insert(c.argv.end(), argv.begin(), argv.end());
    return run_program(c, kHangDetector);
  };
  const ProgramResult started = in_program_folder({program().string()});
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(log(), "started 0.7.7 (" + std::string(kBadProgramPathText) + ")\n");

  fs::remove(log_path());
  const ProgramResult installed = in_program_folder({staged_program_path(data_updates(), kUpdate).string(),
                                                     "--apply-update", data_plan().string(), program().string()});
  EXPECT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(result(), error_result(kBadProgramPathText));
  EXPECT_TRUE(read_file(program()) == installed_bytes_) << "the installed program unchanged";
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(log(), "") << "nothing started";
}

// The program's folder renamed away, and another folder put at its path,
// while the installer waits (before it looks at the folder again) or right
// after it opened and checked it: waiting, it finds another folder there and
// refuses; after its check, it installs in the folder it checked and starts
// the new program there. The folder put in its place is never changed and
// nothing of it runs.
TEST_F(SwapWindowTest, TheInstallerReplacesAndStartsOnlyInTheFolderItResolved) {
  const fs::path install = program().parent_path();
  const fs::path moved = install.string() + ".moved";
  for (const char* step : {"installer-waited", "installer-install"}) {
    for (const Swapper& who : kSwappers) {
      SCOPED_TRACE(std::string("held at ") + step + ", " + who.name);
      if (!runs_here(who)) continue;
      prepare_fresh(Road{"installer", false});
      fs::remove_all(moved);
      fs::remove_all(install);
      write_program(program(), installed_bytes_);
      ASSERT_NO_FATAL_FAILURE(stage_for_installer());
      fs::remove(log_path());
      auto installer = start_installer(step);
      ASSERT_TRUE(reached(step)) << log();
      // Theirs is a script that records whether it ran; this user's, the
      // installed program, records its start in the log.
      if (who.other) fs::permissions(dir_.path, static_cast<fs::perms>(0777));
      const bool swapped = as(who, [&] {
        std::error_code ec;
        fs::rename(install, moved, ec);
        if (ec || ::mkdir(install.c_str(), 0755) != 0) return false;
        std::ofstream(program()) << (who.other ? script() : installed_bytes_);
        fs::permissions(program(), static_cast<fs::perms>(0755), ec);
        return !ec;
      });
      fs::permissions(dir_.path, static_cast<fs::perms>(0700));
      ASSERT_TRUE(swapped);
      const auto swapped_in = listing(install);
      const std::string theirs = read_file(program());
      release();
      const auto ended = installer.wait_for_exit(kHangDetector);
      ASSERT_TRUE(ended.has_value()) << log();
      EXPECT_EQ(ended->exit_code, 0) << ended->err;
      if (std::string_view(step) == "installer-install") {
        ASSERT_TRUE(eventually([&] { return log().find("started 0.7.8") != std::string::npos; })) << log();
        EXPECT_TRUE(read_file(moved / program().filename()) == update_bytes_) << "installed where it checked";
        EXPECT_EQ(listing(moved).size(), 2u) << "the program and its backup";
        EXPECT_NE(result().find("\"status\":\"installed\""), std::string::npos) << result();
      } else {
        EXPECT_EQ(result(), error_result(kTargetMovedText));
        EXPECT_TRUE(read_file(moved / program().filename()) == installed_bytes_);
        EXPECT_EQ(listing(moved).size(), 1u) << "no backup, no copy";
      }
      EXPECT_EQ(listing(install), swapped_in) << "the folder put in its place unchanged";
      EXPECT_TRUE(read_file(program()) == theirs);
      EXPECT_EQ(log().find("started 0.7.7"), std::string::npos) << log();
      EXPECT_FALSE(fs::exists(script_mark())) << "their script ran";
    }
  }
}

// A profile folder that another user owns or can write takes no update: the
// update command refuses to stage, the start-up hand-over and the installer
// refuse a staged plan, and nothing is written into the profile's updates
// folder.
TEST_F(SwapWindowTest, AProfileOthersCanChangeTakesNoUpdate) {
  const struct {
    const char* name;
    unsigned mode;
    bool other_owner;
  } cases[] = {
      {"a profile others can write", 0757, false},
      {"a profile the group can write", 0770, false},
      {"a profile of another user", 0700, true},
  };
  const std::string refused = profile_not_private_text(data_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && !is_root()) {
      std::printf("[  SKIPPED ] %s: giving a folder to another user needs root\n", c.name);
      continue;
    }
    auto share = [&] {
      fs::permissions(data_dir(), static_cast<fs::perms>(c.mode));
      if (c.other_owner) {
        ASSERT_EQ(::chown(data_dir().c_str(), 65534, 65534), 0);
      }
    };
    auto unshare = [&] {
      ASSERT_EQ(::chown(data_dir().c_str(), ::geteuid(), ::getegid()), 0);
      fs::permissions(data_dir(), static_cast<fs::perms>(0700));
    };
    // The update command.
    prepare_fresh(Road{"staging", true});
    ASSERT_NO_FATAL_FAILURE(share());
    ProgramCall app = call();
    app.env["TERVOX_TEST_RUN_UPDATE"] = "1";
    ProgramResult ended = run_program(app, kHangDetector);
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    EXPECT_EQ(log(), "started 0.7.7\nupdate failed: " + refused + "\n");
    EXPECT_FALSE(fs::exists(data_updates())) << "nothing made in the profile";
    ASSERT_NO_FATAL_FAILURE(unshare());

    // The hand-over and the installer, of a plan staged before.
    prepare_fresh(Road{"hand-over", false});
    ASSERT_NO_FATAL_FAILURE(stage_for_installer());
    const auto staged_listing = listing(data_updates());
    ASSERT_NO_FATAL_FAILURE(share());
    ended = run_program(call(), kHangDetector);
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    EXPECT_EQ(log(), "started 0.7.7 (" + refused + ")\n");
    ProgramCall installer = call({"--apply-update", data_plan().string(), program().string()});
    installer.argv[0] = staged().string();
    ended = run_program(installer, kHangDetector);
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    EXPECT_EQ(ended.err, refused + "\n");
    EXPECT_EQ(listing(data_updates()), staged_listing) << "nothing written into the updates folder";
    EXPECT_TRUE(read_file(program()) == installed_bytes_);
    EXPECT_TRUE(backups().empty());
    ASSERT_NO_FATAL_FAILURE(unshare());
  }
}

}  // namespace
}  // namespace tervox::updater
