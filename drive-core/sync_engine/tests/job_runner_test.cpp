// The job runner, its first-baseline protection and its mirror deletion pass
// against the service double over HTTPS on 127.0.0.1.
#include "tervox/sync_engine/job_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "queue_title.h"
#include "runner_fixture.h"
#include "tervox/foundation/expected.h"
#include "tervox/runtime/queue_observer.h"
#include "tervox/scanner/scanner.h"
#include "tervox/store/scans.h"
#include "tervox/sync_engine/first_baseline.h"
#include "tervox/sync_engine/mirror_deletions.h"
#include "tervox/testing/control_names.h"
#include "tervox/transport/drive_api.h"
#include "tervox/two_way/local_tree.h"
#include "tervox/two_way/state_store.h"

namespace tervox::sync_engine {
namespace {

using testing::RunnerTest;

constexpr MasterKeyBytes kKey = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

class JobRunnerTest : public RunnerTest {
 protected:
  std::expected<void, SyncEngineError> run(const std::string& job_id,
                                           std::optional<MasterKeyBytes> key = std::nullopt) {
    return run_sync_job(ctx_, session_, key, job_id);
  }
  // A plain job "photos" of `mode` over `folder`, a folder below the fixture's.
  store::SyncJob photos_job(const std::filesystem::path& folder, store::SyncMode mode) const {
    return {
        "photos", "local-device", folder.string(), root_name_, "2026-01-01T00:00:00.000Z", store::EncryptionMode::Plain,
        mode};
  }
  // Starts the test over with a fresh data directory and folder: a mirror
  // job "job" whose server folder name is `name` with a random suffix, over
  // a folder of one file.
  void start_over_with_mirror_job(const std::string& name) {
    TearDown();
    root_name_ = name + "-" + new_random_id();
    SetUp();
    add_job("job", store::SyncMode::Mirror);
    write_file("a.txt", "alpha");
  }
  std::size_t requests(const std::string& method, const std::string& path) const {
    return service_->requests_to(method, path).size();
  }
  std::size_t manifest_reads() const {
    std::size_t n = 0;
    for (const auto& r : service_->requests_to("GET", "/api/v1/storage/manifest")) {
      if (r.query_value("prefix") == root_name_) ++n;
    }
    return n;
  }
  std::size_t tombstones_of(const std::string& file_id) const {
    return requests("POST", "/api/v1/drive/files/" + file_id + "/tombstone");
  }
  std::vector<two_way::SyncConflictItem> pending(const std::string& job_id) {
    auto conn = two_way::open_private_connection(data_dir_ / "drive.sqlite");
    EXPECT_TRUE(conn);
    auto items = two_way::list_pending_items(*conn, job_id);
    EXPECT_TRUE(items);
    return items ? *items : std::vector<two_way::SyncConflictItem>{};
  }
  void approve_all(const std::string& job_id) {
    for (const auto& item : pending(job_id)) {
      ASSERT_TRUE(item.deletion_fingerprint);
      ASSERT_TRUE(
          two_way::approve_deletion(data_dir_ / "drive.sqlite", job_id, item.path, *item.deletion_fingerprint, true));
    }
  }
};

TEST_F(JobRunnerTest, FirstRunOfANewJobBindsItUploadsEverythingAndEndsReady) {
  add_job("job", store::SyncMode::Mirror);
  write_file("a.txt", "alpha");
  write_file("sub/b.txt", "beta");
  write_file("sub/c.txt", "");

  ASSERT_TRUE(run("job")) << run("job").error();

  // Bootstrapped once; the run goes on with the id read back from the index.
  const auto roots = service_->roots_of(account_);
  const auto mine = std::ranges::count_if(roots, [&](const auto& r) { return r.name == root_name_; });
  EXPECT_EQ(mine, 1);
  EXPECT_EQ(job_status("job"), "ready");
  EXPECT_EQ(count("SELECT first_baseline_complete FROM sync_jobs WHERE id='job'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_jobs WHERE id='job' AND last_sync_at IS NOT NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE job_id='job' AND state='completed'"), 3);
  EXPECT_EQ(service_->storage().content(account_, "plain", server_path("sub/b.txt")), "beta");
  EXPECT_EQ(count("SELECT COUNT(*) FROM baseline_protection WHERE job_id='job'"), 0);

  // A second run over an unchanged folder: nothing to send, and with
  // nothing marked deleted no server listing is read at all.
  const auto state_before = count("SELECT COUNT(*) FROM operations");
  const auto reads = manifest_reads();
  ASSERT_TRUE(run("job"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations"), state_before);
  EXPECT_EQ(manifest_reads(), reads);
  EXPECT_EQ(job_status("job"), "ready");
  auto snapshot = app_.runtime->state.lock();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)->message, "«" + root_name_ + "»: изменений для передачи нет");
  EXPECT_EQ((*snapshot)->active_workers, 0u);
}

TEST_F(JobRunnerTest, EncryptedFirstRunVerifiesServerHashesAndSkipsMatchedFilesThenTrashesAnApprovedDeletion) {
  add_job("job", store::SyncMode::Mirror, store::EncryptionMode::Encrypted);
  const std::string root_id = bind_existing_root("job");
  service_->script_baseline(root_id, {2, "done"});
  write_file("same.txt", "same content");
  write_file("same2.txt", "other same");
  write_file("changed.txt", "local ver");        // same size as the server's, other content
  write_file("longer.txt", "local and longer");  // other size
  write_file("new.txt", "only here");
  const std::string same_id = add_server_file(root_id, "same.txt", "same content", true, "encrypted");
  // Verification cannot give an encrypted file a content hash it lacks.
  const std::string same2_id = add_server_file(root_id, "same2.txt", "other same", false, "encrypted");
  const std::string changed_id = add_server_file(root_id, "changed.txt", "serv ver!", false, "encrypted");
  const std::string longer_id = add_server_file(root_id, "longer.txt", "short", false, "encrypted");

  ASSERT_TRUE(run("job", kKey)) << run("job", kKey).error();

  // Three verification requests: the first restarts, the others poll.
  const auto polls = service_->requests_to("POST", "/api/v1/drive/baseline-verification/" + root_id);
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0].query_value("restart"), "true");
  EXPECT_EQ(polls[1].query_value("restart"), "false");
  EXPECT_EQ(polls[2].query_value("restart"), "false");
  EXPECT_EQ(polls[0].query_value("area"), "encrypted");
  EXPECT_EQ(clock_.total_slept(), std::chrono::seconds(2));

  // Matched files are synced without an upload; the others are uploaded as
  // new revisions of the server files (their ids were seeded).
  EXPECT_EQ(service_->file(same_id)->revision, 1u);
  EXPECT_EQ(service_->file(same2_id)->revision, 2u);
  EXPECT_EQ(service_->file(changed_id)->revision, 2u);
  EXPECT_EQ(service_->file(longer_id)->revision, 2u);
  EXPECT_TRUE(service_->storage().object(account_, "encrypted", server_path("new.txt")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_nodes WHERE job_id='job' AND relative_path='same.txt' AND "
                  "remote_file_id='" +
                  same_id + "'"),
            1);
  EXPECT_EQ(job_status("job"), "ready");

  // A local deletion waits for the user: nothing is trashed, the job ends
  // "conflict" with one request.
  std::filesystem::remove(folder_ / "same.txt");
  ASSERT_TRUE(run("job", kKey));
  EXPECT_EQ(job_status("job"), "conflict");
  const auto waiting = pending("job");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].path, server_path("same.txt"));
  EXPECT_EQ(tombstones_of(same_id), 0u);
  EXPECT_FALSE(service_->file(same_id)->deleted);

  // Approved: moved to the trash, gone from the listing, the job is ready.
  approve_all("job");
  ASSERT_TRUE(run("job", kKey)) << run("job", kKey).error();
  EXPECT_EQ(tombstones_of(same_id), 1u);
  EXPECT_TRUE(service_->file(same_id)->deleted);
  EXPECT_FALSE(service_->file(longer_id)->deleted);
  EXPECT_EQ(job_status("job"), "ready");
  EXPECT_TRUE(pending("job").empty() || pending("job")[0].path != server_path("same.txt"));
}

TEST_F(JobRunnerTest, AVanishedJobFolderNeverTurnsIntoServerDeletions) {
  add_job("job", store::SyncMode::Mirror);
  const std::string root_id = bind_existing_root("job");
  write_file("a.txt", "alpha");
  const std::string a_id = add_server_file(root_id, "a.txt", "alpha", true);
  ASSERT_TRUE(run("job"));
  ASSERT_EQ(job_status("job"), "ready");

  std::filesystem::remove_all(folder_);  // an unmounted disk
  const auto ended = run("job");
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().text().starts_with("Проверка папки: ")) << ended.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_nodes WHERE job_id='job' AND deleted_at IS NOT NULL"), 0);
  EXPECT_TRUE(pending("job").empty());
  EXPECT_EQ(tombstones_of(a_id), 0u);
  EXPECT_FALSE(service_->file(a_id)->deleted);
}

// Failures of the checks before any transfer, each with its text.
TEST_F(JobRunnerTest, ChecksBeforeTransferEndTheRunWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(JobRunnerTest&)> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unknown job", [](JobRunnerTest&) {}, "Query returned no rows"},
      {"blank server name",
       [](JobRunnerTest& t) {
         t.root_name_ = "   ";
         t.add_job("job", store::SyncMode::Mirror);
       },
       std::string(kNoServerNameText)},
      {"encrypted without key",
       [](JobRunnerTest& t) {
         t.add_job("job", store::SyncMode::Archive, store::EncryptionMode::Encrypted);
         t.bind_existing_root("job", "archive");
       },
       std::string(kKeyRequiredText)},
      {"two-way road not built in",
       [](JobRunnerTest& t) {
         t.add_job("job", store::SyncMode::SyncVersions);
         t.bind_existing_root("job", "sync");
       },
       std::string(kTwoWayUnavailableText)},
      {"protocol not announced",
       [](JobRunnerTest& t) {
         t.add_job("job", store::SyncMode::Mirror);
         service_->set_capabilities(fake_service::Capabilities::OtherProtocol);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    root_name_ = "Docs-" + new_random_id();
    SetUp();
    const auto roots_before = service_->roots_of(account_).size();
    c.arrange(*this);
    const auto ended = run("job");
    service_->set_capabilities(fake_service::Capabilities::Announced);
    ASSERT_FALSE(ended);
    if (!c.expected.empty()) {
      EXPECT_EQ(ended.error().text(), c.expected);
    }
    if (std::string(c.name) != "encrypted without key" && std::string(c.name) != "two-way road not built in") {
      EXPECT_EQ(service_->roots_of(account_).size(), roots_before) << "no binding request";
    }
  }
}

// Mended: a job stored before its folder name was checked, with a control
// character in that name and no server folder yet, got a server folder of
// that name from the run's own binding. Its run now fails with the refusal
// and asks the service for nothing that makes a folder or binds a device.
TEST_F(JobRunnerTest, AnUnboundJobWhoseNameHoldsAControlCharacterMakesNoServerFolder) {
  for (const auto& c : tervox::testing::names_with_control_characters()) {
    SCOPED_TRACE(c.what);
    start_over_with_mirror_job(c.text);
    const auto roots_before = requests("POST", "/api/v1/storage/roots");
    const auto devices_before = requests("POST", "/api/v1/devices");

    const auto ended = run("job");
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text(), "Недопустимый путь синхронизации");
    EXPECT_EQ(requests("POST", "/api/v1/storage/roots"), roots_before);
    EXPECT_EQ(requests("POST", "/api/v1/devices"), devices_before);
    EXPECT_TRUE(
        std::ranges::none_of(service_->roots_of(account_), [&](const auto& r) { return r.name == root_name_; }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_jobs WHERE id='job' AND remote_root_id IS NULL"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE job_id='job'"), 0);
  }
}

// A job already bound to its server folder keeps that folder's name, control
// character and all: the rule is for folders still to be made.
TEST_F(JobRunnerTest, ABoundJobWhoseNameHoldsAControlCharacterKeepsSyncing) {
  for (const auto& c : tervox::testing::names_with_control_characters()) {
    SCOPED_TRACE(c.what);
    start_over_with_mirror_job(c.text);
    const std::string root_id = bind_existing_root("job");

    const auto ran = run("job");
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(job_status("job"), "ready");
    EXPECT_EQ(service_->storage().content(account_, "plain", server_path("a.txt")), "alpha");
    EXPECT_EQ(service_->root(root_id)->name, root_name_);
  }
}

TEST_F(JobRunnerTest, TwoWayRoadSetsConflictOrReadyFromTheReportedCounts) {
  add_job("job", store::SyncMode::SyncVersions, store::EncryptionMode::Encrypted);
  bind_existing_root("job", "sync");
  TwoWayOutcome answer{1, 2, 3, 4, 1};
  bool key_given = true;
  ctx_.two_way = [&](const TwoWayRequest& r) -> std::expected<TwoWayOutcome, SyncEngineError> {
    key_given = r.master_key->has_value();
    r.progress(5, 5, "");
    return answer;
  };
  ASSERT_TRUE(run("job"));
  EXPECT_FALSE(key_given) << "an encrypted two-way job runs without a key";
  EXPECT_EQ(job_status("job"), "conflict");
  EXPECT_EQ(count("SELECT first_baseline_complete FROM sync_jobs WHERE id='job'"), 0);
  {
    auto s = app_.runtime->state.lock();
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->message, "«" + root_name_ + "»: отправлено 1, получено 2, перемещено 3, удалено 4, конфликтов 1");
    EXPECT_EQ((*s)->uploaded_files, 1u);
  }
  answer.conflicts = 0;
  ASSERT_TRUE(run("job"));
  EXPECT_EQ(job_status("job"), "ready");
  EXPECT_EQ(count("SELECT first_baseline_complete FROM sync_jobs WHERE id='job'"), 1);
}

TEST_F(JobRunnerTest, TwoWayProgressShowsTheExchangeOnceTheSnapshotEnds) {
  on_two_way_progress(app_, 3, 10, "a/b.txt");
  {
    auto s = app_.runtime->state.lock();
    EXPECT_EQ((*s)->check_completed, 3u);
    EXPECT_EQ((*s)->check_total, 10u);
    EXPECT_EQ((*s)->check_path, "a/b.txt");
    EXPECT_EQ((*s)->status, "idle");
  }
  on_two_way_progress(app_, 10, 10, "");
  auto s = app_.runtime->state.lock();
  EXPECT_EQ((*s)->status, "syncing");
  EXPECT_EQ((*s)->message, std::string(kTwoWayExchangeText));
}

// The queue's title on the two-way road of a real job over a folder "Фото"
// with files at three depths: the job runner's progress callback is fed by
// the two-way walk of the tree (the rest of the two-way run is left out
// here). The walk asks its stop check right after every step's report, so
// held there the record the page polls names that step, a folder's as well
// as a file's, by its path below the folder, and the title the page joins
// from the job's folder and that path names the entry the walk is at.
TEST_F(JobRunnerTest, QueueTitleDuringTheTwoWayWalkNamesTheStepBelowTheFolder) {
  const std::filesystem::path root = folder_ / "Фото";
  for (const char* file : {"3.jpg", "a/2.jpg", "a/b/1.jpg"}) write_file(std::string("Фото/") + file, "jpg");
  const store::SyncJob job = photos_job(root, store::SyncMode::SyncVersions);
  ASSERT_TRUE(db([&](store::StoreConnection& c) { return store::upsert_job(c, job); }));

  std::vector<nlohmann::json> held;  // the record at every step of the walk
  ctx_.two_way = [&](const TwoWayRequest& r) -> std::expected<TwoWayOutcome, SyncEngineError> {
    auto conn = two_way::open_private_connection(r.database_path);
    if (!conn) return std::unexpected(conn.error().text());
    const StopCheck held_at_step = [&] {
      held.push_back(testing::status_record(app_));
      return r.stop();
    };
    auto scan = two_way::scan_two_way_root(*conn, r.job->id, r.job->local_path, held_at_step, r.progress);
    if (!scan) return std::unexpected(scan.error().text());
    return TwoWayOutcome{};
  };
  const auto ran = run("photos");
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(job_status("photos"), "ready");

  // The walk's order: a folder's step before the files in it.
  const std::vector<std::string> steps = {"3.jpg", "a", "a/2.jpg", "a/b", "a/b/1.jpg"};
  ASSERT_EQ(held.size(), steps.size());
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(steps[i]);
    EXPECT_EQ(held[i].value("current_job_id", nlohmann::json()), "photos");
    EXPECT_EQ(held[i].value("check_path", nlohmann::json()), steps[i]);
    const std::string title = testing::queue_title_path(root.string(), held[i]);
    EXPECT_EQ(title, root.string() + "/" + steps[i]);
    EXPECT_TRUE(std::filesystem::exists(title)) << title;
  }
}

class FirstBaselineTest : public JobRunnerTest {};

TEST_F(FirstBaselineTest, RelativeRemotePaths) {
  struct Case {
    std::string_view root, path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Docs", "Docs", ""},
      {"/Docs/", "Docs/a/b", "a/b"},
      {"Docs", "Docs2/a", std::nullopt},
      {"Docs", "docs/a", std::nullopt},
      {"Docs", "/Docs/a/", "a"},
      {"A/B", "A/B/c", "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_remote_path(c.root, c.path), c.expected) << c.root << " " << c.path;
}

// A clock whose sleeps first call `on_sleep`: the verification of the
// server's data sleeps between its polls, so `on_sleep` looks at the run
// while that verification is under way.
class WatchingClock final : public platform::Clock {
 public:
  explicit WatchingClock(std::function<void()> on_sleep) : on_sleep_(std::move(on_sleep)) {}
  TimePoint now() const override { return inner_.now(); }
  std::chrono::system_clock::time_point wall_now() const override { return inner_.wall_now(); }
  void sleep_for(Duration d) override {
    on_sleep_();
    inner_.sleep_for(d);
  }

 private:
  std::function<void()> on_sleep_;
  platform::FakeClock inner_;
};

// The first run of a job whose server folder already holds files: the scan
// pass's upload threads send what the walk finds while it goes on, but the
// files the server holds wait until the verification of its data has decided
// about them. While the verification polls, neither of them is queued for
// upload or has reached the service; afterwards the one whose content
// matched was never sent, and the one that differs went up as a new revision.
TEST_F(FirstBaselineTest, ServerFilesAreNeitherQueuedNorSentWhileTheVerificationRuns) {
  add_job("job", store::SyncMode::Archive);
  const std::string root_id = bind_existing_root("job", "archive");
  service_->script_baseline(root_id, {3, "done"});
  // More than one scan batch of local files, so uploads run during the walk.
  for (int i = 0; i < 300; ++i) write_file("local/" + std::to_string(i) + ".txt", "local " + std::to_string(i));
  write_file("held-same.txt", "same bytes");
  write_file("held-other.txt", "local ver");
  const std::string same_id = add_server_file(root_id, "held-same.txt", "same bytes", false);
  const std::string other_id = add_server_file(root_id, "held-other.txt", "serv ver!", false);

  const auto queued = [&](const std::string& path) {
    return count(
        "SELECT COUNT(*) FROM operations o JOIN file_nodes n ON n.id=o.file_node_id WHERE o.job_id='job' "
        "AND n.relative_path='" +
        path + "'");
  };
  const auto sent = [&](const std::string& path) {
    const auto batches = service_->storage().batches();
    const auto requests = service_->requests();
    return std::ranges::any_of(batches, [&](const auto& b) { return b.manifest.find(path) != std::string::npos; }) ||
           std::ranges::any_of(requests, [&](const auto& r) {
             return r.target.find(path) != std::string::npos || r.body.find(path) != std::string::npos;
           });
  };
  int looks = 0;
  WatchingClock clock([&] {
    ++looks;
    for (const std::string path : {"held-same.txt", "held-other.txt"}) {
      EXPECT_EQ(queued(path), 0) << path << " queued while the verification runs";
      EXPECT_FALSE(sent(path)) << path << " sent while the verification runs";
    }
  });
  ctx_.clock = &clock;

  ASSERT_TRUE(run("job")) << run("job").error();
  EXPECT_GT(looks, 0);
  EXPECT_FALSE(sent("held-same.txt"));
  EXPECT_EQ(service_->file(same_id)->revision, 1u);
  EXPECT_EQ(service_->file(other_id)->revision, 2u);
  EXPECT_EQ(service_->storage().content(account_, "plain", server_path("held-other.txt")), "local ver");
  EXPECT_EQ(service_->storage().content(account_, "plain", server_path("local/299.txt")), "local 299");
  EXPECT_EQ(job_status("job"), "ready");
}

TEST_F(FirstBaselineTest, VerificationThatFailsHoldsTheProtectedUploadsBack) {
  for (const char* status : {"failed", "unavailable"}) {
    SCOPED_TRACE(status);
    TearDown();
    root_name_ = "Docs-" + new_random_id();
    SetUp();
    add_job("job", store::SyncMode::Archive);
    const std::string root_id = bind_existing_root("job", "archive");
    service_->script_baseline(root_id, {1, status});
    write_file("on-server.txt", "abc");
    write_file("local-only.txt", "xyz");
    const std::string on_server = add_server_file(root_id, "on-server.txt", "abc", false);
    const auto ended = run("job");
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text(), std::string(kVerificationFailedText));
    EXPECT_EQ(count("SELECT COUNT(*) FROM baseline_protection WHERE job_id='job' AND path='on-server.txt'"), 1);
    EXPECT_EQ(service_->file(on_server)->revision, 1u) << "held back";
    EXPECT_EQ(count("SELECT first_baseline_complete FROM sync_jobs WHERE id='job'"), 0);
  }
}

TEST_F(FirstBaselineTest, AllHashesKnownMeansNoVerificationAndRevisionZeroIsNeverMatched) {
  add_job("job", store::SyncMode::Archive);
  const std::string root_id = bind_existing_root("job", "archive");
  write_file("a.txt", "abc");
  write_file("zero.txt", "def");
  const std::string a_id = add_server_file(root_id, "a.txt", "abc", true);
  const std::string zero_id = add_server_file(root_id, "zero.txt", "def", true);
  service_->update_file(zero_id, [](fake_service::FileInfo& f) { f.revision = 0; });
  // The double refuses the upload over revision 0; what matters is that it
  // was tried, since revision 0 is never taken as the same file.
  const auto first = run("job");
  EXPECT_EQ(requests("POST", "/api/v1/drive/baseline-verification/" + root_id), 0u);
  EXPECT_EQ(service_->file(a_id)->revision, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations o JOIN file_nodes n ON n.id=o.file_node_id WHERE "
                  "n.relative_path='zero.txt' AND o.state <> 'completed'"),
            1);
  service_->update_file(zero_id, [](fake_service::FileInfo& f) { f.revision = 1; });
  ASSERT_TRUE(run("job")) << first.error();
  // Archive jobs read the listing for the baseline only.
  const auto reads = manifest_reads();
  ASSERT_TRUE(run("job"));
  EXPECT_EQ(manifest_reads(), reads) << "no listing once the first baseline is complete";
}

// The queue's title while the first baseline checks fingerprints: a folder
// "Фото" holds a/b/1.jpg and its server folder the same file with its hash.
// The two halves run as the job runner runs them (the listing read over
// HTTPS, the walk of the folder, the reconciliation); the check asks its stop
// check as it hashes each block, so held there the record the page polls
// names the step's file below the folder, and the title the page joins from
// the folder and check_path names the local file (it used to carry the
// server path, the server folder's name doubling the folder in the title).
TEST_F(FirstBaselineTest, QueueTitleDuringTheFingerprintCheckNamesTheFileBelowTheFolder) {
  const std::filesystem::path root = folder_ / "Фото";
  write_file("Фото/a/b/1.jpg", "jpg");
  const store::SyncJob job = photos_job(root, store::SyncMode::Archive);
  ASSERT_TRUE(db([&](store::StoreConnection& c) { return store::upsert_job(c, job); }));
  const std::string root_id = bind_existing_root("photos", "archive");
  add_server_file(root_id, "a/b/1.jpg", "jpg", true);
  auto client = transport::new_api_client(ctx_.service.base_url, session_, ctx_.service.client_settings);
  ASSERT_TRUE(client) << client.error().text();

  const auto baseline = protect_first_baseline(app_, *client, job);
  ASSERT_TRUE(baseline) << baseline.error();
  ASSERT_TRUE(baseline->manifest);
  ASSERT_EQ(baseline->manifest->size(), 1u);
  EXPECT_EQ(baseline->manifest->front().path, server_path("a/b/1.jpg")) << "the listing names server paths";
  const auto scan = scanner::scan_root(root, {});
  ASSERT_TRUE(scan) << scan.error().text();

  std::vector<nlohmann::json> held;  // the record at every stop check
  const StopCheck queue_stop = runtime::make_stop_check(app_);
  const StopCheck held_at_check = [&] {
    held.push_back(testing::status_record(app_));
    return queue_stop();
  };
  const auto reconciled = reconcile_first_baseline(
      {&ctx_, &*client, session_, &job, &*scan, &baseline->manifest, held_at_check, ctx_.clock});
  ASSERT_TRUE(reconciled) << reconciled.error();

  // The check before the step, then the one while the step's file is hashed.
  ASSERT_GE(held.size(), 2u);
  EXPECT_EQ(held[0].value("check_path", nlohmann::json()), "");
  const nlohmann::json& at_step = held[1];
  EXPECT_EQ(at_step.value("status", nlohmann::json()), "reconciling");
  EXPECT_EQ(at_step.value("check_completed", nlohmann::json()), 0);
  EXPECT_EQ(at_step.value("check_total", nlohmann::json()), 1);
  EXPECT_EQ(at_step.value("check_path", nlohmann::json()), "a/b/1.jpg");
  const std::string title = testing::queue_title_path(root.string(), at_step);
  EXPECT_EQ(title, (root / "a/b/1.jpg").string());
  EXPECT_TRUE(std::filesystem::is_regular_file(title)) << title;
  EXPECT_EQ(count("SELECT COUNT(*) FROM baseline_protection WHERE job_id='photos'"), 0);
}

class MirrorDeletionTest : public JobRunnerTest {
 protected:
  void SetUp() override {
    JobRunnerTest::SetUp();
    add_job("job", store::SyncMode::Mirror);
    root_id_ = bind_existing_root("job");
    job_ = *db([&](store::StoreConnection& c) { return store::load_job(c, "job"); }).value();
    auto client = transport::new_api_client(ctx_.service.base_url, session_, ctx_.service.client_settings);
    ASSERT_TRUE(client);
    client_.emplace(std::move(*client));
  }
  // Records a scan in which `gone` is missing from a folder that had `all`.
  void record_deleted(const std::vector<std::string>& all, const std::string& gone) {
    scanner::ScanResult before;
    before.root = folder_;
    scanner::ScanResult after = before;
    for (const auto& p : all) {
      before.entries.push_back({p, 1, 1});
      if (p != gone) after.entries.push_back({p, 1, 1});
    }
    ASSERT_TRUE(db([&](store::StoreConnection& c) { return store::commit_scan_results(c, "job", before); }));
    ASSERT_TRUE(db([&](store::StoreConnection& c) { return store::commit_scan_results(c, "job", after); }));
  }
  transport::ManifestItem item_of(const std::string& file_id) {
    const auto f = service_->file(file_id);
    return {server_path(f->path), f->original_size, f->content_hash, f->id, f->revision};
  }
  std::expected<void, SyncEngineError> pass(std::vector<transport::ManifestItem> listing) {
    listing_ = std::move(listing);
    const auto db_path = data_dir_ / "drive.sqlite";
    return run_mirror_deletions(
        {&app_,
         &*client_,
         root_id_,
         &job_,
         listing_,
         [&](std::string_view path, std::string_view fp) -> std::expected<bool, SyncEngineError> {
           ++approval_calls_;
           return TERVOX_TRY(two_way::request_trash_approval(db_path, "job", path, fp));
         },
         db_path,
         {}});
  }

  std::string root_id_;
  store::SyncJob job_;
  std::optional<transport::ApiClient> client_;
  std::vector<transport::ManifestItem> listing_;
  int approval_calls_ = 0;
};

TEST_F(MirrorDeletionTest, FingerprintNamesTheExactServerVersion) {
  EXPECT_EQ(deletion_fingerprint(transport::ManifestItem{"Docs/a \"q\"\\.txt", 12, "h\t", "ab\ncd", 3}),
            "Docs/a \"q\"\\.txt|12|Some(\"ab\\ncd\")|Some(3)|Some(\"h\\t\")");
  EXPECT_EQ(deletion_fingerprint(transport::ManifestItem{"Docs/b", 0, std::nullopt, std::nullopt, std::nullopt}),
            "Docs/b|0|None|None|None");
  EXPECT_EQ(deletion_fingerprint(transport::ManifestItem{"Docs/c", 1, "x", "\x01", 1}),
            "Docs/c|1|Some(\"\\u{1}\")|Some(1)|Some(\"x\")");
}

TEST_F(MirrorDeletionTest, APathListedTwiceIsAskedAboutAndTrashedOnce) {
  record_deleted({"a.txt", "b.txt"}, "a.txt");
  const std::string a = add_server_file(root_id_, "a.txt", "x", true);
  const std::string b = add_server_file(root_id_, "b.txt", "y", true);
  const auto a_item = item_of(a);
  ASSERT_TRUE(pass({a_item, item_of(b), a_item}));
  EXPECT_EQ(approval_calls_, 1);
  EXPECT_EQ(pending("job").size(), 1u);
  EXPECT_EQ(tombstones_of(a), 0u) << "not approved yet";

  approve_all("job");
  approval_calls_ = 0;
  ASSERT_TRUE(pass({a_item, item_of(b), a_item}));
  EXPECT_EQ(approval_calls_, 1);
  EXPECT_EQ(tombstones_of(a), 1u);
  EXPECT_TRUE(service_->file(a)->deleted);
  EXPECT_FALSE(service_->file(b)->deleted);
}

TEST_F(MirrorDeletionTest, FilesTheServerDoesNotListCauseNoRequest) {
  record_deleted({"a.txt", "b.txt"}, "a.txt");
  const std::string b = add_server_file(root_id_, "b.txt", "y", true);
  ASSERT_TRUE(pass({item_of(b)}));
  EXPECT_EQ(approval_calls_, 0);
  EXPECT_TRUE(pending("job").empty());
}

TEST_F(MirrorDeletionTest, ApprovedItemsWithoutIdsStopThePassAndEarlierTombstonesStay) {
  record_deleted({"a.txt", "b.txt", "c.txt"}, "a.txt");
  record_deleted({"b.txt", "c.txt"}, "b.txt");
  const std::string a = add_server_file(root_id_, "a.txt", "x", true);
  const std::string b = add_server_file(root_id_, "b.txt", "y", true);
  auto b_item = item_of(b);
  b_item.revision.reset();
  ASSERT_TRUE(pass({item_of(a), b_item}));  // both requests recorded, none approved
  approve_all("job");
  const auto ended = pass({item_of(a), b_item});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), std::string(kNoServerRevisionText));
  EXPECT_TRUE(service_->file(a)->deleted);
  EXPECT_FALSE(service_->file(b)->deleted);
}

TEST_F(MirrorDeletionTest, AServerThatStillListsATrashedFileFailsThePass) {
  record_deleted({"a.txt", "b.txt"}, "a.txt");
  const std::string a = add_server_file(root_id_, "a.txt", "x", true);
  const auto a_item = item_of(a);
  ASSERT_TRUE(pass({a_item}));
  approve_all("job");
  const nlohmann::json stale = {
      {"items",
       {{{"path", a_item.path}, {"original_size", 1}, {"content_hash", nullptr}, {"file_id", a}, {"revision", 1}}}}};
  // The tombstones go through; the listing after them still shows the file.
  service_->inject("GET", "/api/v1/storage/manifest",
                   fake_service::Fault::reply(200, stale.dump(), "application/json"));
  const auto ended = pass({a_item});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "Сервер не подтвердил удаление 1 файлов; задание не помечено готовым");
}

// A tombstone the service refuses fails the pass with a text that names the
// file isolated, each component of its path on its own, so that a direction
// control in a folder's name reorders neither the file's name nor the text.
TEST_F(MirrorDeletionTest, ARefusedTombstoneNamesThePathComponentByComponent) {
  const std::string path = "Счёт\u202Efdp.exe/Отчёты.txt";
  record_deleted({path, "b.txt"}, path);
  const std::string a = add_server_file(root_id_, path, "x", true);
  const auto a_item = item_of(a);
  ASSERT_TRUE(pass({a_item}));
  approve_all("job");
  service_->inject("POST", "/api/v1/drive/files/" + a + "/tombstone", fake_service::Fault::reply(403));
  const auto ended = pass({a_item});
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().text().starts_with("Не удалось переместить «" + root_name_ +
                                               "/\u2068Счёт\u202Efdp.exe\u2069/Отчёты.txt» в корзину: "))
      << ended.error().text();
  EXPECT_FALSE(service_->file(a)->deleted);
}

}  // namespace
}  // namespace tervox::sync_engine
