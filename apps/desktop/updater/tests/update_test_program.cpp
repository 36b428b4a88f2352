// A small program for the updater's tests with real processes, built as the
// installed version (TERVOX_TEST_PROGRAM_VERSION "0.7.7"), as the update (a
// later one) and as an older one that the real program updates, padded past
// 1 MiB. It plays the application's parts around the update with the
// updater's own functions:
//
//   program --version               prints its version
//   program --apply-update PLAN [PROGRAM]
//                                   the installer role (apply_update), started
//                                   by PROGRAM; a text it could not record
//                                   goes to standard error
//   program                         the start-up: hands a staged plan over, or
//                                   records "started <version>"; with
//                                   TERVOX_TEST_RUN_UPDATE=1 it then runs the
//                                   update command and waits for the apply
//                                   waiter to end it
//
// Every line it records goes to the file TERVOX_TEST_PROGRAM_LOG names; the
// installer role records "installer ended" in TERVOX_TEST_INSTALLER_LOG as it
// ends;
// TERVOX_TEST_UPDATE_REQUEST_LIMIT_MS replaces the update requests' bound.
// TERVOX_TEST_HOLD="<step>:<fifo>" holds the updater at one of the steps of
// UpdaterConfig::test_hold (update_config.h), in whichever role reaches it:
// it records "held <step>" and waits until a byte can be read from the FIFO.
// With TERVOX_TEST_RUN_UPDATE=1, a waiter that gives up (the update flag
// cleared again) is recorded as "waiter gave up" once the queue's and the
// full backup's locks could be taken after it, and the program ends.
//
// A test build of the installer also carries faults and kills at the steps
// of the installation, chosen by TERVOX_TEST_INSTALLER_FAULT as a
// comma-separated list of "<kill|fail>:<point>", active in the installer
// role only. The program's own definitions of the file calls below take the
// place of the C library's for the updater's code linked into it; a point
// reached is recorded in the file TERVOX_TEST_FAULT_MARK before the kill or
// the failure:
//
//   copy-create     the open that creates "<name>.exe.installing" (before it)
//   copy-created    the same open, after it
//   copy-written    after the first write into the installing copy
//   copy-flushed    after the flush of the installing copy
//   backup-link     the second name of the previous program (before it)
//   backup-linked   the same, after it
//   install-rename  the rename of the copy over the program (before it)
//   installed       the same, after it
//   start-new       the start of the installed program (before it)
//   wait-parent     the wait for the application to end (before it)
//   result-write    the creation of last-update.json's new content
//   plan-delete     the removal of pending-update.json
// Each point acts once.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tervox/app_state/app_state.h"
#include "tervox/app_state/state_registry.h"
#include "tervox/platform/data_dir.h"
#include "tervox/runtime/sync_runtime.h"
#include "tervox/testing/test_app_handle.h"
#include "tervox/updater/handover.h"
#include "tervox/updater/staging.h"
#include "tervox/updater/update_command.h"
#include "tervox/updater/update_runtime.h"

#ifndef TERVOX_TEST_PROGRAM_VERSION
#error "the version of the test program is given by the build"
#endif

// Past 1 MiB in any build: an update is at least that large.
extern "C" {
[[gnu::used]] const volatile char tervox_test_program_padding[(1 << 20) + 4096] = {1};
}

namespace {

// ---- faults of the installer -------------------------------------------

struct Fault {
  bool kill = false;
  std::string point;
  bool done = false;
};

struct Faults {
  std::vector<Fault> list;  // empty: not armed
  std::string mark;
  int installing_fd = -1;
  bool written = false;
  bool installed = false;  // the copy has the program's name: the next start is the new program's
};
Faults g_faults;

bool ends_with(const char* path, std::string_view suffix) {
  const std::string_view p = path != nullptr ? path : "";
  return p.size() >= suffix.size() && p.substr(p.size() - suffix.size()) == suffix;
}

// Records the point and kills the process or answers the failure to give
// (0: go on). Only raw system calls here: the C library's are the ones this
// program replaces.
int reach(std::string_view point, int error) {
  for (Fault& fault : g_faults.list) {
    if (fault.done || fault.point != point) continue;
    fault.done = true;
    const int fd = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, g_faults.mark.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd >= 0) {
      const std::string line = std::string(point) + " " + std::to_string(::syscall(SYS_getpid)) + "\n";
      ::syscall(SYS_write, fd, line.data(), line.size());
      ::syscall(SYS_fsync, fd);
      ::syscall(SYS_close, fd);
    }
    if (fault.kill) ::syscall(SYS_kill, ::syscall(SYS_getpid), SIGKILL);
    return error;
  }
  return 0;
}

// Reads TERVOX_TEST_INSTALLER_FAULT and TERVOX_TEST_FAULT_MARK.
void arm_faults() {
  const char* faults = std::getenv("TERVOX_TEST_INSTALLER_FAULT");
  const char* mark = std::getenv("TERVOX_TEST_FAULT_MARK");
  if (faults == nullptr || mark == nullptr) return;
  g_faults.mark = mark;
  std::string_view rest = faults;
  while (!rest.empty()) {
    const std::string_view item = rest.substr(0, rest.find(','));
    rest.remove_prefix(std::min(rest.size(), item.size() + 1));
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    g_faults.list.push_back({item.substr(0, colon) == "kill", std::string(item.substr(colon + 1)), false});
  }
}

int fail_with(int error) {
  errno = error;
  return -1;
}

}  // namespace

extern "C" {

int openat(int folder, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, unsigned));
    va_end(args);
  }
  const bool creates = (flags & O_CREAT) != 0;
  const bool installing = creates && ends_with(path, ".exe.installing");
  if (installing) {
    if (int e = reach("copy-create", EACCES)) return fail_with(e);
  }
  if (creates && std::strstr(path, "last-update.json") != nullptr) {
    if (int e = reach("result-write", EACCES)) return fail_with(e);
  }
  const int fd = static_cast<int>(::syscall(SYS_openat, folder, path, flags, mode));
  if (installing && fd >= 0) {
    g_faults.installing_fd = fd;
    reach("copy-created", 0);
  }
  return fd;
}

ssize_t write(int fd, const void* data, size_t size) {
  const auto n = static_cast<ssize_t>(::syscall(SYS_write, fd, data, size));
  if (fd == g_faults.installing_fd && n > 0 && !g_faults.written) {
    g_faults.written = true;
    reach("copy-written", 0);
  }
  return n;
}

int fsync(int fd) {
  const int rc = static_cast<int>(::syscall(SYS_fsync, fd));
  if (fd == g_faults.installing_fd && rc == 0) reach("copy-flushed", 0);
  return rc;
}

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
  const bool backup = std::strstr(to, ".previous-") != nullptr;
  if (backup) {
    if (int e = reach("backup-link", EIO)) return fail_with(e);
  }
  const int rc = static_cast<int>(::syscall(SYS_linkat, from_folder, from, to_folder, to, flags));
  if (backup && rc == 0) reach("backup-linked", 0);
  return rc;
}

int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned flags) {
  const bool install = ends_with(from, ".exe.installing");
  if (install) {
    if (int e = reach("install-rename", EIO)) return fail_with(e);
  }
  const int rc = static_cast<int>(::syscall(SYS_renameat2, from_folder, from, to_folder, to, flags));
  if (install && rc == 0) {
    g_faults.installed = true;
    reach("installed", 0);
  }
  return rc;
}

int unlinkat(int folder, const char* path, int flags) {
  if (ends_with(path, "pending-update.json")) {
    if (int e = reach("plan-delete", EACCES)) return fail_with(e);
  }
  return static_cast<int>(::syscall(SYS_unlinkat, folder, path, flags));
}

pid_t fork() {
  using Fork = pid_t (*)();
  static const auto real = reinterpret_cast<Fork>(::dlsym(RTLD_NEXT, "fork"));
  // The installer starts the installed program by a fork once it has its name.
  if (g_faults.installed) {
    g_faults.installed = false;
    if (int e = reach("start-new", ENOEXEC)) return fail_with(e);
  }
  return real();
}

int poll(struct pollfd* fds, nfds_t count, int timeout) {
  using Poll = int (*)(struct pollfd*, nfds_t, int);
  static const auto real = reinterpret_cast<Poll>(::dlsym(RTLD_NEXT, "poll"));
  // The installer polls nothing but the application's process descriptor.
  reach("wait-parent", 0);
  return real(fds, count, timeout);
}

}  // extern "C"

namespace {

using namespace tervox;

constexpr std::string_view kVersion = TERVOX_TEST_PROGRAM_VERSION;

void record(const std::string& line, const char* log_setting = "TERVOX_TEST_PROGRAM_LOG") {
  const char* log = std::getenv(log_setting);
  if (log == nullptr) return;
  const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  // A line that cannot be written shows in the test as a missing line.
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

updater::UpdaterConfig program_config() {
  updater::UpdaterConfig config = updater::UpdaterConfig::from_settings();
  config.app_version = std::string(kVersion);
  // The waiter of a test program looks often; the product's interval is 2 s.
  config.apply_poll_interval = std::chrono::milliseconds(50);
  // A test of the request bound gives a short one; the product's is 300 s.
  if (const char* limit = std::getenv("TERVOX_TEST_UPDATE_REQUEST_LIMIT_MS")) {
    config.request_limit = std::chrono::milliseconds(std::strtoll(limit, nullptr, 10));
  }
  if (const char* hold = std::getenv("TERVOX_TEST_HOLD")) {
    const std::string_view setting = hold;
    const std::size_t colon = setting.find(':');
    if (colon != std::string_view::npos) {
      config.test_hold = [step = std::string(setting.substr(0, colon)),
                          fifo = std::string(setting.substr(colon + 1))](std::string_view reached) {
        if (reached != step) return;
        record("held " + step);
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        char released = 0;
        // Released by a byte or by the writer's close alike.
        (void)!::read(fd, &released, 1);
        ::close(fd);
      };
    }
  }
  return config;
}

int run_update_command(const std::filesystem::path& data_dir) {
  tervox::testing::TestAppHandle handle;
  auto app = std::make_shared<app_state::AppState>(std::make_shared<runtime::SharedStore>(), data_dir, "test-device",
                                                   std::make_shared<app_state::FullBackupRuntime>());
  if (!handle.registry().manage(app) || !handle.registry().manage(std::make_shared<updater::UpdateRuntime>()) ||
      !handle.registry().manage(std::make_shared<runtime::SyncRuntime>())) {
    return 3;
  }
  updater::UpdateCommandOptions options;
  options.config = program_config();
  auto status = updater::download_update_blocking(handle, options);
  if (!status) {
    record("update failed: " + status.error().text());
    return 0;
  }
  record("update " + status->status + " " + status->version);
  if (status->status != "pending") return 0;
  // The apply waiter ends the application through the handle, or gives up
  // and clears the update flag while it still holds the two locks.
  auto update = handle.registry().try_state<updater::UpdateRuntime>();
  auto sync = handle.registry().try_state<runtime::SyncRuntime>();
  while (handle.exit_codes().empty()) {
    if (!update->pending.load()) {
      {
        auto queue = sync->state.lock();
        auto backup = app->full_backup->status.lock();
      }
      record("waiter gave up");
      std::fflush(nullptr);
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int code = handle.exit_codes().front();
  record("exit " + std::to_string(code));
  std::fflush(nullptr);
  // The waiter thread may still be returning; no static destructor runs
  // under it.
  ::_exit(code);
}

int start_up() {
  const auto data_dir = platform::data_dir();
  if (!data_dir) return 2;
  const auto handed_over = updater::resume_pending_update(*data_dir / updater::kUpdatesFolderName, program_config());
  if (handed_over && *handed_over) {
    record("handed over " + std::string(kVersion));
    return 0;
  }
  record("started " + std::string(kVersion) + (handed_over ? "" : " (" + handed_over.error().text() + ")"));
  const char* run = std::getenv("TERVOX_TEST_RUN_UPDATE");
  if (run != nullptr && std::string_view(run) == "1") return run_update_command(*data_dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (argc > 1 && first != "--version" && first != "--apply-update") {
    record("started with arguments");
    return 0;
  }
  if (first == "--version") {
    std::printf("%s\n", TERVOX_TEST_PROGRAM_VERSION);
    return 0;
  }
  if (first == "--apply-update") {
    arm_faults();
    if (argc <= 2) return 0;
    const auto launched_by = argc > 3 ? std::optional<std::filesystem::path>(argv[3]) : std::nullopt;
    if (auto unrecorded = updater::apply_update(argv[2], launched_by, program_config())) {
      std::fprintf(stderr, "%s\n", unrecorded->c_str());
    }
    record("installer ended", "TERVOX_TEST_INSTALLER_LOG");
    return 0;
  }
  return start_up();
}
