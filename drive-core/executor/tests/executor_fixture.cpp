/*
 * Sets up what an upload test runs against: one service double per suite, and for each test a
 * temporary folder, an index database, a signed-in client, a random key and a plain job. Control
 * starts in SetUpTestSuite, whose account and session every SetUp reuses, and a test then queues
 * files through queue_file and reads results back with operation and stored. The helpers work on
 * the current job, so make_job switches them to a new folder and root. The account outlives single
 * tests, which is why roots and folders carry parts of random ids.
 */
#include "executor_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tervox/foundation/ids.h"
#include "tervox/platform/random.h"
#include "tervox/scanner/scan_types.h"
#include "tervox/store/scans.h"
#include "tervox/tervox_file/container.h"

namespace tervox::executor::testing {

namespace fs = std::filesystem;

namespace {

// Client settings that trust the double's certificate authority.
transport::ClientSettings ca_settings(const std::filesystem::path& ca_file) {
  transport::ClientSettings settings;
  settings.extra_ca_file = ca_file.string();
  return settings;
}

}  // namespace

std::unique_ptr<fake_service::FakeService> ExecutorTest::service_;
std::string ExecutorTest::account_id_;
std::string ExecutorTest::session_text_;

void ExecutorTest::SetUpTestSuite() {
  auto started = fake_service::FakeService::start();
  ASSERT_TRUE(started) << started.error().text();
  service_ = std::move(*started);
  account_id_ = service_->add_account("uploader@example.test", "pw");
  session_text_ = service_->sign_in(account_id_).session_text();
}

void ExecutorTest::TearDownTestSuite() { service_.reset(); }

void ExecutorTest::SetUp() {
  // The process id and a random id keep test processes that run side by side out of each other's
  // database and files.
  scratch_ = fs::temp_directory_path() / ("tervox-executor-" + std::to_string(::getpid()) + "-" + new_random_id());
  // Only the path is set here; the folder itself is not created, so a test that puts a file there
  // by hand has to create it first.
  staging_dir_ = scratch_ / "data" / "staging";
  fs::create_directories(scratch_);
  auto conn = store::open_store(scratch_ / "drive.sqlite");
  ASSERT_TRUE(conn) << conn.error().text();
  conn_.emplace(std::move(*conn));
  auto client = transport::new_storage_client(service_->https_url(), session_text_,
                                              ca_settings(service_->ca_file()));
  ASSERT_TRUE(client) << client.error().text();
  client_.emplace(std::move(*client));
  platform::fill_random(std::as_writable_bytes(std::span(key_)));
  // The double lives for the whole suite: each test reads only its own requests.
  service_->clear_faults();
  service_->clear_requests();
  // Tests lower this value on the shared double, so it is set back here; otherwise a test's chunk
  // plan would depend on which test ran before it.
  service_->storage().set_chunk_size(8388608);
  auto device = store::upsert_device(
      *conn_, store::DeviceRecord{"local-device", "pub-1", "linux", "test", "2026-01-01T00:00:00.000Z"});
  ASSERT_TRUE(device) << device.error().text();
  make_job(store::EncryptionMode::Plain);
}

void ExecutorTest::TearDown() {
  service_->clear_faults();
  // The connection is closed before its folder goes, so the database is not deleted under an open
  // handle.
  conn_.reset();
  std::error_code ignored;
  fs::remove_all(scratch_, ignored);
}

void ExecutorTest::make_job(store::EncryptionMode encryption) {
  encryption_ = encryption;
  job_id_ = new_random_id();
  // The service keeps files by account, area and root name. A root name taken from the job id
  // keeps equal relative paths of two jobs, such as two files a.txt, apart.
  root_name_ = "Root " + job_id_.substr(0, 8);
  job_dir_ = scratch_ / ("job-" + job_id_.substr(0, 8));
  fs::create_directories(job_dir_);
  root_id_ = service_->add_root(account_id_, root_name_, "mirror");
  auto job = store::upsert_job(*conn_, store::SyncJob{job_id_, "local-device", job_dir_.string(), root_name_,
                                                      "2026-01-01T00:00:00.000Z", encryption, store::SyncMode::Mirror});
  ASSERT_TRUE(job) << job.error().text();
}

std::string ExecutorTest::queue_file(const std::string& relative_path, const std::string& bytes) {
  const fs::path path = job_dir_ / relative_path;
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
  struct stat st {};
  // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
  // returns a string.
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  scanner::ScanResult batch;
  batch.root = job_dir_;
  // The last-write time is recorded in nanoseconds: 2 s and 5 ns become 2000000005. The seconds
  // are widened to 64 bits before the multiplication.
  batch.entries.push_back(scanner::ScanEntry{
      relative_path, bytes.size(),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec)});
  batch.total_bytes = bytes.size();
  auto recorded = store::record_observed_files(*conn_, job_id_, batch);
  EXPECT_TRUE(recorded) << recorded.error().text();
  auto id = conn_->query_scalar<std::string>(
      "SELECT o.id FROM operations o JOIN file_nodes n ON n.id = o.file_node_id "
      "WHERE n.job_id = ?1 AND n.relative_path = ?2 AND o.kind = 'upload' AND o.state = 'pending'",
      job_id_, relative_path);
  EXPECT_TRUE(id) << (id ? "" : id.error().text());
  return id ? *id : std::string();
}

// When no row has this id the callback does not run and the defaults come back, so a check of the
// state then compares with an empty string.
OperationRow ExecutorTest::operation(const std::string& id) {
  OperationRow row;
  auto done = conn_->query_each(
      "SELECT state, error, retry_count, progress_bytes, upload_id, staging_path FROM operations WHERE id = ?1",
      [&](const store::Statement& s) -> std::expected<void, store::StoreError> {
        row.state = s.column<std::string>(0).value();
        row.error = s.column<std::optional<std::string>>(1).value();
        row.retry_count = s.column<std::int64_t>(2).value();
        row.progress_bytes = s.column<std::int64_t>(3).value();
        row.upload_id = s.column<std::optional<std::string>>(4).value();
        row.staging_path = s.column<std::optional<std::string>>(5).value();
        return {};
      },
      id);
  EXPECT_TRUE(done) << done.error().text();
  return row;
}

std::optional<std::string> ExecutorTest::stored(const std::string& relative_path) {
  const std::string area = encryption_ == store::EncryptionMode::Encrypted ? "encrypted" : "plain";
  return service_->storage().content(account_id_, area, root_name_ + "/" + relative_path);
}

std::string ExecutorTest::opened_container(const std::string& container) {
  write_file(scratch_ / "received.tervox", container);
  auto opened = tervox_file::decrypt_file(scratch_ / "received.tervox", scratch_ / "opened.bin",
                                          tervox_file::MasterKeyView(key_));
  if (!opened) {
    ADD_FAILURE() << opened.error().text();
    return {};
  }
  std::string bytes = read_file(scratch_ / "opened.bin");
  // The plain file is removed once read, so a later call cannot take an earlier result for its
  // own.
  fs::remove(scratch_ / "opened.bin");
  return bytes;
}

ExecutorContext ExecutorTest::context(bool with_key) const {
  return ExecutorContext{
      staging_dir_, *client_,
      with_key ? std::optional<tervox_file::MasterKeyView>(tervox_file::MasterKeyView(key_)) : std::nullopt};
}

fs::path ExecutorTest::container_of(const std::string& operation_id) const {
  return staging_dir_ / (operation_id + ".tervox");
}

std::string random_bytes(std::size_t n) {
  std::string bytes(n, '\0');
  platform::fill_random(std::as_writable_bytes(std::span(bytes)));
  return bytes;
}

// The stream closes on return, so the bytes have left its buffer before a caller stats, hashes or
// uploads the file.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

}  // namespace tervox::executor::testing
