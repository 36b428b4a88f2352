#include "tervox/executor/chunk_pool.h"

#include <gtest/gtest.h>

#include "executor_fixture.h"
#include "tervox/store/uploads.h"
#include "tervox/transport/storage_transfers.h"

namespace tervox::executor::testing {
namespace {

TEST(ChunkWorkerCount, KeepsChunkDataInFlightWithinEightMebibytes) {
  struct Case {
    std::uint64_t chunk_size;
    std::size_t workers;
  };
  for (const Case c : {Case{1, 4}, Case{1048576, 4}, Case{2097152, 4}, Case{3145728, 2}, Case{4194304, 2},
                       Case{8388608, 1}, Case{8388609, 1}, Case{16777216, 1}, Case{67108864, 1}}) {
    EXPECT_EQ(chunk_worker_count(c.chunk_size), c.workers) << c.chunk_size;
  }
}

using ChunkPoolTest = ExecutorTest;

TEST_F(ChunkPoolTest, StagedFileShorterThanThePlanFailsAsABodyReadError) {
  service().storage().set_chunk_size(262144);
  const std::string bytes = random_bytes(3 * 262144);
  const std::string op = queue_file("short.bin", bytes);
  auto task = store::claim_next_upload(*conn_, job_id_);
  ASSERT_TRUE(task && *task);
  const std::filesystem::path file = job_dir_ / "short.bin";
  auto session = transport::resumable_start(
      *client_, transport::StartUploadRequest{(*task)->remote_path, bytes.size(), bytes.size(), "plain", "current", op,
                                              std::string(64, 'a'), std::string(64, 'a'), 0, std::nullopt});
  ASSERT_TRUE(session) << session.error().text();
  // The file lost its last chunk after the plan was made.
  std::filesystem::resize_file(file, 2 * 262144);

  std::uint64_t total = 0;
  ChunkPlan plan{file, bytes.size(), 262144, session->upload_id, {0, 1, 2}, 4};
  auto sent = chunk_worker_pool(*client_, *conn_, op, plan, total);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ExecutorErrorKind::Transfer);
  EXPECT_TRUE(sent.error().text().starts_with("Ошибка передачи: Ошибка чтения ответа: ")) << sent.error().text();
  EXPECT_LE(total, 2u * 262144);
  EXPECT_EQ(total % 262144, 0u);
}

TEST_F(ChunkPoolTest, NothingMissingStartsNoWorker) {
  std::uint64_t total = 7;
  ChunkPlan plan{job_dir_ / "absent", 0, 262144, "u1", {}, 4};
  service().clear_requests();
  ASSERT_TRUE(chunk_worker_pool(*client_, *conn_, "0123456789abcdef0123456789abcdef", plan, total));
  EXPECT_EQ(total, 7u);
  EXPECT_TRUE(service().requests().empty());
}

}  // namespace
}  // namespace tervox::executor::testing
