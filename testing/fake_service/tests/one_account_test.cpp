// The road of a new user's file through the real client and the double:
// uploaded by the upload executor, listed by the manifest, tombstoned by the
// file id of the upload's receipt, and gone.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tervox/executor/upload_executor.h"
#include "tervox/fake_service/fake_service.h"
#include "tervox/foundation/ids.h"
#include "tervox/platform/clock.h"
#include "tervox/retry/retry.h"
#include "tervox/scanner/scan_types.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"
#include "tervox/store/scans.h"
#include "tervox/transport/clients.h"
#include "tervox/transport/drive_api.h"

namespace tervox {
namespace {

namespace fs = std::filesystem;

// Joins a real client and its local SQLite store to the service double, with a fresh account and
// scratch folder for each test. SetUp starts the service first because both clients need its
// address, CA file and session. A job in the store and a root in the service share one name, and
// tests write files through queue before they run the upload executor. What the client recorded is
// then compared with what the service holds.
class OneAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake_service::FakeService::start();
    ASSERT_TRUE(started) << started.error().text();
    service = std::move(*started);
    account = service->add_account("new-user@example.test", "pw");
    // The text is kept as a member because the storm test's workers build their own clients from
    // the same session.
    session_text = service->sign_in(account).session_text();

    scratch = fs::temp_directory_path() / ("tervox-one-account-" + std::to_string(::getpid()) + "-" + new_random_id());
    fs::create_directories(scratch);
    auto conn = store::open_store(scratch / "drive.sqlite");
    ASSERT_TRUE(conn) << conn.error().text();
    db.emplace(std::move(*conn));
    // The job added next names the device "dev", so the device is recorded first.
    ASSERT_TRUE(store::upsert_device(*db, store::DeviceRecord{"dev", "pub", "linux", "test", "2026-01-01T00:00:00Z"}));
    root_id = add_job("Docs", job_id);

    transport::ClientSettings settings;
    // The service's certificate comes from its own test authority, which the clients have to be
    // told to accept.
    settings.extra_ca_file = service->ca_file().string();
    auto storage_client = transport::new_storage_client(service->https_url(), session_text, settings);
    ASSERT_TRUE(storage_client) << storage_client.error().text();
    storage.emplace(std::move(*storage_client));
    auto api_client = transport::new_api_client(service->https_url(), session_text, settings);
    ASSERT_TRUE(api_client) << api_client.error().text();
    api.emplace(std::move(*api_client));
  }

  void TearDown() override {
    // The store is closed before its file is deleted. The removal uses the error-code form, so a
    // failed clean-up neither throws nor fails the test.
    db.reset();
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
  }

  // A job whose folder is scratch/<id>, bound to a new root `name`; answers the root's id.
  std::string add_job(const std::string& name, const std::string& id) {
    fs::create_directories(scratch / id);
    EXPECT_TRUE(store::upsert_job(*db, store::SyncJob{id, "dev", (scratch / id).string(), name, "2026-01-01T00:00:00Z",
                                                      store::EncryptionMode::Plain, store::SyncMode::Mirror}));
    // The job and the root are tied here by name only. Callers pass both ids to the batch upload
    // and must keep them paired.
    return service->add_root(account, name, "mirror");
  }

  // Writes the file into the job's folder and records it as a scan does.
  void queue(const std::string& relative_path, const std::string& bytes) { queue_in(job_id, relative_path, bytes); }
  void queue_in(const std::string& job, const std::string& relative_path, const std::string& bytes) {
    const fs::path path = scratch / job / relative_path;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the stat below sees its final size and time.
    std::ofstream(path, std::ios::binary) << bytes;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    scanner::ScanResult batch;
    batch.root = scratch / job;
    // The modification time is in nanoseconds: 2 s and 5 ns become 2,000,000,005. Widening to 64
    // bits comes before the multiplication so that it cannot overflow a narrower type.
    batch.entries.push_back(scanner::ScanEntry{
        relative_path, bytes.size(),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec)});
    batch.total_bytes = bytes.size();
    // The tests hand the executor the store and a job id, not a list of files, so a file missing
    // from this record would not be uploaded.
    auto recorded = store::record_observed_files(*db, job, batch);
    ASSERT_TRUE(recorded) << recorded.error().text();
  }

  // Dereferences the storage client, so it may be called only once SetUp has succeeded.
  executor::ExecutorContext context() const { return executor::ExecutorContext{scratch / "staging", *storage, {}}; }

  std::vector<transport::ManifestItem> listed() {
    auto manifest = transport::fetch_manifest(*api, false, "Docs/");
    EXPECT_TRUE(manifest) << manifest.error().text();
    // After a failed fetch the test is already marked as failed, and the empty list lets the
    // caller go on without touching a missing value.
    return manifest ? manifest->items : std::vector<transport::ManifestItem>{};
  }

  // Members are destroyed in reverse order, so the clients and the store go before the service
  // they talk to.
  std::unique_ptr<fake_service::FakeService> service;
  std::string account;
  std::string session_text;
  std::string root_id;
  std::string job_id = new_random_id();
  fs::path scratch;
  std::optional<store::StoreConnection> db;
  std::optional<transport::StorageClient> storage;
  std::optional<transport::ApiClient> api;
};

TEST_F(OneAccount, AnUploadedFileIsListedAndGoneOnceTombstonedByItsReceiptsFileId) {
  struct Case {
    const char* kind;
    std::size_t size;
    bool in_batch;
  };
  // The limit of 4096 separates the cases: 1000 and 2000 bytes fit below it, while 10000 does not
  // (4096 + 4096 + 1808).
  service->storage().set_chunk_size(4096);  // the executor sends a larger file through a session
  for (const Case& c : {Case{"fast", 1000, false}, Case{"batch", 2000, true}, Case{"resumable", 10000, false}}) {
    SCOPED_TRACE(c.kind);
    const std::string name = std::string(c.kind) + ".bin";
    std::string bytes(c.size, '\0');
    // The size shifts the pattern, so the three files start differently: 1000 % 26 is 12 and gives
    // 'm', 2000 gives 'y' and 10000 gives 'q'. Content mixed up between cases would be noticed.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7 + c.size) % 26);
    queue(name, bytes);
    if (c.in_batch) {
      auto done = executor::upload_small_batch(*db, context(), job_id, root_id);
      ASSERT_TRUE(done) << done.error().text();
      EXPECT_EQ(done->files, 1u);
    } else {
      auto done = executor::run_upload(*db, context(), job_id);
      ASSERT_TRUE(done) << done.error().text();
      EXPECT_TRUE(*done);
    }

    // The id and revision come from the client's own store, so comparing them with the manifest
    // checks that both sides agree on the upload.
    auto file_id = db->query_scalar<std::string>(
        "SELECT remote_file_id FROM file_nodes WHERE job_id = ?1 AND relative_path = ?2", job_id, name);
    ASSERT_TRUE(file_id) << file_id.error().text();
    auto revision = db->query_scalar<std::int64_t>(
        "SELECT remote_revision FROM file_nodes WHERE job_id = ?1 AND relative_path = ?2", job_id, name);
    ASSERT_TRUE(revision) << revision.error().text();

    const auto before = listed();
    // The manifest lists a path with the root's name in front, whereas the local store keeps it
    // relative to the job's folder.
    const auto item = std::ranges::find(before, "Docs/" + name, &transport::ManifestItem::path);
    ASSERT_NE(item, before.end());
    EXPECT_EQ(item->file_id, *file_id);
    EXPECT_EQ(item->revision, static_cast<std::uint64_t>(*revision));
    EXPECT_EQ(item->original_size, c.size);
    EXPECT_EQ(service->stored_bytes(*file_id), bytes);

    auto removed = transport::tombstone_file(*api, root_id, *file_id, static_cast<std::uint64_t>(*revision));
    ASSERT_TRUE(removed) << removed.error().text();
    const auto after = listed();
    EXPECT_EQ(std::ranges::find(after, "Docs/" + name, &transport::ManifestItem::path), after.end());
    EXPECT_FALSE(service->storage().object(account, "plain", "Docs/" + name));
  }
}

// A batch whose reply is cut after the service applied it is sent again with
// the same items; the service answers each with its first receipt, and every
// file is completed, stored once.
TEST_F(OneAccount, ABatchSentAgainAfterALostReplyIsConfirmed) {
  platform::FakeClock clock;
  // While the guard lives, the back-off runs on the fake clock, so the retry costs no real
  // waiting.
  retry::RetryClockGuard back_off(clock);
  const std::vector<std::pair<std::string, std::string>> files{{"one.txt", "first file"}, {"two.txt", "second"}};
  for (const auto& [name, bytes] : files) queue(name, bytes);
  service->inject("POST", "/api/v1/storage/sync/batch", fake_service::Fault::real().cut_after_bytes(20));

  auto done = executor::upload_small_batch(*db, context(), job_id, root_id);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->files, 2u);
  // One request had its reply cut and one was the repeat; the fault was spent by then.
  EXPECT_EQ(service->requests_to("POST", "/api/v1/storage/sync/batch").size(), 2u);
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    auto state = db->query_scalar<std::string>(
        "SELECT o.state FROM operations o JOIN file_nodes n ON n.id = o.file_node_id "
        "WHERE n.job_id = ?1 AND n.relative_path = ?2",
        job_id, name);
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(*state, "completed");
    const auto file = service->file_at(account, "plain", "Docs/" + name);
    ASSERT_TRUE(file);
    // Revision 1 with a single version shows that the repeat was recognised and not stored as a
    // change.
    EXPECT_EQ(file->revision, 1u);
    EXPECT_EQ(file->versions.size(), 1u);
    EXPECT_EQ(service->stored_bytes(file->id), bytes);
  }
}

// A 429 storm of ten seconds (on the back-off clock) during batch uploads of
// four workers at once: every worker gets through, and every file is stored
// once with its hash.
TEST_F(OneAccount, BatchUploadsOfFourWorkersOutlastATenSecondStorm) {
  platform::FakeClock clock;
  // The service and the workers must share this clock: the storm's ten seconds are measured on it,
  // and sleeps on a clock the service did not watch would not bring the end nearer.
  service->set_clock(clock);
  struct Worker {
    std::string job;
    std::string root;
    std::vector<std::pair<std::string, std::string>> files;
  };
  std::vector<Worker> workers(4);
  for (std::size_t w = 0; w < workers.size(); ++w) {
    workers[w].job = new_random_id();
    workers[w].root = add_job("Team " + std::to_string(w), workers[w].job);
    // All workers use the same file names, so only the root keeps them apart; the contents name
    // the worker and reveal a mix-up.
    for (int f = 0; f < 3; ++f) {
      const std::string name = "f" + std::to_string(f) + ".txt";
      workers[w].files.emplace_back(name, "worker " + std::to_string(w) + " file " + std::to_string(f));
      queue_in(workers[w].job, name, workers[w].files.back().second);
    }
  }
  service->inject("POST", "/api/v1/storage/sync/batch",
                  fake_service::Fault::reply(429, R"({"error":"slow down"})")
                      .with_retry_after("1")
                      .lasting(std::chrono::seconds(10)));

  // Each thread writes only its own slot and the test reads them after the joins, so no lock is
  // needed.
  std::vector<std::string> failures(workers.size());
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers.size(); ++w) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, w] {
      retry::RetryClockGuard back_off(clock);
      // Each worker opens its own connection to the same database file and its own client, and
      // sets its own clock guard, instead of sharing the fixture's.
      auto conn = store::open_store_connection(scratch / "drive.sqlite");
      if (!conn) return void(failures[w] = conn.error().text());
      transport::ClientSettings settings;
      settings.extra_ca_file = service->ca_file().string();
      auto client = transport::new_storage_client(service->https_url(), session_text, settings);
      if (!client) return void(failures[w] = client.error().text());
      const executor::ExecutorContext worker_context{scratch / "staging", *client, {}};
      auto done = executor::upload_small_batch(*conn, worker_context, workers[w].job, workers[w].root);
      if (!done) return void(failures[w] = done.error().text());
      if (done->files != 3) failures[w] = "sent " + std::to_string(done->files) + " files";
    });
  }
  for (auto& t : threads) t.join();
  // The clock is a local of this test while the service belongs to the fixture and outlives it, so
  // the service is given the system clock before the test ends.
  service->set_clock(platform::system_clock());

  for (std::size_t w = 0; w < workers.size(); ++w) {
    SCOPED_TRACE(w);
    EXPECT_EQ(failures[w], "");
    for (const auto& [name, bytes] : workers[w].files) {
      const auto file = service->file_at(account, "plain", "Team " + std::to_string(w) + "/" + name);
      ASSERT_TRUE(file) << name;
      EXPECT_EQ(file->versions.size(), 1u) << name;
      EXPECT_EQ(service->stored_bytes(file->id), bytes) << name;
      EXPECT_EQ(file->content_hash, file->blob_sha256) << name;  // checked against the bytes on arrival
    }
  }
  EXPECT_GE(clock.total_slept(), std::chrono::seconds(10));
  // Four batches would do without a storm, one per worker; a higher count shows that some were
  // refused and sent again.
  EXPECT_GT(service->requests_to("POST", "/api/v1/storage/sync/batch").size(), workers.size());
}

}  // namespace
}  // namespace tervox
