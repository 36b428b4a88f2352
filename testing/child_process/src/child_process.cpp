/*
 * Starts a program with posix_spawn on two pipes, collects what it writes through one reader
 * thread per pipe, and turns its wait status into a result. start() closes its own write ends
 * after the spawn, so each reader sees the end of its pipe once the writers are gone. running() is
 * where a child's end is noticed. wait_for_exit() polls it, then joins the readers before copying
 * the output, so the result holds all of it. run_unprivileged() stands apart and uses a plain
 * fork.
 */
#include "tervox/testing/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace tervox::testing {

// Kept on the heap because the readers hold pointers to out, err and mu, which must stay valid
// when the ChildProcess is moved. Only the two strings are locked; pid, reaped and status belong
// to the owner's thread.
struct ChildProcess::State {
  pid_t pid = -1;
  // Once true, status is final and the pid may belong to another process, so it is neither waited
  // for nor signalled again.
  bool reaped = false;
  int status = 0;
  mutable std::mutex mu;
  std::string out;  // guarded by mu
  std::string err;  // guarded by mu
  std::thread out_reader;
  std::thread err_reader;
};

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "child_process: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

void read_all(int fd, std::string* sink, std::mutex* mu) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The lock is taken after read() returns, so out_so_far() does not wait while the child is
    // silent.
    std::lock_guard lock(*mu);
    sink->append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::vector<std::string> child_environment(const ProgramCall& call) {
  std::set<std::string> removed(call.unset.begin(), call.unset.end());
  // Replaced names are dropped from the inherited entries too, so HOME appears once. A name in
  // both unset and env ends up set, because env is appended last.
  for (const auto& [name, value] : call.env) removed.insert(name);
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (!removed.contains(name)) env.push_back(text);
  }
  for (const auto& [name, value] : call.env) env.push_back(name + "=" + value);
  return env;
}

// A child ended by SIGKILL (9) gives 128 + 9 = 137 with signaled set.
ProgramResult result_of(int status) {
  ProgramResult result;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.exit_code = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess ChildProcess::start(const ProgramCall& call) {
  int out[2];
  int err[2];
  // O_CLOEXEC keeps the original descriptors out of the started program; the copies made by dup2
  // below lose the flag and stay open there.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A blocked mask and ignored signals would survive the exec, so the mask is emptied and three
  // signals return to their defaults. Process group 0 makes the child the leader of a new group
  // numbered like its pid.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  std::vector<char*> argv;
  for (const std::string& arg : call.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // env only points into these strings, so they must live until the spawn.
  std::vector<std::string> env_text = child_environment(call);
  std::vector<char*> env;
  for (std::string& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);

  auto state = std::make_unique<State>();
  // No search through PATH happens: argv[0] must be a path to the program.
  const int rc = posix_spawn(&state->pid, argv[0], &actions, &attributes, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    // posix_spawn returns its error instead of setting errno, which fail() prints.
    errno = rc;
    fail(call.argv.empty() ? "spawn" : call.argv[0].c_str());
  }
  State* raw = state.get();
  state->out_reader = std::thread(read_all, out[0], &raw->out, &raw->mu);
  state->err_reader = std::thread(read_all, err[0], &raw->err, &raw->mu);
  return ChildProcess(std::move(state));
}

ChildProcess::~ChildProcess() {
  // A moved-from object has no state left to clean up.
  if (!state_) return;
  if (!state_->reaped) {
    ::kill(-state_->pid, SIGKILL);
    ::kill(state_->pid, SIGKILL);
    while (::waitpid(state_->pid, &state_->status, 0) < 0 && errno == EINTR) {
    }
  }
  // The pipes end when every writer is gone; a grandchild still holding
  // them was killed with the group.
  if (state_->out_reader.joinable()) state_->out_reader.join();
  if (state_->err_reader.joinable()) state_->err_reader.join();
}

pid_t ChildProcess::pid() const { return state_->pid; }

bool ChildProcess::running() {
  if (state_->reaped) return false;
  // WNOHANG answers 0 while the child runs, and its pid once, when it has ended.
  const pid_t done = ::waitpid(state_->pid, &state_->status, WNOHANG);
  if (done == state_->pid) state_->reaped = true;
  return !state_->reaped;
}

std::optional<ProgramResult> ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The state is checked before the deadline, so a limit of zero still reports a child that has
  // already ended.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Output ends when the child's pipes close; a descendant that keeps them
  // open (none should) would hold this until the limit is reached again.
  if (state_->out_reader.joinable()) state_->out_reader.join();
  if (state_->err_reader.joinable()) state_->err_reader.join();
  ProgramResult result = result_of(state_->status);
  std::lock_guard lock(state_->mu);
  result.out = state_->out;
  result.err = state_->err;
  return result;
}

void ChildProcess::signal(int signal) {
  if (!state_->reaped) ::kill(state_->pid, signal);
}

std::string ChildProcess::out_so_far() const {
  std::lock_guard lock(state_->mu);
  return state_->out;
}

std::string ChildProcess::err_so_far() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

ProgramResult run_program(const ProgramCall& call, std::chrono::milliseconds limit) {
  ChildProcess child = ChildProcess::start(call);
  if (auto result = child.wait_for_exit(limit)) return *result;
  // The destructor of child kills it on return; output read until then is not reported.
  return ProgramResult{};
}

bool run_unprivileged(const std::function<bool()>& scenario) {
  if (::geteuid() != 0) return scenario();
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    // Groups go first, since after setuid the process may no longer change them. Exit code 2
    // counts as false, as does death by a signal.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    ::_exit(scenario() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tervox::testing
