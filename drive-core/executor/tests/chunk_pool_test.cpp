#include "tervox/executor/chunk_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "executor_fixture.h"
#include "tervox/retry/retry.h"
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

// A staged file that can no longer be read is a local file's failure, named
// in the text and never retried as if the network had failed.
TEST_F(ChunkPoolTest, StagedFileShorterThanThePlanFailsAsALocalFileErrorNamingIt) {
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
  EXPECT_TRUE(sent.error().text().starts_with("Ошибка передачи: Ошибка чтения файла «" + file.string() + "»: "))
      << sent.error().text();
  ASSERT_NE(sent.error().storage_error(), nullptr);
  EXPECT_NE(sent.error().storage_error()->get<transport::StorageError::LocalFile>(), nullptr);
  EXPECT_FALSE(sent.error().storage_error()->is_transient());
  EXPECT_FALSE(sent.error().is_stop());
  EXPECT_LE(total, 2u * 262144);
  EXPECT_EQ(total % 262144, 0u);
}

// Mended: the chunk threads shared their worker's observer as it was, so the
// streaming threads' "may I go on?" questions ended the shown wait of a
// thread that still waited, and each of its later steps counted a new network
// failure (one refused chunk among fifteen streaming ones counted 32).
TEST_F(ChunkPoolTest, EachThreadsFailureEpisodeIsCountedOnce) {
  constexpr std::uint64_t kChunk = 262144;
  constexpr std::uint64_t kChunks = 16;
  service().storage().set_chunk_size(kChunk);
  const struct {
    const char* name;
    std::vector<std::uint64_t> refused;  // answered 503 once
  } cases[] = {{"one refused chunk", {0}}, {"two refused at once", {0, 1}}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "episode" + std::to_string(n++) + ".bin";
    const std::string bytes = random_bytes(kChunks * kChunk);
    const std::string op = queue_file(name, bytes);
    auto task = store::claim_next_upload(*conn_, job_id_);
    ASSERT_TRUE(task && *task);
    auto session = transport::resumable_start(
        *client_, transport::StartUploadRequest{(*task)->remote_path, bytes.size(), bytes.size(), "plain", "current",
                                                op, std::string(64, 'a'), std::string(64, 'a'), 0, std::nullopt});
    ASSERT_TRUE(session) << session.error().text();
    const std::string chunk_path = "/api/v1/storage/resumable/" + session->upload_id + "/chunk/";
    std::vector<std::uint64_t> missing;
    for (std::uint64_t i = 0; i < kChunks; ++i) {
      missing.push_back(i);
      const bool refused = std::find(c.refused.begin(), c.refused.end(), i) != c.refused.end();
      // The others stream slowly, so that they keep asking while the refused ones wait.
      service().inject("PUT", chunk_path + std::to_string(i),
                       refused ? fake_service::Fault::reply(503)
                               : fake_service::Fault::real().stalled(std::chrono::milliseconds(150)));
    }

    // Counts as the queue's observer does: once from a Waiting to the next Idle.
    struct Count {
      std::mutex mu;
      bool shown = false;
      int waits = 0;
    };
    auto count = std::make_shared<Count>();
    retry::RetryObserverGuard guard(retry::make_retry_observer([count](const retry::RetryStatus& status) {
      std::lock_guard lock(count->mu);
      const bool waiting = std::holds_alternative<retry::RetryWaiting>(status);
      if (waiting && !count->shown) ++count->waits;
      count->shown = waiting;
      return true;
    }));
    std::uint64_t total = 0;
    ChunkPlan plan{job_dir_ / name, bytes.size(), kChunk, session->upload_id, missing, 4};
    auto sent = chunk_worker_pool(*client_, *conn_, op, plan, total);
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(total, bytes.size());
    std::lock_guard lock(count->mu);
    EXPECT_EQ(count->waits, static_cast<int>(c.refused.size()));
    EXPECT_FALSE(count->shown);
  }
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
