// Two-way runs in the corners: the job's lock that cannot be taken, an apply
// that an earlier run left unfinished, an upload whose reply was lost, new
// files cut off midway, and a file system that keeps no birth times.

#include <sched.h>
#include <sys/mount.h>

#include "run_fixture.h"
#include "tervox/foundation/unicode.h"
#include "tervox/two_way/local_files.h"
#include "tervox/two_way/records.h"

namespace tervox::two_way_run {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A lock file that cannot even be opened (a folder in its place) refuses the
// run with the text of a held lock and names the cause.
TEST_F(TwoWayRunTest, ALockThatCannotBeTakenIsNamed) {
  auto c = new_client();
  write_file(c->root / "a.txt", "alpha");
  fs::create_directories(two_way_lock_path(c->database(), c->job.id));
  const std::string text = error_of(run(*c));
  EXPECT_EQ(text, std::string(kAlreadySyncingText) + ": Is a directory (os error 21)");
  EXPECT_THAT(server_tree(), ::testing::IsEmpty());
}

// A file gone from the server without a tombstone newer than the agreed
// version is not taken as deleted: the run stops, keeps the local file and
// names it isolated, so that direction controls in the name (U+202E, the
// isolates U+2066-U+2069, U+200F) reorder nothing of the text around it; in
// a folder, each component of its path on its own, so that the folder's name
// reorders nothing of the file's either.
TEST_F(TwoWayRunTest, AServerFileGoneWithoutItsDeletionIsNamedIsolated) {
  std::vector<std::pair<std::string, std::string>> cases;  // the path, and how it is shown
  for (const std::string name :
       {"Счёт\u202Efdp.exe", "x\u2066y.txt", "x\u2067y.txt", "x\u2068y.txt", "x\u2069y.txt", "a\u200Fb.txt"}) {
    cases.emplace_back(name, bidi_isolated(name));
  }
  cases.emplace_back("сканы\u202Ecod.exe/новогод.txt", "\u2068сканы\u202Ecod.exe\u2069/новогод.txt");
  cases.emplace_back("x\u2069y/a\u200Fb.txt", "\u2068\u2068x\u2069y\u2069/\u2068a\u200Fb.txt\u2069");
  for (const auto& [name, shown] : cases) {
    SCOPED_TRACE(name);
    ASSERT_NE(shown, name);
    use_new_root("Gone " + new_random_id().substr(0, 8));
    auto c = new_client();
    write_file(c->root / name, "kept");
    run_ok(*c);
    service->update_file(server_id(name), [](fake_service::FileInfo& f) { f.deleted = true; });  // same revision
    EXPECT_EQ(error_of(run(*c)), "Нет подтверждённого серверного удаления «" + shown + "». Локальные данные сохранены");
    EXPECT_EQ(read_tree(c->root), (Tree{{name, "kept"}}));
  }
}

// A run that finds an apply left unfinished (its journal row written, its
// staged download beside it, the file not yet replaced) finishes it first
// and then decides on the folder as the recovery left it: the new version
// is neither downloaded again nor taken for a local edit of the old one.
TEST_F(TwoWayRunTest, ARunFinishesAnInterruptedApplyFirst) {
  auto c = new_client();
  write_file(c->root / "a.txt", "alpha");
  write_file(c->root / "b.txt", "beta");
  run_ok(*c);
  const std::string fresh = "alpha, as the server has it now";
  server_write("a.txt", fresh);
  std::optional<two_way::SyncEntry> entry;
  for (const auto& item : server_state().items) {
    if (item.path == "a.txt") entry = item;
  }
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->hash, H(fresh));
  const fs::path stage = job_state(*c) / ("download-" + H("interrupted"));
  write_file(stage, fresh);
  {
    auto conn = store::StoreConnection::open(c->database().string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->execute("INSERT INTO two_way_journal(job_id,path,old_hash,new_hash,stage,backup,entry,new_path) "
                      "VALUES(?1,'a.txt',?2,?3,?4,?5,?6,NULL)",
                      c->job.id, H("alpha"), H(fresh), stage.string(), (job_state(*c) / "backup-of-a").string(),
                      two_way::write_sync_entry(*entry).value()));
  }
  service->clear_requests();
  EXPECT_EQ(run_ok(*c), (TwoWaySummary{.cursor = server_state().cursor}));
  EXPECT_TRUE(changing_requests().empty());
  EXPECT_EQ(read_tree(c->root), (Tree{{"a.txt", fresh}, {"b.txt", "beta"}}));
  EXPECT_EQ(server_tree(), read_tree(c->root));
  EXPECT_FALSE(fs::exists(stage));
  auto conn = store::StoreConnection::open(c->database().string());
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->query_scalar<std::int64_t>("SELECT COUNT(*) FROM two_way_journal").value_or(-1), 0);
}

// A new file's upload that the service stored but whose reply was lost: the
// repeat under the same operation is confirmed with the file the service
// keeps, so the baseline holds that file and later runs send nothing.
TEST_F(TwoWayRunTest, AnUploadWhoseReplyWasLostEndsWithTheServersFile) {
  auto c = new_client();
  write_file(c->root / "a.txt", "alpha");
  service->inject("POST", "/api/v1/storage/resumable/fast", fake_service::Fault::applied_then_dropped());
  run_ok(*c);
  EXPECT_EQ(server_tree(), read_tree(c->root));
  service->clear_requests();
  EXPECT_EQ(run_ok(*c), (TwoWaySummary{.cursor = server_state().cursor}));
  EXPECT_TRUE(changing_requests().empty());
}

// Many new files go up several at once. A run that ends in the middle of
// them, by a refused upload or by a stop, has recorded every upload the
// service accepted, also those still under way when it ended: the next run
// sends each file the server lacks once, downloads nothing, and then
// nothing is left to send.
TEST_F(TwoWayRunTest, NewFilesCutOffMidwayAreEachSentOnceByTheNextRun) {
  constexpr int kFiles = 40;
  const auto fast_uploads = [&] {
    return std::ranges::count_if(service->requests(), [](const fake_service::LoggedRequest& r) {
      return r.method == "POST" && r.path == "/api/v1/storage/resumable/fast";
    });
  };
  struct Case {
    const char* name;
    bool refused;  // else stopped
  };
  for (const Case& k : {Case{"refused", true}, Case{"stopped", false}}) {
    SCOPED_TRACE(k.name);
    use_new_root(std::string("Docs-") + k.name);
    auto c = new_client(std::string("job-") + k.name);
    Tree local;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(100 + i) + ".txt";
      local[name] = "content " + name;
      write_file(c->root / name, local[name]);
    }
    const StopCheck stop = k.refused ? StopCheck([] { return false; }) : stop_in_passes_at(*c, kFiles, 13);
    if (k.refused) {
      fake_service::Fault real;  // the real handler answers the first twelve
      real.times = 12;
      service->inject("POST", "/api/v1/storage/resumable/fast",
                      {real, fake_service::Fault::reply(400, R"({"error":"invalid_request"})")});
    }
    service->clear_requests();
    auto first = run(*c, stop);
    ASSERT_FALSE(first);
    if (!k.refused) {
      EXPECT_EQ(first.error().text(), kStoppedText);
    }
    const Tree sent = server_tree();
    EXPECT_GE(sent.size(), 12u);
    EXPECT_LT(sent.size(), static_cast<std::size_t>(kFiles));
    for (const auto& [path, content] : sent) EXPECT_EQ(local.at(path), content) << path;

    service->clear_requests();
    const TwoWaySummary second = run_ok(*c);
    EXPECT_EQ(second.uploaded, kFiles - sent.size());
    EXPECT_EQ(second.downloaded, 0u);
    EXPECT_EQ(fast_uploads(), static_cast<std::ptrdiff_t>(kFiles - sent.size()));
    EXPECT_EQ(server_tree(), local);

    service->clear_requests();
    EXPECT_EQ(run_ok(*c), (TwoWaySummary{.cursor = server_state().cursor}));
    EXPECT_TRUE(changing_requests().empty());
  }
}

// The job folder on a file system without birth times (ramfs, mounted in a
// mount namespace of this test's own). There a file's identity is its device
// and inode alone, which a new file takes over once the old one is deleted.
class WithoutBirthTimes : public TwoWayRunTest {
 protected:
  void SetUp() override {
    TwoWayRunTest::SetUp();
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace of our own here";
    }
    client_ = new_client();
    if (::mount("ramfs", client_->root.c_str(), "ramfs", 0, nullptr) != 0) GTEST_SKIP() << "ramfs cannot be mounted";
    mounted_ = true;
    write_file(client_->root / "probe", "");
    if (two_way::identity_has_birth_time(two_way::file_identity(client_->root / "probe").value_or("1-1-1"))) {
      GTEST_SKIP() << "this ramfs keeps birth times";
    }
    fs::remove(client_->root / "probe");
  }
  void TearDown() override {
    if (mounted_) ::umount2(client_->root.c_str(), MNT_DETACH);
    TwoWayRunTest::TearDown();
  }

  std::unique_ptr<Client> client_;
  bool mounted_ = false;
};

// An unrelated new file that took over a deleted file's identity is no move
// of it: the deleted file's server copy waits for a deletion question, and
// the new file goes up on its own. A file renamed with its content kept is
// still recognised as the move it is.
TEST_F(WithoutBirthTimes, AMoveIsRecognisedOnlyWithItsContent) {
  Client& c = *client_;
  write_file(c.root / "a.txt", "alpha");
  write_file(c.root / "b.txt", "beta");
  run_ok(c);

  fs::rename(c.root / "b.txt", c.root / "renamed.txt");
  fs::remove(c.root / "a.txt");
  write_file(c.root / "new.txt", "unrelated");
  {
    // What the file system would do to the identities, had it reused a.txt's
    // inode for new.txt.
    auto conn = store::StoreConnection::open(c.database().string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("UPDATE two_way_local_ids SET local_id=?1 WHERE job_id=?2 AND file_id=?3",
                              two_way::file_identity(c.root / "new.txt").value(), c.job.id, server_id("a.txt")));
  }
  service->clear_requests();
  const TwoWaySummary summary = run_ok(c);
  EXPECT_EQ(summary.moved, 1u);      // b.txt -> renamed.txt
  EXPECT_EQ(summary.uploaded, 1u);   // new.txt
  EXPECT_EQ(summary.conflicts, 1u);  // the question about a.txt
  EXPECT_EQ(server_tree(), (Tree{{"a.txt", "alpha"}, {"new.txt", "unrelated"}, {"renamed.txt", "beta"}}));
  auto pending = two_way::list_pending(c.database(), c.job.id);
  ASSERT_TRUE(pending && pending->size() == 1);
  EXPECT_EQ((*pending)[0].path, "a.txt");
  EXPECT_TRUE((*pending)[0].deletion_fingerprint);
}

}  // namespace
}  // namespace tervox::two_way_run
