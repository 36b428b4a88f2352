#pragma once
// A program run as a child process by a test.
//
//   ProgramCall call{.argv = {exe, "--two-way-step"}};
//   call.env["HOME"] = scratch.path;          // set for the child
//   call.unset = {"DISPLAY"};                  // removed for the child
//   ProgramResult r = run_program(call);      // waits for its end
//   EXPECT_EQ(r.exit_code, 1);
//
//   ChildProcess app = ChildProcess::start(call);   // runs meanwhile
//   ...; app.wait_for_exit(kHangDetector);
//
// Standard output and error are read into memory by threads of the child
// process's owner, so a child that writes much never blocks on a full pipe.
// Standard input is /dev/null. A ChildProcess still running when it is
// destroyed is killed (SIGKILL) and reaped, its whole process group with it.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tervox::testing {

// The bound of the tests' waits for their child programs and desktop
// sessions: each waits for the event itself (a program's end, a reply, a
// window, a line), and only a hang reaches the bound, however slow and loaded
// the machine.
inline constexpr std::chrono::milliseconds kHangDetector = std::chrono::minutes(3);

struct ProgramCall {
  std::vector<std::string> argv;
  // Variables set or replaced in the child's environment (the rest is this
  // process's environment).
  std::map<std::string, std::string> env;
  // Variables removed from the child's environment.
  std::vector<std::string> unset;
};

struct ProgramResult {
  // The exit code, or 128 + the signal number for a child ended by a signal.
  int exit_code = -1;
  bool signaled = false;
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Starts the program in a process group of its own; aborts the test
  // program when it cannot be started.
  static ChildProcess start(const ProgramCall& call);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  pid_t pid() const;
  // The result once the child has ended within `limit`; none while it runs.
  std::optional<ProgramResult> wait_for_exit(std::chrono::milliseconds limit);
  // Whether it still runs (not yet reaped).
  bool running();
  // Sends `signal` to the child.
  void signal(int signal);
  // Output read so far (the child may still be writing).
  std::string out_so_far() const;
  std::string err_so_far() const;

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts the program and waits for its end (at most `limit`; a child still
// running then is killed and reported with exit code -1).
ProgramResult run_program(const ProgramCall& call, std::chrono::milliseconds limit = kHangDetector);

// Runs `scenario` as an unprivileged user and answers what it answered: here
// when this process is not root, else in a child process that became
// "nobody" (no groups) before anything else and answers through its exit
// code. Root reads every file, so a test of a refused read runs this way; the
// child starts whatever it needs itself (threads of this process do not
// exist in it).
bool run_unprivileged(const std::function<bool()>& scenario);

}  // namespace tervox::testing
