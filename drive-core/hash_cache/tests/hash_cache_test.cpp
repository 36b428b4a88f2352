/*
 * Runs the fingerprint cache and the folder sizes against a real SQLite store and real files in a
 * temporary directory. Most cache tests plant a row whose hash no file could have, such as
 * "stale": getting it back proves that the row answered, getting the true digest proves that the
 * file was read. Changes to size, times and permissions are made through the file system, so the
 * stamps come from actual metadata. The later tests follow the rows further, through loading a
 * scope, rebuilding folder sizes and resetting a job so that the next scan queues its files again.
 */
#include "tervox/hash_cache/hash_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "tervox/foundation/ids.h"
#include "tervox/hash_cache/folder_sizes.h"
#include "tervox/store/jobs.h"
#include "tervox/store/scans.h"

namespace tervox::hash_cache {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory and store. The store file lies in the same directory as the
// test's files, under a name the tests must not write to.
class HashCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a random id keep test runs at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("tervox-hash-cache-" + std::to_string(::getpid()) + "-" + new_random_id());
    fs::create_directories(dir_);
    auto conn = store::open_store(dir_ / "drive.sqlite");
    ASSERT_TRUE(conn) << conn.error().text();
    conn_.emplace(std::move(*conn));
  }
  void TearDown() override {
    // The connection is closed before the database file under it is removed.
    conn_.reset();
    fs::remove_all(dir_);
  }

  fs::path write(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static void set_mtime(const fs::path& p, std::int64_t seconds, long nanoseconds) {
    // The access time is left alone. Setting the modification time also moves the status-change
    // time to now, which no call here can set.
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  // The condition goes into the SQL text as it is; the default "1" holds for every row.
  std::int64_t rows(const std::string& where = "1") {
    return *conn_->query_scalar<std::int64_t>("SELECT COUNT(*) FROM local_hash_cache WHERE " + where);
  }
  // Uses the fixed scope "job" and a check that never stops, so a failure comes from the file or
  // the store.
  std::expected<std::string, IoError> fingerprint(const fs::path& p) {
    return cached_fingerprint(*conn_, "job", p, StopCheck([] { return false; }));
  }

  fs::path dir_;
  std::optional<store::StoreConnection> conn_;
};

TEST_F(HashCacheTest, StampNamesSizeTimeCreationAndPermissions) {
  auto p = write("f", "hello");
  set_mtime(p, 1700000000, 123456789);
  ::chmod(p.c_str(), 0640);
  auto stamp = file_stamp(p);
  ASSERT_TRUE(stamp) << stamp.error().text();
  // "hello" has 5 bytes, and 1700000000 s with 123456789 ns join into one count of nanoseconds.
  EXPECT_TRUE(stamp->starts_with("5:1700000000123456789:")) << *stamp;
  struct stat st {};
  // The status-change time was set by the system during chmod, so the expected value has to be
  // read back from the file.
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  const std::string changed =
      std::to_string(static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec);
  // Permissions appear in decimal: octal 640 is 6*64 + 4*8 = 416.
  EXPECT_TRUE(stamp->ends_with(":416:" + changed)) << *stamp;  // 0640, then the status-change time

  set_mtime(p, -10, 0);
  auto before_epoch = file_stamp(p);
  ASSERT_FALSE(before_epoch);
  EXPECT_EQ(before_epoch.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(before_epoch.error().text(), kBeforeEpochText);
  EXPECT_EQ(file_stamp(dir_ / "missing").error().kind(), IoErrorKind::NotFound);

  // Read through links: a link's stamp is its target's.
  fs::create_symlink(p, dir_ / "link");
  // Back to a time after 1970 first, as the file has had no stamp since it was set to -10 and both
  // sides below would be errors.
  set_mtime(p, 1700000000, 0);
  EXPECT_EQ(*file_stamp(dir_ / "link"), *file_stamp(p));
}

TEST_F(HashCacheTest, UnchangedFileIsAnsweredFromTheCache) {
  auto p = write("f", "content");
  auto first = fingerprint(p);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, *tervox_file::sha256_file(p));
  EXPECT_EQ(rows(), 1);
  // A stored row under the current stamp is answered without reading the file.
  ASSERT_TRUE(upsert_hash_cache(*conn_, "job", path_text(p), *file_stamp(p), "from-cache"));
  EXPECT_EQ(*fingerprint(p), "from-cache");
  // Another scope does not share it.
  EXPECT_EQ(*cached_fingerprint(*conn_, "other", p, StopCheck([] { return false; })), *first);
}

TEST_F(HashCacheTest, AnyStampChangeHashesAgain) {
  // Each change gets a file of its own and must alter at least one part of the stamp.
  struct Case {
    const char* what;
    void (*change)(const fs::path&);
  } cases[] = {
      {"touched", [](const fs::path& p) { set_mtime(p, 1800000000, 0); }},
      {"read-only", [](const fs::path& p) { ::chmod(p.c_str(), 0444); }},
      {"rewritten", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "longer content"; }},
      // Same size, modification time set back: only the status-change time
      // tells. It moves in the file system's clock ticks, so the rewrite is
      // repeated until the tick has passed.
      {"rewritten with its time restored",
       [](const fs::path& p) {
         // This is the status-change time in the stamp of the planted row; the loop has to get
         // past it.
         struct stat before {};
         ASSERT_EQ(::stat(p.c_str(), &before), 0);
         for (int i = 0; i < 1000; ++i) {
           // Seven bytes, as in "content", so the size part of the stamp stays equal.
           std::ofstream(p, std::ios::binary) << "CONTENT";
           set_mtime(p, 1700000000, 0);
           struct stat after {};
           ASSERT_EQ(::stat(p.c_str(), &after), 0);
           if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) return;
           ::usleep(1000);
         }
         // A thousand tries with a pause of 1 ms give the clock at least a second to move.
         FAIL() << "the status-change time never moved";
       }},
  };
  for (const auto& c : cases) {
    auto p = write(std::string("f-") + c.what, "content");
    set_mtime(p, 1700000000, 0);
    ASSERT_TRUE(fingerprint(p));
    // Overwrites the true hash under the same stamp, so that a change the stamp misses would show
    // up as "stale" below.
    ASSERT_TRUE(upsert_hash_cache(*conn_, "job", path_text(p), *file_stamp(p), "stale"));
    c.change(p);
    auto again = fingerprint(p);
    ASSERT_TRUE(again) << c.what;
    EXPECT_EQ(*again, *tervox_file::sha256_file(p)) << c.what;
    // The row must carry the new stamp as well as the new hash, or the next request would hash the
    // file again.
    EXPECT_EQ(*conn_->query_scalar<std::string>("SELECT stamp FROM local_hash_cache WHERE path=?1", path_text(p)),
              *file_stamp(p))
        << c.what;
  }
}

TEST_F(HashCacheTest, NothingIsStoredWhenHashingFailsOrTheFileChanges) {
  auto p = write("f", std::string(300000, 'x'));
  auto changed = cached_fingerprint(*conn_, "job", p,
                                    tervox_file::HashBlockCheck([&](std::uint64_t) -> std::expected<void, IoError> {
                                      // Touches the file while it is being hashed: the stamp taken
                                      // before has the time of writing, the one taken after has
                                      // 1900000000 s, and the two differ.
                                      set_mtime(p, 1900000000, 0);
                                      return {};
                                    }));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(changed.error().text(), kChangedDuringFingerprintText);

  // The row count below covers this case too: a stopped hash leaves nothing behind.
  auto stopped = cached_fingerprint(*conn_, "job", p, StopCheck([] { return true; }));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), IoErrorKind::Interrupted);
  EXPECT_EQ(stopped.error().text(), "stop");

  auto refused = cached_fingerprint(*conn_, "job", p,
                                    tervox_file::HashBlockCheck([](std::uint64_t) -> std::expected<void, IoError> {
                                      return std::unexpected(IoError(IoErrorKind::Interrupted, "Проверка остановлена"));
                                    }));
  // An error made by the caller's own check comes through with its text unchanged.
  EXPECT_EQ(refused.error().text(), "Проверка остановлена");
  EXPECT_EQ(rows(), 0);

  // Without the table the look-up itself fails, before any hashing. The store's error must stay
  // reachable inside the I/O error.
  ASSERT_TRUE(conn_->execute_batch("DROP TABLE local_hash_cache"));
  auto broken = fingerprint(p);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), IoErrorKind::Other);
  ASSERT_NE(broken.error().inner_as<store::StoreError>(), nullptr);
  EXPECT_EQ(broken.error().inner_as<store::StoreError>()->kind(), store::StoreErrorKind::SqliteFailure);
  // The connection is still usable after the failure, and the table can be made again on it.
  ASSERT_TRUE(ensure_cache_tables(*conn_));
  EXPECT_TRUE(fingerprint(p));
}

TEST_F(HashCacheTest, MovedFileGetsANewRowBesideTheOld) {
  auto p = write("old", "x");
  ASSERT_TRUE(fingerprint(p));
  fs::rename(p, dir_ / "new");
  ASSERT_TRUE(fingerprint(dir_ / "new"));
  // The path is part of the key, so the renamed file misses and is hashed anew. Nothing on this
  // way removes the row of the old path.
  EXPECT_EQ(rows(), 2);
}

TEST(PathTextTest, InvalidSequencesBecomeReplacementCharacters) {
  EXPECT_EQ(path_text("/a/Фото"), "/a/Фото");
  // The byte ff never occurs in UTF-8, and d0 starts a two-byte sequence that the end cuts off;
  // each becomes one U+FFFD. The literal is split because "b" would otherwise be read as part of
  // the hex escape.
  EXPECT_EQ(path_text(std::string("/a/\xff"
                                  "b\xd0")),
            "/a/\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST_F(HashCacheTest, LoadedRowsAnswerOnlyForTheStampTheyWereStoredWith) {
  const auto same = write("same", "one");
  const auto changed = write("changed", "two");
  const auto fresh = write("fresh", "three");
  // Rows under the files' stamps now, with hashes no file has: an answer of
  // such a hash comes from the loaded row, not from reading the file.
  ASSERT_TRUE(upsert_hash_cache(*conn_, "job", path_text(same), file_stamp(same).value(), "from-the-row"));
  ASSERT_TRUE(upsert_hash_cache(*conn_, "job", path_text(changed), file_stamp(changed).value(), "stale"));
  // Loaded before the file is changed, so the copy in memory holds the old stamp of "changed" and
  // no row for "fresh".
  const auto loaded = ScopeFingerprints::load(*conn_, "job");
  ASSERT_TRUE(loaded);
  // The size goes from 3 to 4 bytes, so the stamp differs even if the clock has not moved on.
  std::ofstream(changed, std::ios::binary | std::ios::app) << "!";
  const StopCheck never([] { return false; });

  EXPECT_EQ(loaded->hash_for(same.native(), file_stamp(same).value()), "from-the-row");
  // hash_for looks only at the loaded rows and gives none; fingerprint below turns to the store
  // and the file instead.
  EXPECT_EQ(loaded->hash_for(changed.native(), file_stamp(changed).value()), std::nullopt);
  EXPECT_EQ(loaded->hash_for(fresh.native(), file_stamp(fresh).value()), std::nullopt);
  EXPECT_EQ(loaded->fingerprint(*conn_, same, never).value(), "from-the-row");
  EXPECT_EQ(loaded->fingerprint(*conn_, changed, never).value(), tervox_file::sha256_file(changed).value());
  EXPECT_EQ(loaded->fingerprint(*conn_, fresh, never).value(), tervox_file::sha256_file(fresh).value());
  // The files hashed again are stored as the single fingerprint does.
  EXPECT_EQ(fingerprint(changed).value(), tervox_file::sha256_file(changed).value());
  EXPECT_EQ(rows("hash='stale'"), 0);
  // One row each for the three files: the one of "changed" was replaced, and the one of "fresh"
  // was added.
  EXPECT_EQ(rows(), 3);
}

TEST_F(HashCacheTest, FolderSizesCountEveryAncestorFolder) {
  using Rows = std::map<std::string, std::pair<std::int64_t, std::int64_t>>;
  auto read = [&] {
    Rows out;
    auto r = conn_->query_each(
        "SELECT path, bytes, file_count FROM folder_size_cache WHERE job_id='j'",
        [&](const store::Statement& row) -> std::expected<void, store::StoreError> {
          out[*row.column<std::string>(0)] = {*row.column<std::int64_t>(1), *row.column<std::int64_t>(2)};
          return {};
        });
    EXPECT_TRUE(r);
    return out;
  };
  // In the first case "a/b/c.txt" adds its 10 bytes to "a/b", "a" and the job folder, and
  // "a/d.txt" adds 5 to the last two: "a" has 15 bytes in 2 files, the job folder 16 in 3.
  struct Case {
    std::vector<scanner::ScanEntry> entries;
    Rows rows;
  } cases[] = {
      {{{"a/b/c.txt", 10, 1}, {"a/d.txt", 5, 1}, {"e.txt", 1, 1}}, {{"", {16, 3}}, {"a", {15, 2}}, {"a/b", {10, 1}}}},
      {{{"A/x", 1, 1}, {"a/y", 2, 1}}, {{"", {3, 2}}, {"A", {1, 1}}, {"a", {2, 1}}}},
      {{}, {}},
  };
  // All cases share one job, so each rebuild must also clear the rows of the case before; the
  // empty scan at the end leaves none.
  for (const auto& c : cases) {
    scanner::ScanResult scan;
    scan.entries = c.entries;
    ASSERT_TRUE(rebuild_folder_sizes(*conn_, "j", scan));
    EXPECT_EQ(read(), c.rows);
  }
  // A failed rebuild keeps the rows it would have replaced.
  scanner::ScanResult first;
  first.entries = {{"x", 4, 1}};
  ASSERT_TRUE(rebuild_folder_sizes(*conn_, "j", first));
  scanner::ScanResult too_big;
  // The largest unsigned 64-bit value does not fit SQLite's signed integers, so writing the new
  // rows fails.
  too_big.entries = {{"y", std::numeric_limits<std::uint64_t>::max(), 1}};
  EXPECT_EQ(rebuild_folder_sizes(*conn_, "j", too_big).error().kind(), store::StoreErrorKind::ToSqlConversionFailure);
  EXPECT_EQ(read(), (Rows{{"", {4, 1}}}));
}

TEST_F(HashCacheTest, ResetVerificationMakesTheNextScanVerifyEverything) {
  // A job the store does not know is no error and still gets a generation.
  EXPECT_TRUE(reset_verification(*conn_, "nobody"));
  EXPECT_EQ(*conn_->query_scalar<std::int64_t>("SELECT COUNT(*) FROM verification_generations WHERE job_id='nobody'"),
            1);

  ASSERT_TRUE(store::upsert_device(*conn_, {"local-device", "p", "linux", "n", "t"}));
  ASSERT_TRUE(store::upsert_job(
      *conn_, {"j", "local-device", "/j", "R", "t", store::EncryptionMode::Plain, store::SyncMode::Mirror}));
  // Builds a job that has everything a reset undoes: a recorded modification time, a complete
  // first baseline and a cached hash. The scope of the cached hash is the job id.
  scanner::ScanResult scan;
  scan.entries = {{"a", 1, 5}};
  ASSERT_TRUE(store::commit_scan_results(*conn_, "j", scan));
  ASSERT_TRUE(store::mark_first_baseline_complete(*conn_, "j"));
  ASSERT_TRUE(upsert_hash_cache(*conn_, "j", "/j/a", "s", "h"));

  ASSERT_TRUE(reset_verification(*conn_, "j"));
  auto generation = *conn_->query_scalar<std::string>("SELECT value FROM verification_generations WHERE job_id='j'");
  EXPECT_TRUE(is_random_id(generation));
  EXPECT_EQ(rows("scope='j'"), 0);
  // The file's node itself stays; only its modification time is forgotten.
  EXPECT_EQ(*conn_->query_scalar<std::int64_t>("SELECT COUNT(*) FROM file_nodes WHERE mtime_ns IS NULL"), 1);
  EXPECT_TRUE(*store::is_first_baseline_pending(*conn_, "j"));

  // The same scan as before: without the reset its only file would count as unchanged, now it is
  // queued for upload.
  auto stats = store::commit_scan_results(*conn_, "j", scan);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->queued_uploads, 1u);
  // In SQLite || joins before LIKE compares, so the pattern requires a key that ends in this
  // reset's generation.
  EXPECT_EQ(*conn_->query_scalar<std::int64_t>(
                "SELECT COUNT(*) FROM operations WHERE idempotency_key LIKE '%:verify:' || ?1", generation),
            1);
}

}  // namespace
}  // namespace tervox::hash_cache
