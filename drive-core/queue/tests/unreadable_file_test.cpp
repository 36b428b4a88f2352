// A file that cannot be read for a while, through the queue against the
// service double: it costs one attempt per run, and once it can be read
// again it goes up even after it used all its attempts.
//
// Reading must really fail, so the scenario runs as an unprivileged user: as
// it is when the tests run as an ordinary user, else in a child process that
// became "nobody" before anything else (CI runs as root, who reads every
// file). The child starts its own double and answers through its exit code.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "queue_run.h"
#include "tervox/account/service.h"
#include "tervox/account/sign_in.h"
#include "tervox/fake_service/fake_service.h"
#include "tervox/queue/commands.h"
#include "tervox/queue/queue_app.h"
#include "tervox/store/jobs.h"
#include "tervox/testing/app_state_fixture.h"

namespace tervox::queue {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::run_queue;

// True when `scenario` ran without a failed expectation.
bool run_unprivileged(const std::function<void()>& scenario) {
  if (::geteuid() != 0) {
    scenario();
    return !::testing::Test::HasFailure();
  }
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    scenario();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void unreadable_file_scenario() {
  auto started = fake_service::FakeService::start();
  ASSERT_TRUE(started) << started.error().text();
  auto& service = **started;
  service.add_account("reader@example.test", "pw");
  app_state::testing::TestApp t;
  account::AccountService svc;
  svc.base_url = service.https_url();
  svc.client_settings.extra_ca_file = service.ca_file().string();
  auto signed_in = account::login(*t.secrets, svc, {"reader@example.test", secrets::SecretString("pw")});
  ASSERT_TRUE(signed_in) << signed_in.error();
  const QueueApp qapp = make_queue_app(t.app, t.secrets, t.runtime, svc);

  const fs::path folder = t.folder("reader");
  for (const char* name : {"a.txt", "b.txt", "locked.txt"}) std::ofstream(folder / name) << name;
  fs::permissions(folder / "locked.txt", fs::perms::none);
  {
    auto store = app_state::lock_store(*t.app);
    ASSERT_TRUE(store::upsert_job(
        **store, {"j", "local-device", folder.string(), "Reader-" + new_random_id(), "2026-01-01T00:00:00.000Z",
                  store::EncryptionMode::Plain, store::SyncMode::Archive}));
  }
  const auto locked = [&] {
    auto store = app_state::lock_store(*t.app);
    return (*store)
        ->query_scalar<std::string>(
            "SELECT o.state||' '||o.retry_count FROM operations o JOIN file_nodes n ON n.id=o.file_node_id "
            "WHERE n.relative_path='locked.txt' AND o.kind='upload' ORDER BY o.created_at DESC LIMIT 1")
        .value_or("<none>");
  };
  const auto job_status = [&] {
    auto store = app_state::lock_store(*t.app);
    return (*store)->query_scalar<std::string>("SELECT status FROM sync_jobs WHERE id='j'").value_or("<none>");
  };

  // Each run while it cannot be read costs the file one attempt, and the
  // others go up at the first run.
  for (int run = 1; run <= 5; ++run) {
    SCOPED_TRACE(run);
    run_queue(qapp, "j");
    EXPECT_EQ(job_status(), "error");
    EXPECT_EQ(locked(), "failed " + std::to_string(run));
  }
  EXPECT_EQ(service.storage().objects().size(), 2u);

  // Readable again: the file's status changed since its last failure, so it
  // gets a fresh count and goes up; the job is ready.
  fs::permissions(folder / "locked.txt", fs::perms::owner_read | fs::perms::owner_write);
  run_queue(qapp, "j");
  EXPECT_EQ(locked(), "completed 0");
  EXPECT_EQ(job_status(), "ready");
  EXPECT_EQ(service.storage().objects().size(), 3u);
}

TEST(UnreadableFileTest, CostsOneAttemptPerRunAndGoesUpOnceReadableAgain) {
  EXPECT_TRUE(run_unprivileged(unreadable_file_scenario));
}

}  // namespace
}  // namespace tervox::queue
