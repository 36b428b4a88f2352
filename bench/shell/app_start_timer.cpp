// app_start_timer: the start-up figures of a WebKitGTK program.
//
//   app_start_timer time PROBE_LIBRARY -- PROGRAM [ARGS...]
//       prints the milliseconds from the program's start (just before the
//       exec) to the first answer its page receives, as the preloaded
//       webview probe in timing mode records it (it then ends the program)
//   app_start_timer rss SECONDS -- PROGRAM [ARGS...]
//       starts the program, waits SECONDS, prints "<own KiB> <with children
//       KiB>": the resident memory of the program and of the program with
//       every process it started (WebKit's web and network processes), then
//       ends them all
//
// Every process the program left is ended and gone before the tool returns,
// so the next run starts from the same state.

#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_table.h"
#include "tervox/testing/child_process.h"

namespace {

std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// "VmRSS" of a process in KiB, 0 when it is gone.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream(line.substr(6)) >> value;
      return value;
    }
  }
  return 0;
}

// Every process of the process group `group`.
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& [pid, process] : tervox::bench::process_table()) {
    if (process.group == group) members.push_back(pid);
  }
  return members;
}

void end_group(pid_t group) {
  ::kill(-group, SIGKILL);
  for (int i = 0; i < 500 && !group_members(group).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

int usage() {
  std::fprintf(stderr,
               "usage: app_start_timer time PROBE_LIBRARY -- PROGRAM [ARGS...]\n"
               "       app_start_timer rss SECONDS -- PROGRAM [ARGS...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::string(argv[3]) != "--") return usage();
  const std::string mode = argv[1];
  tervox::testing::ProgramCall call;
  for (int i = 4; i < argc; ++i) call.argv.emplace_back(argv[i]);

  if (mode == "time") {
    const std::filesystem::path out =
        std::filesystem::temp_directory_path() / ("app-start-" + std::to_string(::getpid()) + ".probe");
    std::filesystem::remove(out);
    call.env = {{"LD_PRELOAD", argv[2]}, {"TERVOX_PROBE_MODE", "timing"}, {"TERVOX_PROBE_OUT", out.string()}};
    const std::int64_t start = monotonic_ns();
    auto child = tervox::testing::ChildProcess::start(call);
    auto result = child.wait_for_exit(std::chrono::seconds(120));
    const pid_t group = child.pid();
    std::ifstream probe(out);
    std::string kind;
    std::int64_t answered = 0;
    probe >> kind >> answered;
    std::filesystem::remove(out);
    end_group(group);
    if (!result || kind != "first_reply") {
      std::fprintf(stderr, "app_start_timer: %s gave no first answer\n", call.argv[0].c_str());
      return 1;
    }
    std::printf("%lld\n", static_cast<long long>((answered - start) / 1000000));
    return 0;
  }
  if (mode == "rss") {
    const int seconds = std::stoi(argv[2]);
    auto child = tervox::testing::ChildProcess::start(call);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    if (!child.running()) {
      std::fprintf(stderr, "app_start_timer: %s ended early\n", call.argv[0].c_str());
      return 1;
    }
    long own = rss_kib(child.pid());
    long total = 0;
    for (pid_t member : group_members(child.pid())) total += rss_kib(member);
    end_group(child.pid());
    std::printf("%ld %ld\n", own, total);
    return 0;
  }
  return usage();
}
