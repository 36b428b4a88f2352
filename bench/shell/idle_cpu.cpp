// idle_cpu: the processor time a WebKitGTK program spends while nothing
// happens.
//
//   idle_cpu PROBE_LIBRARY PROBE_OUT SECONDS shown|hidden -- PROGRAM [ARGS...]
//
// Starts the program in a process group of its own with the webview probe
// preloaded, writing to PROBE_OUT (the rest of its environment is this
// tool's: the caller sets TERVOX_PROBE_MODE=script and a TERVOX_PROBE_SCRIPT
// that reports "ready" once the page shows what is to be measured). It
// waits for the probe's line "ready" in PROBE_OUT and
// for the program's window; "hidden" then asks the window to close, as a
// window manager's close button does, and waits until it is no longer
// viewable. After a settling pause it takes the CPU time (user + system) of
// the program and of every process below it (WebKit's web and network
// processes), waits SECONDS and takes it again, and prints
// "<own ms> <with its processes ms>". Every process of the program's group
// is ended and gone before the tool returns, so the next run starts from the
// same state.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_table.h"
#include "tervox/testing/desktop_harness.h"

namespace {

namespace testing = tervox::testing;

// What a page does right after its start (the last loads, the first polls'
// catching up) is not idle.
constexpr auto kSettle = std::chrono::seconds(5);

// The ticks of `root` and of every process below it, by process id.
std::map<pid_t, long long> tree_ticks(pid_t root) {
  const auto processes = tervox::bench::process_table();
  std::map<pid_t, long long> tree;
  if (auto it = processes.find(root); it != processes.end()) tree.emplace(root, it->second.ticks);
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, process] : processes) {
      if (!tree.contains(pid) && tree.contains(process.parent)) {
        tree.emplace(pid, process.ticks);
        grew = true;
      }
    }
  }
  return tree;
}

// A process that has ended but is not yet reaped by its parent counts as
// gone.
bool group_alive(pid_t group) {
  for (const auto& [pid, process] : tervox::bench::process_table()) {
    if (process.group == group && process.state != 'Z') return true;
  }
  return false;
}

void end_group(testing::ChildProcess& child) {
  const pid_t group = child.pid();
  ::kill(-group, SIGKILL);
  (void)child.wait_for_exit(testing::kHangDetector);  // reaps the program; how it ended is known: killed
  const auto deadline = std::chrono::steady_clock::now() + testing::kHangDetector;
  while (group_alive(group) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

int usage() {
  std::fprintf(stderr, "usage: idle_cpu PROBE_LIBRARY PROBE_OUT SECONDS shown|hidden -- PROGRAM [ARGS...]\n");
  return 2;
}

int fail(testing::ChildProcess& child, const char* what) {
  std::fprintf(stderr, "idle_cpu: %s; its errors:\n%s", what, child.err_so_far().c_str());
  end_group(child);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || std::string(argv[5]) != "--") return usage();
  const std::filesystem::path probe_out = argv[2];
  const int seconds = std::stoi(argv[3]);
  const std::string shown = argv[4];
  if (shown != "shown" && shown != "hidden") return usage();
  testing::ProgramCall call;
  for (int i = 6; i < argc; ++i) call.argv.emplace_back(argv[i]);
  call.env = {{"LD_PRELOAD", argv[1]}, {"TERVOX_PROBE_OUT", probe_out.string()}};

  auto child = testing::ChildProcess::start(call);
  const pid_t pid = child.pid();
  if (!testing::wait_for_probe(probe_out, "ready", testing::kHangDetector))
    return fail(child, "the page never reported it was ready");
  const auto window = testing::find_window(pid, testing::kHangDetector);
  if (!window) return fail(child, "the program showed no window");
  if (shown == "hidden" &&
      (!testing::request_window_close(*window) || !testing::wait_for_no_window(pid, testing::kHangDetector)))
    return fail(child, "the window did not close");
  std::this_thread::sleep_for(kSettle);

  const auto before = tree_ticks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = tree_ticks(pid);
  if (!child.running() || !after.contains(pid)) return fail(child, "the program ended while it was measured");
  long long own = 0;
  long long all = 0;
  for (const auto& [process, ticks] : after) {
    // A process that started meanwhile spent all its ticks in the window.
    const auto start = before.find(process);
    const long long spent = ticks - (start == before.end() ? 0 : start->second);
    all += spent;
    if (process == pid) own = spent;
  }
  end_group(child);
  const long hz = ::sysconf(_SC_CLK_TCK);
  std::printf("%lld %lld\n", own * 1000 / hz, all * 1000 / hz);
  return 0;
}
