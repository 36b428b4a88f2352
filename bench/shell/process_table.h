#pragma once
// The machine's processes as /proc shows them now, for the benchmark tools
// that watch a program and the processes it started.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace tervox::bench {

struct ProcessEntry {
  char state = '?';  // 'Z': ended, not yet reaped by its parent
  pid_t parent = 0;
  pid_t group = 0;
  long long ticks = 0;  // CPU time, user + system, in clock ticks
};

// Every process by its id; one that ends while it is read is left out.
inline std::map<pid_t, ProcessEntry> process_table() {
  std::map<pid_t, ProcessEntry> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    // After the command name: state ppid pgrp session tty_nr tpgid flags
    // minflt cminflt majflt cmajflt utime stime.
    std::istringstream fields(text.substr(close + 2));
    ProcessEntry process;
    long skipped = 0;
    long long user = 0;
    long long system = 0;
    fields >> process.state >> process.parent >> process.group;
    for (int i = 0; i < 8; ++i) fields >> skipped;
    fields >> user >> system;
    if (!fields) continue;
    process.ticks = user + system;
    found.emplace(static_cast<pid_t>(std::stol(name)), process);
  }
  return found;
}

}  // namespace tervox::bench
