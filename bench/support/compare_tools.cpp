/*
 * Gives the comparison programs their process-level helpers: ending with a message, measuring
 * elapsed time, starting another program and judging it by its exit code, and filling files with
 * random data. A failed file write ends the whole program through fail, while run_quiet leaves the
 * decision to its caller.
 */
#include "compare_tools.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <span>

#include "tervox/platform/random.h"

extern char** environ;

namespace tervox::bench {

void fail(const std::string& what) {
  std::cerr << program_invocation_short_name << ": " << what << "\n";
  std::exit(1);
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

bool run_quiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which must hold at least the program name. The
  // null pointer added afterwards marks the end of the list.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only descriptor 1 is redirected, so error messages of the program still appear.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // A signal can interrupt the wait, which is then repeated; giving up would leave the child
  // unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void write_random_file(const std::filesystem::path& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::vector<unsigned char> block(1 << 20);
  for (std::uint64_t done = 0; done < bytes;) {
    // The last block may be shorter: 2,500,000 bytes become two blocks of 1,048,576 and one of
    // 402,848.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done));
    platform::fill_random(std::span<unsigned char>(block.data(), n));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  if (!out) fail("cannot write " + path.string());
}

}  // namespace tervox::bench
