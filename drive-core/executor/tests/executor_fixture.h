#pragma once
// An index store on a real database file with one job whose folder lies in a
// fresh temporary folder, and a storage client signed in to the service
// double over HTTPS on 127.0.0.1. Files are queued for upload the way a scan
// queues them (the store's scan recording).

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tervox/executor/executor_context.h"
#include "tervox/fake_service/fake_service.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"
#include "tervox/transport/clients.h"

namespace tervox::executor::testing {

// The operation row as the store keeps it.
struct OperationRow {
  std::string state;
  std::optional<std::string> error;
  std::int64_t retry_count = 0;
  std::int64_t progress_bytes = 0;
  std::optional<std::string> upload_id;
  std::optional<std::string> staging_path;
};

class ExecutorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  fake_service::FakeService& service() { return *service_; }

  // A new job with a new empty folder `job_dir_`; later calls use it.
  void make_job(store::EncryptionMode encryption);
  // Writes the file under the job's folder and records it as a scan would;
  // answers the upload operation queued for it.
  std::string queue_file(const std::string& relative_path, const std::string& bytes);
  OperationRow operation(const std::string& id);
  // The bytes the service stores for the job's file, in the job's area.
  std::optional<std::string> stored(const std::string& relative_path);

  // The plain bytes of a container sealed under the test's key (empty, with
  // a failure noted, when it does not open).
  std::string opened_container(const std::string& container);

  ExecutorContext context(bool with_key = true) const;
  std::filesystem::path container_of(const std::string& operation_id) const;

  static std::unique_ptr<fake_service::FakeService> service_;
  static std::string account_id_;
  static std::string session_text_;

  std::filesystem::path scratch_;
  std::filesystem::path job_dir_;
  std::filesystem::path staging_dir_;
  std::optional<store::StoreConnection> conn_;
  std::optional<transport::StorageClient> client_;
  std::string job_id_;
  std::string root_name_;
  std::string root_id_;
  store::EncryptionMode encryption_ = store::EncryptionMode::Plain;
  std::array<unsigned char, tervox_file::kMasterKeySize> key_{};
};

std::string random_bytes(std::size_t n);
void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace tervox::executor::testing
