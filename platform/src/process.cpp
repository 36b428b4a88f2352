#include "tervox/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

// The argument list of a start: `owned` keeps the texts that `argv` points
// into.
struct ArgumentList {
  std::vector<std::string> owned;
  std::vector<char*> argv;

  ArgumentList(const std::string& name, const std::vector<std::string>& args) : owned{name} {
    owned.insert(owned.end(), args.begin(), args.end());
    argv.reserve(owned.size() + 1);
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
};

// The child's side of start_detached_file, between fork and exec: only
// async-signal-safe calls, as another thread of the parent may have held any
// lock at the fork. Reports the error number of the step that failed on
// `report` and ends; a successful exec closes `report` (close-on-exec).
[[noreturn]] void become_detached_program(int program, char* const argv[], int report) {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  // SIGKILL, SIGSTOP and the C library's own signals refuse; nothing to undo.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &standard, nullptr);
  int err = 0;
  if (::setsid() < 0) err = errno;
  const int in = err == 0 ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  if (err == 0 && in < 0) err = errno;
  const int out = err == 0 ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  if (err == 0 && out < 0) err = errno;
  if (err == 0 && (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0)) {
    err = errno;
  }
  if (err == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::syscall(SYS_execveat, program, "", argv, environ, AT_EMPTY_PATH);
    err = errno;
  }
  // The parent reads the number whole or sees the pipe closed: a failed
  // write leaves it with an end it cannot tell from a start, and nothing
  // else is left to do here.
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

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

std::expected<std::uint32_t, IoError> start_detached_file(const File& program, const std::string& name,
                                                          const std::vector<std::string>& args) {
  ArgumentList list(name, args);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  // Blocked across the fork, so that no handler of this process runs in the
  // child before the child has put every signal back to its default.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) become_detached_program(program.fd(), list.argv.data(), report[1]);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(IoError::from_errno(fork_error));
  }
  int child_error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // The pipe closed without a number: the exec closed it, the program runs.
  if (n != static_cast<ssize_t>(sizeof child_error)) return static_cast<std::uint32_t>(pid);
  // The child that could not become the program has ended: reap it.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(IoError::from_errno(child_error));
}

}  // namespace tervox::platform
