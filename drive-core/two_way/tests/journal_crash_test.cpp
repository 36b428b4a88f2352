// Crash test of the apply journal: a child process applies a set of local
// changes and is killed (SIGKILL) before its k-th file-system step, for every
// k in turn; then another child runs the recovery and is killed at each of
// its steps. After every kill a recovery in this process must complete, no
// user content may be lost (each file is in its old or its new state, a moved
// one in exactly one of its two places), and a second recovery must change
// nothing.
//
// Steps are the calls that make a change durable or visible: fsync,
// fdatasync, rename*, unlink* and mkdirat. They are counted by definitions
// in this executable that take the place of the C library's (the library and
// SQLite call them through the dynamic linker), which forward to the real
// functions unless the count reaches the kill point.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "files.h"
#include "tervox/foundation/expected.h"
#include "tervox/two_way/journal.h"
#include "two_way_fixture.h"

namespace {

int g_kill_at = -1;  // off in the test process; set in a child
int g_steps = 0;

void step() {
  if (g_kill_at >= 0 && ++g_steps == g_kill_at) ::raise(SIGKILL);
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {
int fsync(int fd) {
  step();
  return real<int (*)(int)>("fsync")(fd);
}
int fdatasync(int fd) {
  step();
  return real<int (*)(int)>("fdatasync")(fd);
}
int rename(const char* a, const char* b) {
  step();
  return real<int (*)(const char*, const char*)>("rename")(a, b);
}
int renameat(int fa, const char* a, int fb, const char* b) {
  step();
  return real<int (*)(int, const char*, int, const char*)>("renameat")(fa, a, fb, b);
}
int renameat2(int fa, const char* a, int fb, const char* b, unsigned flags) {
  step();
  return real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(fa, a, fb, b, flags);
}
int unlink(const char* p) {
  step();
  return real<int (*)(const char*)>("unlink")(p);
}
int unlinkat(int fd, const char* p, int flags) {
  step();
  return real<int (*)(int, const char*, int)>("unlinkat")(fd, p, flags);
}
int mkdirat(int fd, const char* p, mode_t mode) {
  step();
  return real<int (*)(int, const char*, mode_t)>("mkdirat")(fd, p, mode);
}
}

namespace tervox::two_way {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

const std::string kOldA = "a: before";
const std::string kNewA = "a: from the server";
const std::string kNewB = "b: a new download";
const std::string kOldC = "c: to be deleted";
const std::string kOldD = "d: to be moved";
const std::string kNewD = "d: moved, new revision";

// A job folder, its database and staged downloads for four changes: a
// replaced file, a new file, an approved deletion and a server move.
struct Scene {
  ScratchDir scratch;
  fs::path root = scratch.path / "root";
  fs::path state = scratch.path / "state";
  fs::path staging = scratch.path / "staging";
  fs::path db = scratch.path / "drive.sqlite";

  Scene() {
    fs::create_directories(root);
    fs::create_directories(state);
    write_file(root / "a.txt", kOldA);
    write_file(root / "docs/c.txt", kOldC);
    write_file(root / "d.txt", kOldD);
    write_file(staging / "a", kNewA);
    write_file(staging / "b", kNewB);
    write_file(staging / "d", kNewD);
    auto conn = store::open_store(db).value();
    EXPECT_TRUE(two_way_schema(conn));
    EXPECT_TRUE(store::upsert_device(conn, store::DeviceRecord{"dev", "pub", "linux", "t", "t"}));
    EXPECT_TRUE(store::upsert_job(conn, store::SyncJob{"job", "dev", root.string(), "R", "t",
                                                       store::EncryptionMode::Plain, store::SyncMode::SyncVersions}));
    EXPECT_TRUE(conn.execute("INSERT INTO sync_deletion_requests VALUES('job','docs/c.txt',?1,'r',1)",
                             operation_id_hash("journal-local|docs/c.txt|Some(\"" + operation_id_hash(kOldC) + "\")")));
  }

  // The changes, applied one after another; the first failure is returned.
  std::expected<void, TwoWayError> apply(store::StoreConnection& conn) {
    const auto h = operation_id_hash;
    TERVOX_TRY(apply_local_change(conn, "job", root, "a.txt", h(kOldA),
                                  StagedChange{staging / "a", SyncEntry{"fa", 2, "a.txt", kNewA.size(), h(kNewA)}},
                                  state));
    TERVOX_TRY(apply_local_change(conn, "job", root, "new/b.txt", std::nullopt,
                                  StagedChange{staging / "b", SyncEntry{"fb", 1, "new/b.txt", kNewB.size(), h(kNewB)}},
                                  state));
    TERVOX_TRY(apply_local_change(conn, "job", root, "docs/c.txt", h(kOldC), std::nullopt, state));
    return apply_remote_move(conn, "job", root, SyncEntry{"fd", 1, "d.txt", kOldD.size(), h(kOldD)}, h(kOldD),
                             staging / "d", SyncEntry{"fd", 2, "moved/d.txt", kNewD.size(), h(kNewD)}, state);
  }

  // Runs `work` in a child killed before its `kill_at`-th step; true when the
  // child was killed, false when it finished first.
  template <class Work>
  bool run_child(int kill_at, Work work) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      g_kill_at = kill_at;
      auto conn = store::open_store_connection(db);
      if (!conn) ::_exit(3);
      ::_exit(work(*conn) ? 0 : 2);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), SIGKILL);
      return true;
    }
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's changes failed";
    return false;
  }

  std::multiset<std::string> backups() const {
    std::multiset<std::string> out;
    for (const auto& e : fs::directory_iterator(state)) {
      if (e.path().extension() != ".json") out.insert(read_file(e.path()).value_or("<unreadable>"));
    }
    return out;
  }

  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(scratch.path)) {
      if (e.is_regular_file() && !e.path().string().starts_with(db.string())) {
        out[e.path().string()] = read_file(e.path()).value_or("");
      }
    }
    return out;
  }

  // Recovery completes; every file holds its old or its new content; an old
  // content that left its place is in a backup; a second recovery changes
  // nothing.
  void check_after_crash(const std::string& when) {
    SCOPED_TRACE(when);
    auto conn = store::open_store_connection(db).value();
    auto first = recover_journal(conn, "job", root);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM two_way_journal").value(), 0);

    const auto saved = backups();
    const auto a = read_file(root / "a.txt");
    EXPECT_TRUE(a == kOldA || a == kNewA);
    if (a != kOldA) {
      EXPECT_EQ(saved.count(kOldA), 1u);
    }
    const auto b = read_file(root / "new/b.txt");
    EXPECT_TRUE(!b || b == kNewB);
    const auto c = read_file(root / "docs/c.txt");
    EXPECT_TRUE(!c || c == kOldC);
    if (!c) {
      EXPECT_EQ(saved.count(kOldC), 1u);
    }
    const auto d_old = read_file(root / "d.txt");
    const auto d_new = read_file(root / "moved/d.txt");
    EXPECT_TRUE(!d_old || d_old == kOldD);
    EXPECT_TRUE(!d_new || d_new == kNewD);
    // Never lost from the folder, and never in both places: a crash before
    // the journal row leaves the source where it was.
    EXPECT_NE(d_old.has_value(), d_new.has_value()) << "the moved file is in exactly one place";
    if (!d_old) {
      EXPECT_EQ(saved.count(kOldD), 1u);
    }

    const auto before = tree();
    ASSERT_TRUE(recover_journal(conn, "job", root));
    EXPECT_EQ(tree(), before);
  }
};

bool apply_in_child(Scene& scene, int kill_at) {
  return scene.run_child(kill_at, [&](store::StoreConnection& c) { return scene.apply(c).has_value(); });
}

bool journal_has_rows(const Scene& scene) {
  auto conn = store::open_store_connection(scene.db).value();
  return conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM two_way_journal").value() > 0;
}

TEST(JournalCrash, KilledAtEveryStepOfApplyAndOfRecovery) {
  int k = 1;
  int recovery_kills = 0;
  for (;; ++k) {
    Scene scene;
    if (!apply_in_child(scene, k)) {
      scene.check_after_crash("no kill");
      break;
    }
    const bool has_row = journal_has_rows(scene);
    scene.check_after_crash("apply killed at step " + std::to_string(k));
    // Where the crash left a row, the recovery of the next run is killed at
    // each of its steps in turn.
    for (int j = 1; has_row && !::testing::Test::HasFailure(); ++j) {
      Scene again;
      EXPECT_TRUE(apply_in_child(again, k));
      const bool killed = again.run_child(
          j, [&](store::StoreConnection& c) { return recover_journal(c, "job", again.root).has_value(); });
      if (!killed) break;
      ++recovery_kills;
      again.check_after_crash("apply killed at step " + std::to_string(k) + ", recovery at " + std::to_string(j));
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(k, 10) << "the changes take more steps than this";
  EXPECT_GT(recovery_kills, 0);
}

}  // namespace
}  // namespace tervox::two_way
