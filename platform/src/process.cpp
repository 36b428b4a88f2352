#include "tervox/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

extern char** environ;

namespace tervox::platform {
namespace {

using Steady = std::chrono::steady_clock;

// How often the wait asks whether a process still exists where the kernel
// offers no process file descriptor.
constexpr std::chrono::milliseconds kExistencePollStep{50};

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The wait of kernels without pidfd_open: a process that can be signalled
// (or that refuses the signal) still exists.
ProcessWait poll_existence(pid_t pid, Steady::time_point deadline) {
  for (;;) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return ProcessWait::Ended;
    if (Steady::now() >= deadline) return ProcessWait::TimedOut;
    std::this_thread::sleep_for(kExistencePollStep);
  }
}

// Owns the spawn attributes and file actions for the life of one start.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_made = false;
  bool actions_made = false;

  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_made) posix_spawn_file_actions_destroy(&actions);
    if (attr_made) posix_spawnattr_destroy(&attr);
  }

  // 0 or the error number of the first step that failed.
  int make() {
    if (int rc = posix_spawnattr_init(&attr); rc != 0) return rc;
    attr_made = true;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
    actions_made = true;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    const short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (int rc = posix_spawnattr_setflags(&attr, flags); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigmask(&attr, &none); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr, &all); rc != 0) return rc;
    if (int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0); rc != 0) {
      return rc;
    }
    if (int rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0); rc != 0) {
      return rc;
    }
    return posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
};

}  // namespace

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::expected<std::filesystem::path, IoError> current_program_path() {
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::expected<ProcessWait, IoError> wait_for_process_end(std::uint32_t pid, std::chrono::milliseconds limit) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return ProcessWait::NotRunning;
  const auto id = static_cast<pid_t>(pid);
  const Steady::time_point deadline = Steady::now() + limit;
  const int fd = pidfd_open(id);
  if (fd < 0) {
    const int err = errno;
    if (err == ESRCH) return ProcessWait::NotRunning;
    if (err == ENOSYS) {
      if (::kill(id, 0) != 0 && errno == ESRCH) return ProcessWait::NotRunning;
      return poll_existence(id, deadline);
    }
    return std::unexpected(IoError::from_errno(err));
  }
  ProcessWait outcome = ProcessWait::TimedOut;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) break;
    pollfd watched{fd, POLLIN, 0};
    const int step = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
    const int rc = ::poll(&watched, 1, step);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) continue;
    outcome = rc > 0 && (watched.revents & (POLLIN | POLLHUP)) != 0 ? ProcessWait::Ended : ProcessWait::Failed;
    break;
  }
  ::close(fd);
  return outcome;
}

std::expected<std::uint32_t, IoError> start_detached(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args) {
  SpawnSetup setup;
  if (int rc = setup.make(); rc != 0) return std::unexpected(IoError::from_errno(rc));
  std::string name = program.string();
  std::vector<std::string> owned(args);
  std::vector<char*> argv;
  argv.reserve(owned.size() + 2);
  argv.push_back(name.data());
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // glibc reports a program that cannot be executed as the return value.
  const int rc = ::posix_spawn(&pid, name.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  return static_cast<std::uint32_t>(pid);
}

}  // namespace tervox::platform
