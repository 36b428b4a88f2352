/*
 * Splits into a client process and a service process joined by a pipe. The parent starts the
 * service, writes four lines (URL, CA file, session, root id) and closes its end; the child reads
 * to the end, parses the lines and runs the client. The child's exit code comes back through
 * waitpid as the result.
 */
#include "double_apart.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "tervox/fake_service/fake_service.h"

namespace tervox::bench {
namespace {

int child(int from_parent, const std::function<int(const DoubleApart&)>& client) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(from_parent, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  std::istringstream lines(text);
  DoubleApart apart;
  // The root id line is present but empty when no root was asked for, and getline still accepts
  // it. With no details at all, the first getline fails and the client is not run.
  if (!std::getline(lines, apart.url) || !std::getline(lines, apart.ca_file) || !std::getline(lines, apart.session) ||
      !std::getline(lines, apart.root_id)) {
    return 2;
  }
  return client(apart);
}

}  // namespace

int run_against_double_apart(const std::filesystem::path& state_dir, bool with_root,
                             const std::function<int(const DoubleApart&)>& client) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return 2;
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    // The child's own copy of the write end must be closed, or its read loop would never see the
    // end of the pipe.
    close(pipe_fds[1]);
    const int rc = child(pipe_fds[0], client);
    std::fflush(stdout);  // _exit flushes nothing
    _exit(rc);
  }
  close(pipe_fds[0]);
  fake_service::Options options;
  options.state_dir = state_dir;
  auto service = fake_service::FakeService::start(options);
  if (!service) {
    std::fprintf(stderr, "%s\n", service.error().text().c_str());
    close(pipe_fds[1]);  // the child reads no details and ends
    // Only waited for: the double's failure is the answer whatever the child's end.
    waitpid(pid, nullptr, 0);
    return 2;
  }
  const auto account = (*service)->add_account("bench@example.test", "pw");
  const std::string root_id = with_root ? (*service)->add_root(account, "Bench", "sync") : std::string();
  const std::string info = (*service)->https_url() + "\n" + (*service)->ca_file().string() + "\n" +
                           (*service)->sign_in(account).session_text() + "\n" + root_id + "\n";
  const bool handed = write(pipe_fds[1], info.data(), info.size()) == static_cast<ssize_t>(info.size());
  close(pipe_fds[1]);
  int status = 0;
  // `service` is still in scope, so it keeps serving during this wait. The check of `handed` comes
  // afterwards so that the child is reaped even when the write fell short.
  if (waitpid(pid, &status, 0) != pid) return 2;
  if (!handed) return 2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace tervox::bench
