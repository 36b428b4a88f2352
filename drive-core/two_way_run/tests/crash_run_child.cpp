// The child of the two-way crash tests: one two-way run of a job against a
// service double that the test process serves, killed (SIGKILL) at a chosen
// step. Steps are the calls that make a change durable or visible (fsync,
// fdatasync, rename*, unlink*, remove, mkdirat): this executable defines them
// in place of the C library's (the libraries call them through the dynamic
// linker) and forwards to the real ones unless a kill rule of the
// environment picks the call:
//
//   TERVOX_KILL_AT_STEP=N          before the N-th step of the run, or with
//   TERVOX_COUNT_AFTER=SUFFIX      of the steps after the first one on a path
//                                  ending with SUFFIX
//   TERVOX_KILL_AT_SYNC_OF=SUFFIX  before the first fsync of a file whose path ends with SUFFIX
//   TERVOX_KILL_AT_UNLINK_OF=SUFFIX before the first removal of a path ending with SUFFIX
//
//   crash_run_child DATABASE JOB_ID BASE_URL CA_FILE STATE_ROOT
//     (session text in TERVOX_TEST_SESSION, the master key as 64 hex digits in TERVOX_TEST_KEY)
//
// Without a kill rule it is a plain run of the job in another process.
// Exits 0 when the run succeeded, 1 with the run's text on standard error.

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"
#include "tervox/two_way_run/two_way_run.h"

namespace {

bool g_armed = false;
long g_kill_at = -1;
long g_steps = 0;
const char* g_sync_suffix = nullptr;
const char* g_unlink_suffix = nullptr;
const char* g_count_after = nullptr;  // none: every step counts

// The path `fd` is open on, empty when it cannot be read.
std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

bool ends_with(std::string_view text, const char* suffix) {
  return suffix != nullptr && text.ends_with(std::string_view(suffix));
}

// One step on `path` (a rename's source).
void step(std::string_view path) {
  if (!g_armed || g_kill_at <= 0) return;
  if (g_count_after != nullptr) {
    if (path.ends_with(g_count_after)) g_count_after = nullptr;  // counting from the next step on
    return;
  }
  if (++g_steps == g_kill_at) ::raise(SIGKILL);
}
void step(const char* path) { step(std::string_view(path != nullptr ? path : "")); }

void before_sync(int fd) {
  if (!g_armed || (g_sync_suffix == nullptr && g_count_after == nullptr)) {
    step("");
    return;
  }
  const std::string path = fd_path(fd);
  if (ends_with(path, g_sync_suffix)) ::raise(SIGKILL);
  step(path);
}

void before_unlink(const char* path) {
  if (g_armed && path != nullptr && ends_with(path, g_unlink_suffix)) ::raise(SIGKILL);
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {
int fsync(int fd) {
  before_sync(fd);
  return real<int (*)(int)>("fsync")(fd);
}
int fdatasync(int fd) {
  before_sync(fd);
  return real<int (*)(int)>("fdatasync")(fd);
}
int rename(const char* a, const char* b) {
  step(a);
  return real<int (*)(const char*, const char*)>("rename")(a, b);
}
int renameat(int fa, const char* a, int fb, const char* b) {
  step(a);
  return real<int (*)(int, const char*, int, const char*)>("renameat")(fa, a, fb, b);
}
int renameat2(int fa, const char* a, int fb, const char* b, unsigned flags) {
  step(a);
  return real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(fa, a, fb, b, flags);
}
int unlink(const char* p) {
  before_unlink(p);
  step(p);
  return real<int (*)(const char*)>("unlink")(p);
}
int unlinkat(int fd, const char* p, int flags) {
  before_unlink(p);
  step(p);
  return real<int (*)(int, const char*, int)>("unlinkat")(fd, p, flags);
}
int remove(const char* p) {
  before_unlink(p);
  step(p);
  return real<int (*)(const char*)>("remove")(p);
}
int mkdirat(int fd, const char* p, mode_t mode) {
  step(p);
  return real<int (*)(int, const char*, mode_t)>("mkdirat")(fd, p, mode);
}
}

int main(int argc, char** argv) {
  using namespace tervox;
  const char* session = std::getenv("TERVOX_TEST_SESSION");
  if (argc != 6 || session == nullptr) {
    std::fprintf(stderr, "usage: crash_run_child DATABASE JOB_ID BASE_URL CA_FILE STATE_ROOT\n");
    return 2;
  }
  std::array<unsigned char, tervox_file::kMasterKeySize> key{};
  std::optional<tervox_file::MasterKeyView> key_view;
  if (const char* hex = std::getenv("TERVOX_TEST_KEY"); hex != nullptr && std::string_view(hex).size() == 64) {
    for (std::size_t i = 0; i < key.size(); ++i)
      key[i] = static_cast<unsigned char>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    key_view = tervox_file::MasterKeyView(key);
  }
  auto conn = store::open_store_connection(argv[1]);
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().text().c_str());
    return 1;
  }
  auto job = store::load_job(*conn, argv[2]);
  if (!job || !*job) {
    std::fprintf(stderr, "no job %s\n", argv[2]);
    return 1;
  }
  transport::ClientSettings settings;
  settings.extra_ca_file = argv[4];
  if (const char* at = std::getenv("TERVOX_KILL_AT_STEP")) g_kill_at = std::atol(at);
  g_sync_suffix = std::getenv("TERVOX_KILL_AT_SYNC_OF");
  g_unlink_suffix = std::getenv("TERVOX_KILL_AT_UNLINK_OF");
  g_count_after = std::getenv("TERVOX_COUNT_AFTER");
  g_armed = true;
  const auto ran = two_way_run::two_way_run_quiet(argv[1], **job, argv[3], session, key_view, argv[5], {}, settings);
  g_armed = false;
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().text().c_str());
    return 1;
  }
  return 0;
}
