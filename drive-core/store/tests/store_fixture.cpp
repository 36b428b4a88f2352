/*
 * Gives each test a migrated store in its own folder, with helpers that write rows through conn_
 * and read single values back. A test adds a job before its uploads, because the upload rows refer
 * to it. Database errors become test failures that carry the store's message.
 */
#include "store_fixture.h"

#include <unistd.h>

#include "tervox/foundation/ids.h"

namespace tervox::store::testing {

ScratchDir::ScratchDir()
    : path(std::filesystem::temp_directory_path() /
           ("tervox-store-" + std::to_string(::getpid()) + "-" + new_random_id())) {
  std::filesystem::create_directories(path);
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

void StoreTest::SetUp() {
  auto conn = open_store(db_path());
  ASSERT_TRUE(conn) << conn.error().text();
  conn_.emplace(std::move(*conn));
}

// Closes the database before the members are destroyed and the folder is deleted.
void StoreTest::TearDown() { conn_.reset(); }

StoreConnection StoreTest::open_worker() const {
  auto conn = open_store_connection(db_path());
  EXPECT_TRUE(conn) << conn.error().text();
  return std::move(*conn);
}

void StoreTest::add_job(const std::string& id, const std::string& local_path) {
  // The device is needed once per test, and before the first job that refers to it.
  if (!device_added_) {
    auto d = upsert_device(*conn_, DeviceRecord{"local-device", "pub-1", "linux", "test", "2026-01-01T00:00:00.000Z"});
    ASSERT_TRUE(d) << d.error().text();
    device_added_ = true;
  }
  SyncJob job{id,
              "local-device",
              local_path.empty() ? "/data/" + id : local_path,
              "Root " + id,
              "2026-01-01T00:00:00.000Z",
              EncryptionMode::Plain,
              SyncMode::Mirror};
  auto r = upsert_job(*conn_, job);
  ASSERT_TRUE(r) << r.error().text();
}

std::int64_t StoreTest::count(const std::string& sql) {
  // On failure the answer is -1, which no row count can equal.
  auto v = conn_->query_scalar<std::int64_t>(sql);
  EXPECT_TRUE(v) << sql << ": " << v.error().text();
  return v ? *v : -1;
}

std::optional<std::string> StoreTest::text(const std::string& sql) {
  // The outer optional is for a missing row and the inner one for NULL; both come back as nullopt.
  auto v = conn_->query_optional<std::optional<std::string>>(sql);
  EXPECT_TRUE(v) << sql << ": " << v.error().text();
  if (!v || !*v) return std::nullopt;
  return **v;
}

void StoreTest::exec(const std::string& sql) {
  auto r = conn_->execute_batch(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().text();
}

std::string StoreTest::add_upload(const std::string& job, const std::string& path, std::int64_t size,
                                  const std::string& state, const std::string& created_at) {
  std::string node = new_random_id();
  std::string op = new_random_id();
  auto n = conn_->execute("INSERT INTO file_nodes(id, job_id, relative_path, byte_size) VALUES(?1, ?2, ?3, ?4)", node,
                          job, path, size);
  EXPECT_TRUE(n) << n.error().text();
  // The time fills both created_at and updated_at, and the key is built from the random id to stay
  // unique.
  auto o = conn_->execute(
      "INSERT INTO operations(id, job_id, file_node_id, kind, state, idempotency_key, total_bytes, created_at, "
      "updated_at) VALUES(?1, ?2, ?3, 'upload', ?4, ?5, ?6, ?7, ?7)",
      op, job, node, state, "key-" + op, size, created_at);
  EXPECT_TRUE(o) << o.error().text();
  return op;
}

scanner::ScanResult scan_of(std::vector<scanner::ScanEntry> entries) {
  scanner::ScanResult r;
  // Summed before the move, which leaves the parameter without its entries.
  for (const auto& e : entries) r.total_bytes += e.byte_size;
  r.entries = std::move(entries);
  return r;
}

}  // namespace tervox::store::testing
