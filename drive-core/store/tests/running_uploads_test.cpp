#include "tervox/store/running_uploads.h"

#include <algorithm>

#include "store_fixture.h"

namespace tervox::store::testing {
namespace {

class RunningUploadsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_job("j");
    add_job("other", "/other");
  }
  // An upload of `job` in `state` with a node of `size` bytes (none when
  // `size` is negative).
  void upload(const std::string& id, const std::string& state, std::int64_t progress, std::int64_t size,
              const std::string& created_at, const std::string& updated_at, const std::string& job = "j") {
    if (size >= 0) {
      exec("INSERT INTO file_nodes(id, job_id, relative_path, byte_size) VALUES('n-" + id + "', '" + job + "', 'dir/" +
           id + "', " + std::to_string(size) + ")");
    }
    exec(
        "INSERT INTO operations(id, job_id, file_node_id, kind, state, idempotency_key, progress_bytes, total_bytes, "
        "created_at, updated_at) VALUES('" +
        id + "', '" + job + "', " + (size >= 0 ? "'n-" + id + "'" : "NULL") + ", 'upload', '" + state + "', 'k-" + id +
        "', " + std::to_string(progress) + ", " + std::to_string(size + 1) + ", '" + created_at + "', '" + updated_at +
        "')");
  }

  // The two answers as the engine gives them, each read on its own: the
  // reads the queue's status made before the one read replaced them.
  std::expected<std::int64_t, StoreError> engine_sum() {
    return conn_->query_scalar<std::int64_t>(
        "SELECT COALESCE(SUM(MIN(o.progress_bytes, n.byte_size)), 0) FROM operations o "
        "JOIN file_nodes n ON n.id=o.file_node_id WHERE o.job_id='j' AND o.kind='upload' AND o.state='running'");
  }
  std::optional<RunningUpload> engine_latest() {
    std::optional<RunningUpload> latest;
    auto read = conn_->query_each(
        "SELECT COALESCE(n.relative_path, ''), o.progress_bytes, o.total_bytes FROM operations o "
        "LEFT JOIN file_nodes n ON n.id=o.file_node_id WHERE o.job_id='j' AND o.kind='upload' "
        "AND o.state='running' ORDER BY o.updated_at DESC LIMIT 1",
        [&](const Statement& row) -> std::expected<void, StoreError> {
          latest = RunningUpload{row.column<std::string>(0).value(), row.column<std::int64_t>(1).value(),
                                 row.column<std::int64_t>(2).value()};
          return {};
        });
    EXPECT_TRUE(read);
    return latest;
  }
};

// The one read answers what the sum and the latest upload answer, each read
// by the engine on its own (with its ORDER BY ... LIMIT 1), over running
// uploads with and without a node, progress above the file's size, equal
// update times, and rows of other states and of another job.
TEST_F(RunningUploadsTest, OneReadAnswersTheSumAndTheLatestUpload) {
  auto agrees = [&](const RunningUploads& want, const std::string& when) {
    auto read = read_running_uploads(*conn_, "j");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, want) << when;
    EXPECT_EQ(read->sent_bytes, static_cast<std::uint64_t>(std::max<std::int64_t>(engine_sum().value(), 0))) << when;
    EXPECT_EQ(read->latest, engine_latest()) << when;
  };
  agrees({0, std::nullopt}, "nothing running");

  upload("done", "completed", 50, 50, "c0", "u9");
  upload("waiting", "pending", 0, 70, "c0", "u9");
  upload("elsewhere", "running", 30, 40, "c0", "u9", "other");
  agrees({0, std::nullopt}, "nothing of this job running");

  upload("b", "running", 10, 100, "c2", "u1");
  agrees({10, RunningUpload{"dir/b", 10, 101}}, "one running");
  upload("a", "running", 400, 300, "c3", "u2");  // more sent than the file holds: its size counts
  upload("nodeless", "running", 7, -1, "c0", "u2");
  // Equal update times: the upload created first is the latest.
  agrees({310, RunningUpload{"", 7, 0}}, "nodeless created first");
  exec("UPDATE operations SET created_at='c4' WHERE id='nodeless'");
  agrees({310, RunningUpload{"dir/a", 400, 301}}, "the node's upload created first");
  exec("UPDATE operations SET updated_at='u3' WHERE id='b'");
  agrees({310, RunningUpload{"dir/b", 10, 101}}, "a later update");
  exec("UPDATE operations SET progress_bytes=-500 WHERE id='b'");
  agrees({0, RunningUpload{"dir/b", -500, 101}}, "a negative sum reads as 0");
}

TEST_F(RunningUploadsTest, ASumBeyondTheRangeFailsAsTheEnginesSum) {
  upload("a", "running", INT64_MAX, INT64_MAX - 1, "c1", "u1");
  upload("b", "running", 2, 2, "c2", "u1");
  auto read = read_running_uploads(*conn_, "j");
  ASSERT_FALSE(read);
  auto engine = engine_sum();
  ASSERT_FALSE(engine);
  EXPECT_EQ(read.error().kind(), engine.error().kind());
  EXPECT_EQ(read.error().text(), engine.error().text());
}

}  // namespace
}  // namespace tervox::store::testing
