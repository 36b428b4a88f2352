// The write-ahead log of store connections is rewound while other
// connections keep reading from it.
#include <sqlite3.h>

#include <optional>

#include "store_fixture.h"

namespace tervox::store::testing {
namespace {

constexpr int kLogFillPages = 500;
constexpr int kLogFillCommits = 24;  // 12,000 pages in all, past the rewind mark
constexpr int kRewindMark = 8000;    // the log pages at which a commit waits to rewind

// Frames in the log of `conn`'s database.
int log_frames(StoreConnection& conn) {
  int frames = -1;
  int copied = -1;
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(conn.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied), SQLITE_OK);
  return frames;
}

// A reader that holds a read transaction on a snapshot of the log between
// every two commits of a writer, as a connection reading all the time does:
// the writer never finds the log free to rewind on its own. Its busy handler
// ends the reader's transaction, standing for a reader that finishes.
struct ReaderBetweenCommits {
  StoreConnection reader;
  std::optional<Transaction> reading;
  int waits = 0;

  void read() {
    auto tx = reader.begin();
    ASSERT_TRUE(tx) << tx.error().text();
    reading.emplace(std::move(*tx));
    ASSERT_TRUE(reader.query_scalar<std::int64_t>("SELECT COUNT(*) FROM log_fill"));
  }
  void finish() {
    if (reading) {
      ASSERT_TRUE(reading->commit());
    }
    reading.reset();
  }
  static int on_busy(void* self, int) {
    auto* r = static_cast<ReaderBetweenCommits*>(self);
    ++r->waits;
    r->finish();
    return 1;
  }
};

TEST_F(StoreTest, LogIsRewoundThoughAReaderAlwaysHoldsASnapshot) {
  exec("CREATE TABLE log_fill(b BLOB)");
  StoreConnection writer = open_worker();
  ReaderBetweenCommits r{open_worker(), std::nullopt, 0};
  sqlite3_busy_handler(writer.raw(), &ReaderBetweenCommits::on_busy, &r);
  for (int i = 0; i < kLogFillCommits; ++i) {
    r.finish();
    r.read();
    ASSERT_TRUE(
        writer.execute("INSERT INTO log_fill SELECT randomblob(3000) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                       "SELECT i + 1 FROM n WHERE i < ?1) SELECT i FROM n)",
                       std::int64_t{kLogFillPages}));
  }
  r.finish();
  EXPECT_GT(r.waits, 0);
  EXPECT_LT(log_frames(writer), kRewindMark + 2 * kLogFillPages);
}

}  // namespace
}  // namespace tervox::store::testing
