/*
 * Sends queued files from the index to the service double and checks both ends: the bytes the
 * service stores and the operation row the index keeps. The fixture queues a file, a test may
 * spoil it or inject a reply, and then an upload function runs, in a few tests on a task claimed
 * by hand. The row shows the outcome: completed, pending after a stop, retryable after a refused
 * transfer, failed when the local file is at fault. Faults, observers and chunk sizes must be set
 * before the call they concern, and the request log is cleared so that only that call's requests
 * count.
 */
#include "tervox/executor/upload_executor.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "executor_fixture.h"
#include "tervox/hash_cache/hash_cache.h"
#include "tervox/retry/retry.h"
#include "tervox/store/uploads.h"
#include "tervox/tervox_file/container.h"
#include "tervox/tervox_file/file_hash.h"

namespace tervox::executor::testing {
namespace {

// The bound of the waits below: each waits for the event itself, and only a
// hang reaches the bound, however slow and loaded the machine.
constexpr auto kHangDetector = std::chrono::minutes(3);

namespace fs = std::filesystem;

constexpr const char* kFastRoute = "/api/v1/storage/resumable/fast";
constexpr const char* kStartRoute = "/api/v1/storage/resumable/start";
constexpr const char* kBatchRoute = "/api/v1/storage/sync/batch";
// Compared word for word with the returned error and with the text stored in the operation row, so
// a change of the wording in the executor has to be made here too.
constexpr const char* kUnconfirmedText =
    "Сервер не подтвердил file_id, revision и SHA-256. Загрузка не отмечена готовой";
// Small enough that a file of several chunks stays cheap to create: 786449 bytes already make four
// chunks, the last one of 17 bytes.
constexpr std::uint64_t kSmallChunk = 262144;

// Hashes through a file, with the same function that hashes files on disk. The one input file in
// the scratch folder is overwritten by each call, and it lies outside the job's folder, so it
// never mixes with queued files.
std::string sha256_of(const std::string& bytes, const fs::path& scratch) {
  const fs::path p = scratch / "hash-input";
  write_file(p, bytes);
  return tervox_file::sha256_file(p).value();
}

// The chunk indexes of one session that reached the service, in log order.
std::vector<std::uint64_t> chunk_requests(fake_service::FakeService& service, const std::string& upload_id) {
  std::vector<std::uint64_t> indexes;
  const std::string prefix = "/api/v1/storage/resumable/" + upload_id + "/chunk/";
  for (const auto& r : service.requests()) {
    // What follows the prefix is the decimal chunk index. A chunk sent twice appears twice in the
    // result, which lets a test compare the length of the list with the number of chunks that were
    // due.
    if (r.method == "PUT" && r.path.starts_with(prefix)) indexes.push_back(std::stoull(r.path.substr(prefix.size())));
  }
  return indexes;
}

// The bytes of the chunks `indexes` of a file of `size` bytes.
std::int64_t received_bytes(const std::set<std::uint64_t>& indexes, std::uint64_t size) {
  std::uint64_t sum = 0;
  // The last chunk may be short. With 1311720 bytes, chunk 0 adds 262144 and chunk 5 adds 1311720
  // - 1310720 = 1000. An index must lie within the file, because the subtraction is unsigned and
  // would wrap.
  for (const auto i : indexes) sum += std::min(kSmallChunk, size - i * kSmallChunk);
  return static_cast<std::int64_t>(sum);
}

using UploadExecutorTest = ExecutorTest;

// A file size and whether that size is expected to go in one fast request instead of a resumable
// session.
struct SizeCase {
  std::uint64_t size;
  bool fast;
};

// Pins the border between the two routes. 1 and 262144 bytes go to the fast route, while 262145
// bytes, one more than the border, and 786449 bytes open a session. Each size must use exactly one
// route once and none of the other, so a fallback from one to the other would show as well.
TEST_F(UploadExecutorTest, SendsOneUploadTheWayItsSizeCalls) {
  service().storage().set_chunk_size(kSmallChunk);
  for (const SizeCase c :
       {SizeCase{1, true}, SizeCase{262144, true}, SizeCase{262145, false}, SizeCase{3 * kSmallChunk + 17, false}}) {
    SCOPED_TRACE(c.size);
    service().clear_requests();
    const std::string name = "docs/file-" + std::to_string(c.size) + ".bin";
    const std::string bytes = random_bytes(c.size);
    const std::string op = queue_file(name, bytes);

    auto done = run_upload(*conn_, context(), job_id_);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_TRUE(*done);

    EXPECT_EQ(stored(name), bytes);
    EXPECT_EQ(service().requests_to("POST", kFastRoute).size(), c.fast ? 1u : 0u);
    EXPECT_EQ(service().requests_to("POST", kStartRoute).size(), c.fast ? 0u : 1u);
    const OperationRow row = operation(op);
    EXPECT_EQ(row.state, "completed");
    EXPECT_EQ(row.progress_bytes, static_cast<std::int64_t>(c.size));
    // The hash of the sent bytes also has to reach the file's node, not only the operation row, so
    // it is read through the join of both tables.
    auto node = conn_->query_scalar<std::string>(
        "SELECT n.content_hash FROM file_nodes n JOIN operations o ON o.file_node_id = n.id WHERE o.id = ?1", op);
    ASSERT_TRUE(node);
    EXPECT_EQ(*node, sha256_of(bytes, scratch_));
  }
  // With the queue used up, the call still succeeds and answers false: nothing to do is no error.
  // A caller can therefore loop until it sees false.
  auto nothing = run_upload(*conn_, context(), job_id_);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

TEST_F(UploadExecutorTest, BatchSendsSmallFilesInOneRequestAndCompletesEach) {
  std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "alpha"}, {"notes/b.txt", random_bytes(70000)}, {"notes/c.txt", random_bytes(40000)}};
  std::vector<std::string> ops;
  for (const auto& [name, bytes] : files) ops.push_back(queue_file(name, bytes));

  auto outcome = upload_small_batch(*conn_, context(), job_id_, root_id_);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->files, 3u);
  // Bytes are counted as the sum of the files' own sizes, here 110005, and not as the size of the
  // request body.
  EXPECT_EQ(outcome->bytes, 5u + 70000 + 40000);
  EXPECT_EQ(outcome->failed, 0u);
  EXPECT_EQ(service().requests_to("POST", kBatchRoute).size(), 1u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(stored(files[i].first), files[i].second) << files[i].first;
    EXPECT_EQ(operation(ops[i]).state, "completed");
  }
  // An empty queue gives a default outcome, with no files, no bytes, no failure and no text,
  // rather than an error.
  auto empty = upload_small_batch(*conn_, context(), job_id_, root_id_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, BatchOutcome{});
}

// One file of a batch that cannot be sent is charged alone: the others go
// in the same batch and are completed, with no failure counted against them.
TEST_F(UploadExecutorTest, BatchFileThatCannotBeSentIsChargedAloneAndTheRestGo) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing. They receive the
    // path of the queued file and change it after the scan record was made, which is the moment
    // the batch has to cope with.
    void (*spoil)(const fs::path&);
    const char* failure;  // part of the text the batch reports
  } cases[] = {
      {"changed after its scan", [](const fs::path& p) { write_file(p, "a longer content than the scan saw"); },
       "bad.txt"},
      {"deleted", [](const fs::path& p) { fs::remove(p); },
       "Ошибка файловой системы: No such file or directory (os error 2)"},
      {"now a FIFO",
       [](const fs::path& p) {
         // mkfifo fails on a path that exists, so the regular file goes first. The FIFO checks
         // that staging looks at the file type, as opening a FIFO for reading can block until a
         // writer appears.
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       "bad.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_job(store::EncryptionMode::Plain);
    std::vector<std::string> good;
    // The bad file is queued between two groups of five, so the test does not rest on it being the
    // first or the last one recorded.
    for (int i = 0; i < 5; ++i) good.push_back(queue_file("good-" + std::to_string(i) + ".txt", random_bytes(100)));
    const std::string bad = queue_file("bad.txt", "scanned");
    for (int i = 5; i < 10; ++i) good.push_back(queue_file("good-" + std::to_string(i) + ".txt", random_bytes(100)));
    c.spoil(job_dir_ / "bad.txt");
    service().clear_requests();

    auto outcome = upload_small_batch(*conn_, context(), job_id_, root_id_);
    ASSERT_TRUE(outcome) << outcome.error().text();
    // Sent and failed files are counted apart: eleven were queued, ten are reported as files and
    // one as failed.
    EXPECT_EQ(outcome->files, 10u);
    EXPECT_EQ(outcome->failed, 1u);
    EXPECT_NE(outcome->first_failure.find(c.failure), std::string::npos) << outcome->first_failure;
    EXPECT_EQ(service().requests_to("POST", kBatchRoute).size(), 1u);
    for (const auto& op : good) {
      const OperationRow row = operation(op);
      EXPECT_EQ(row.state, "completed");
      EXPECT_EQ(row.retry_count, 0);
    }
    // A failure on the local file holds it for the rest of the run.
    const OperationRow charged = operation(bad);
    EXPECT_EQ(charged.state, "failed");
    EXPECT_EQ(charged.retry_count, 1);
    // The batch reports the same text that the row keeps, so what a caller shows and what the
    // index remembers agree.
    EXPECT_EQ(charged.error, outcome->first_failure);
    auto held = upload_small_batch(*conn_, context(), job_id_, root_id_);
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_EQ(*held, BatchOutcome{});
    // At the next run, alone in its batch, it fails again without taking
    // anything else along.
    ASSERT_TRUE(renew_local_failures(*conn_, job_id_));
    auto again = upload_small_batch(*conn_, context(), job_id_, root_id_);
    ASSERT_TRUE(again) << again.error().text();
    // A batch whose only file fails still returns an outcome and not an error. The retry count
    // then goes from 1 to 2, which shows that renewing the failure keeps the earlier count instead
    // of resetting it.
    EXPECT_EQ(again->files, 0u);
    EXPECT_EQ(again->failed, 1u);
    EXPECT_EQ(operation(bad).retry_count, 2);
  }
}

// A stop while the batch waits to be sent again is no failed attempt of any
// of its files: they wait again, uncounted, and the next batch sends them.
TEST_F(UploadExecutorTest, StoppedBatchHandsEveryFileBackUncounted) {
  std::vector<std::string> ops;
  for (int i = 0; i < 3; ++i) ops.push_back(queue_file("s" + std::to_string(i) + ".txt", random_bytes(50)));
  // The 503 makes the batch wait for another attempt, and that wait is where the observer gets its
  // say. The fault is used up by this request, so the later batch reaches the real handler.
  service().inject("POST", kBatchRoute, fake_service::Fault::reply(503, R"({"error":"busy"})"));
  {
    // An observer that answers false asks for a stop. The guard's block has to end before the
    // second batch, or that one would be stopped as well.
    retry::RetryObserverGuard observer(retry::make_retry_observer([](const retry::RetryStatus&) { return false; }));
    auto stopped = upload_small_batch(*conn_, context(), job_id_, root_id_);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().is_stop()) << stopped.error().text();
  }
  for (const auto& op : ops) {
    const OperationRow row = operation(op);
    EXPECT_EQ(row.state, "pending");
    EXPECT_EQ(row.retry_count, 0);
    EXPECT_EQ(row.error, std::nullopt);
  }
  auto sent = upload_small_batch(*conn_, context(), job_id_, root_id_);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(sent->files, 3u);
}

// Text that gzip shrinks many times over, as source files and logs do.
std::string text_bytes(std::size_t n) {
  // The Cyrillic letters take two bytes each, so the text is longer in bytes than in characters.
  // Twelve bytes give exactly the first word, which has six letters.
  const std::string line = "Журнал синхронизации: файл отправлен, revision 42; sync log line 0123456789\n";
  std::string out;
  while (out.size() < n) out += line;
  // The cut is made by bytes and may fall inside a letter. That is harmless here, since the
  // results are compared as bytes and not as text.
  out.resize(n);
  return out;
}

TEST_F(UploadExecutorTest, CompressibleBatchIsStoredByteForByte) {
  // The sizes mix a file too short to gain from compression, two that shrink well and an empty
  // one. All four travel in one gzip body, so a wrong length for any of them would shift the bytes
  // of its neighbours.
  std::vector<std::pair<std::string, std::string>> files = {{"logs/tiny.txt", text_bytes(12)},
                                                            {"logs/day.log", text_bytes(70000)},
                                                            {"logs/month.log", text_bytes(3 * 1024 * 1024)},
                                                            {"logs/empty.log", ""}};
  std::vector<std::string> ops;
  for (const auto& [name, bytes] : files) ops.push_back(queue_file(name, bytes));
  // The double keeps every batch of the suite; this test's is the next one.
  const std::size_t earlier = service().storage().batches().size();

  auto outcome = upload_small_batch(*conn_, context(), job_id_, root_id_);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->files, files.size());
  const auto batches = service().storage().batches();
  // Exactly one more batch must have arrived before the last one is inspected; otherwise the
  // checks below could read a batch left by another test.
  ASSERT_EQ(batches.size(), earlier + 1);
  EXPECT_EQ(batches.back().content_encoding, "gzip");
  EXPECT_EQ(batches.back().status, 200);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(stored(files[i].first), files[i].second) << files[i].first;
    EXPECT_EQ(operation(ops[i]).state, "completed");
  }
}

// One result of a batch reply, as the service writes it for a stored file.
std::string result(const std::string& path, const std::string& hash, const std::string& status = "stored") {
  // The path is put into the JSON without escaping, so callers must pass names without quotes or
  // backslashes.
  return R"({"relative_path":")" + path + R"(","file_id":"f-)" + path + R"(","revision":1,"content_hash":")" + hash +
         R"(","status":")" + status + R"("})";
}

// Each reply comes with HTTP 200 but does not account for the two files sent, or denies success as
// a whole. Then the reply cannot be trusted for single files either: even a.txt, which every case
// confirms with its right hash, must not be completed.
TEST_F(UploadExecutorTest, BatchReplyThatDoesNotConfirmEveryFileCompletesNothing) {
  const std::string a = "first", b = "second";
  const std::string ha = sha256_of(a, scratch_), hb = sha256_of(b, scratch_);
  auto reply = [](const std::string& files, int count) {
    // 11 is the true sum of the two contents, 5 and 6 bytes, so the total gives no reason of its
    // own to refuse the reply.
    return R"({"ok":true,"files":[)" + files + R"(],"count":)" + std::to_string(count) + R"(,"stored_bytes":11})";
  };
  struct Case {
    const char* what;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"one file named twice", reply(result("a.txt", ha) + "," + result("a.txt", ha), 2)},
      {"a file that was not sent", reply(result("a.txt", ha) + "," + result("other.txt", hb), 2)},
      {"fewer files than sent", reply(result("a.txt", ha), 1)},
      {"not ok, yet every file confirmed", R"({"ok":false,"files":[)" + result("a.txt", ha) + "," +
                                               result("b.txt", hb) + R"(],"count":2,"stored_bytes":11})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_job(store::EncryptionMode::Plain);
    const std::string op_a = queue_file("a.txt", a), op_b = queue_file("b.txt", b);
    service().inject("POST", kBatchRoute, fake_service::Fault::reply(200, c.body));

    auto outcome = upload_small_batch(*conn_, context(), job_id_, root_id_);
    ASSERT_FALSE(outcome);
    // The whole call fails here, unlike a reply that names each file once and refuses some, which
    // gives an outcome with a failed count. Both files are charged one attempt and stay retryable.
    EXPECT_EQ(outcome.error().kind(), ExecutorErrorKind::Unconfirmed);
    for (const auto& op : {op_a, op_b}) {
      const OperationRow row = operation(op);
      EXPECT_EQ(row.state, "retryable");
      EXPECT_EQ(row.error, kUnconfirmedText);
      EXPECT_EQ(row.retry_count, 1);
    }
  }
}

// A commit hook that counts the commits into the int it is given.
int count_commit(void* commits) {
  // SQLite goes on with the commit when the hook returns 0; any other value would turn the commit
  // into a rollback.
  ++*static_cast<int*>(commits);
  return 0;
}

// The staging records of a batch's files land together, before the batch is
// sent: a sent batch commits its claim, its stagings and its completions,
// three commits whatever its size, and a batch the service does not confirm
// leaves each file retryable with its staged file recorded.
TEST_F(UploadExecutorTest, BatchRecordsTheStagingOfItsFilesInOneCommitBeforeItIsSent) {
  auto commits_during = [&](auto call) {
    int commits = 0;
    // The hook belongs to this one connection, so commits made through another connection would
    // not be counted.
    sqlite3_commit_hook(conn_->raw(), count_commit, &commits);
    call();
    // The hook holds the address of a local variable, so it must be removed before the lambda
    // returns; a later commit would otherwise write to a dead stack slot.
    sqlite3_commit_hook(conn_->raw(), nullptr, nullptr);
    return commits;
  };
  // The files are queued before the hook is set, so the commits of the scan records stay out of
  // the count. Six files make the difference plain: a commit for each staging alone would already
  // exceed three.
  for (int i = 0; i < 6; ++i) queue_file("sent-" + std::to_string(i) + ".txt", random_bytes(30));
  std::expected<BatchOutcome, ExecutorError> sent = BatchOutcome{};
  const int commits = commits_during([&] { sent = upload_small_batch(*conn_, context(), job_id_, root_id_); });
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(sent->files, 6u);
  EXPECT_EQ(commits, 3);

  make_job(store::EncryptionMode::Plain);
  std::vector<std::pair<std::string, std::string>> refused;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "refused-" + std::to_string(i) + ".txt", bytes = random_bytes(40);
    refused.emplace_back(queue_file(name, bytes), sha256_of(bytes, scratch_));
  }
  // A success that lists no file confirms nothing, so the batch fails after its files were staged.
  // That leaves the staging records to be read from the rows.
  service().inject("POST", kBatchRoute, fake_service::Fault::reply(200, R"({"ok":true,"files":[],"count":0})"));
  auto outcome = upload_small_batch(*conn_, context(), job_id_, root_id_);
  ASSERT_FALSE(outcome);
  for (const auto& [op, sha] : refused) {
    EXPECT_EQ(operation(op).state, "retryable");
    // The job is plain, so the staged file's hash is the hash of the source bytes, which the test
    // can compute itself.
    EXPECT_EQ(conn_->query_scalar<std::string>("SELECT staging_sha256 FROM operations WHERE id=?1", op).value_or(""),
              sha);
  }
}

// A reply that names every file sent once and refuses some of them: each
// file it confirms is completed, each refused one is charged alone.
TEST_F(UploadExecutorTest, BatchReplyConfirmsEachFileItStoredAndChargesEachRefusedOne) {
  const std::string a = "first", b = "second";
  const std::string ha = sha256_of(a, scratch_), hb = sha256_of(b, scratch_);
  const std::string refused =
      R"({"relative_path":"b.txt","file_id":"","revision":0,"content_hash":null,"status":"revision_conflict"})";
  struct Case {
    const char* what;
    std::string files;
    bool ok;
  };
  // The three cases refuse b.txt in different ways: by a conflict status and a null hash, by an
  // unknown status beside a right hash, and by a good status beside the hash of a.txt. The first
  // also shows that "unchanged" counts as success for a.txt, and that a false "ok" does not spoil
  // the batch when a refused file explains it.
  const Case cases[] = {
      {"refused as the service refuses it", result("a.txt", ha, "unchanged") + "," + refused, false},
      {"a status that is no success", result("a.txt", ha) + "," + result("b.txt", hb, "rejected"), true},
      {"another content hash", result("a.txt", ha) + "," + result("b.txt", ha), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_job(store::EncryptionMode::Plain);
    const std::string op_a = queue_file("a.txt", a), op_b = queue_file("b.txt", b);
    service().inject(
        "POST", kBatchRoute,
        fake_service::Fault::reply(200, std::string(R"({"ok":)") + (c.ok ? "true" : "false") + R"(,"files":[)" +
                                            c.files + R"(],"count":2,"stored_bytes":5})"));

    auto outcome = upload_small_batch(*conn_, context(), job_id_, root_id_);
    ASSERT_TRUE(outcome) << outcome.error().text();
    // One file of 5 bytes was sent and one failed. The bytes of the refused file, 6 more, must not
    // be part of the sum.
    EXPECT_EQ(*outcome, (BatchOutcome{1, a.size(), 1, std::string(kUnconfirmedText)}));
    EXPECT_EQ(operation(op_a).state, "completed");
    const OperationRow row = operation(op_b);
    EXPECT_EQ(row.state, "retryable");
    EXPECT_EQ(row.error, kUnconfirmedText);
    EXPECT_EQ(row.retry_count, 1);
  }
}

TEST_F(UploadExecutorTest, ReceiptThatDoesNotConfirmTheUploadLeavesItRetryable) {
  const std::string bytes = "receipt check";
  const std::string hash = sha256_of(bytes, scratch_);
  // Each receipt has a single flaw: revision 0, an empty file id, no content hash, or a false "ok"
  // beside otherwise good values. The third is wrapped in std::string because all elements of the
  // list must have one type for the loop to deduce it.
  for (const std::string& receipt : {
           R"({"ok":true,"file_id":"f1","revision":0,"content_hash":")" + hash + R"("})",
           R"({"ok":true,"file_id":"","revision":3,"content_hash":")" + hash + R"("})",
           std::string(R"({"ok":true,"file_id":"f1","revision":3,"content_hash":null})"),
           R"({"ok":false,"file_id":"f1","revision":3,"content_hash":")" + hash + R"("})",
       }) {
    SCOPED_TRACE(receipt);
    make_job(store::EncryptionMode::Plain);
    const std::string op = queue_file("r.txt", bytes);
    // The file is small and takes the fast route, so the fault is set there. The HTTP status is
    // 200, which leaves only the receipt's content as a reason to refuse.
    service().inject("POST", kFastRoute, fake_service::Fault::reply(200, receipt));
    auto done = run_upload(*conn_, context(), job_id_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), kUnconfirmedText);
    EXPECT_EQ(operation(op).state, "retryable");
    EXPECT_EQ(operation(op).error, kUnconfirmedText);
  }
}

TEST_F(UploadExecutorTest, SourceChangedSinceTheScanIsNotSent) {
  struct Case {
    const char* what;
    void (*change)(const fs::path& file, const fs::path& scratch);
  };
  // Each case defeats a weaker check. The second keeps size and content and moves only the
  // last-write time; the third puts a link in place whose target has the same 12 bytes, so
  // comparing size or content through the link would find no change.
  const Case cases[] = {
      {"other size", [](const fs::path& f, const fs::path&) { write_file(f, "content of another length"); }},
      {"other last-write time",
       [](const fs::path& f, const fs::path&) {
         fs::last_write_time(f, fs::last_write_time(f) - std::chrono::hours(1));
       }},
      {"a link to a file outside the folder",
       [](const fs::path& f, const fs::path& scratch) {
         write_file(scratch / "outside.txt", "same length!");
         fs::remove(f);
         fs::create_symlink(scratch / "outside.txt", f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_job(store::EncryptionMode::Plain);
    service().clear_requests();
    const std::string op = queue_file("changing.txt", "same length!");
    c.change(job_dir_ / "changing.txt", scratch_);

    auto done = run_upload(*conn_, context(), job_id_);
    ASSERT_FALSE(done);
    const std::string text = "Локальный файл изменился или недоступен: " + (job_dir_ / "changing.txt").string();
    EXPECT_EQ(done.error().text(), text);
    // A changed file is not retryable within this run: sending it again would fail the same way
    // until a new scan records it.
    EXPECT_EQ(operation(op).state, "failed") << "held for the rest of the run";
    EXPECT_EQ(operation(op).error, text);
    // The executor has to notice the change before it sends anything; a refusal by the service
    // would come too late.
    EXPECT_TRUE(service().requests_to("POST", kFastRoute).empty());
  }
}

// Staging takes the source's hash from the fingerprint cache only under the
// file's current stamp: a row for the file as it is is sent as it is (and the
// service's check of the bytes still refuses one that does not fit them),
// while a file rewritten since, with its size and last-write time kept, is
// hashed anew and sent right.
TEST_F(UploadExecutorTest, StagingReusesAFingerprintOnlyUnderTheFilesCurrentStamp) {
  service().storage().set_chunk_size(kSmallChunk);
  // 524293 bytes make three chunks, the last one of 5 bytes. A session is wanted because its start
  // request carries the content hash, where the test can read which hash staging used.
  const std::uint64_t size = 2 * kSmallChunk + 5;  // a resumable session
  for (const bool rewritten : {false, true}) {
    SCOPED_TRACE(rewritten ? "rewritten since its fingerprint" : "fingerprinted as it is");
    make_job(store::EncryptionMode::Plain);
    service().clear_requests();
    const std::string first = random_bytes(size);
    const std::string op = queue_file("big.bin", first);
    const fs::path source = job_dir_ / "big.bin";
    const std::string other_hash = sha256_of(random_bytes(size), scratch_);
    const std::string first_hash = sha256_of(first, scratch_);
    // For the untouched file the cache gets a hash that is wrong on purpose. If that hash turns up
    // in the start request, it can only have come from the cache. For the rewritten file the cache
    // gets the true hash of the old content, which must not turn up.
    const std::string cached = rewritten ? first_hash : other_hash;
    ASSERT_TRUE(hash_cache::upsert_hash_cache(*conn_, job_id_, hash_cache::path_text(source),
                                              hash_cache::file_stamp(source).value(), cached));
    std::string sent = first;
    if (rewritten) {
      // The time is read before the write and put back after it. Size and last-write time then
      // equal the cached ones, so the stamp has to differ by something else for the file to be
      // hashed anew.
      const auto written_at = fs::last_write_time(source);
      sent = random_bytes(size);
      write_file(source, sent);
      fs::last_write_time(source, written_at);  // the scan's record still fits
    }

    auto done = run_upload(*conn_, context(), job_id_);
    const auto starts = service().requests_to("POST", kStartRoute);
    // Checked with ASSERT because the next line reads the first element.
    ASSERT_EQ(starts.size(), 1u);
    const auto start = nlohmann::json::parse(starts[0].body);
    if (rewritten) {
      ASSERT_TRUE(done) << done.error().text();
      EXPECT_EQ(start["content_hash"], sha256_of(sent, scratch_));
      EXPECT_EQ(stored("big.bin"), sent);
      EXPECT_EQ(operation(op).state, "completed");
    } else {
      // The wrong hash reaches the service, which compares it with the bytes it received and
      // stores nothing. The failure counts as one of the transfer, so the operation is retryable
      // and not held.
      EXPECT_EQ(start["content_hash"], other_hash);
      EXPECT_FALSE(done);
      EXPECT_EQ(operation(op).state, "retryable");
      EXPECT_FALSE(stored("big.bin"));
    }
  }
}

// The file has six chunks, the last of 1000 bytes, and chunk 2 is refused once. The test compares
// what the service held after the failure with what the second attempt sends, so it works
// whichever other chunks got through in the first one.
TEST_F(UploadExecutorTest, ChunkFailureLeavesTheOperationRetryableAndTheNextAttemptResumes) {
  service().storage().set_chunk_size(kSmallChunk);
  const std::string bytes = random_bytes(5 * kSmallChunk + 1000);
  const std::string op = queue_file("big/video.bin", bytes);
  // The session id is not known before the upload starts, so the route is given with a
  // placeholder. Status 400 ends the attempt at once, while a 503 would be waited out and sent
  // again within the same call.
  service().inject("PUT", "/api/v1/storage/resumable/{id}/chunk/2",
                   fake_service::Fault::reply(400, R"({"error":"chunk_refused"})"));

  auto failed = run_large_upload(*conn_, context(), job_id_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ExecutorErrorKind::Transfer);
  EXPECT_TRUE(failed.error().text().starts_with("Ошибка передачи: Сервер вернул HTTP 400: ")) << failed.error().text();
  const OperationRow after_failure = operation(op);
  EXPECT_EQ(after_failure.state, "retryable");
  EXPECT_EQ(after_failure.error, failed.error().text());
  EXPECT_EQ(after_failure.retry_count, 1);
  ASSERT_TRUE(after_failure.upload_id);
  const auto session = service().storage().session_by_operation(op);
  ASSERT_TRUE(session);
  // The row must name the very session the service holds, since the next attempt finds its
  // received chunks through this id.
  EXPECT_EQ(session->upload_id, *after_failure.upload_id);
  const std::set<std::uint64_t> received_before(session->received_chunks.begin(), session->received_chunks.end());
  EXPECT_FALSE(received_before.contains(2));
  // Progress counts only chunks the service confirmed.
  EXPECT_LE(after_failure.progress_bytes, received_bytes(received_before, bytes.size()));

  service().clear_requests();
  auto resumed = run_large_upload(*conn_, context(), job_id_);
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_TRUE(*resumed);
  // Only repeats are looked for here. That the missing chunks were sent follows from the stored
  // bytes being equal to the whole file.
  for (const auto index : chunk_requests(service(), *after_failure.upload_id)) {
    EXPECT_FALSE(received_before.contains(index)) << "chunk " << index << " sent again";
  }
  EXPECT_EQ(stored("big/video.bin"), bytes);
  EXPECT_EQ(operation(op).state, "completed");
  EXPECT_EQ(operation(op).progress_bytes, static_cast<std::int64_t>(bytes.size()));
}

TEST_F(UploadExecutorTest, StopMidUploadKeepsTheCheckpointForTheNextAttempt) {
  service().storage().set_chunk_size(kSmallChunk);
  const std::string bytes = random_bytes(12 * kSmallChunk);
  const std::string op = queue_file("stop.bin", bytes);
  {
    // The user stops once the service holds two chunks of the session.
    auto* svc = &service();
    retry::RetryObserverGuard observer(retry::make_retry_observer([svc, op](const retry::RetryStatus&) {
      // The observer may be asked before the session exists, so a missing session means go on.
      // With two chunks received it answers false, and keeps doing so, as the count does not
      // shrink.
      const auto s = svc->storage().session_by_operation(op);
      return !s || s->received_chunks.size() < 2;
    }));
    auto stopped = run_large_upload(*conn_, context(), job_id_);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), "Ошибка передачи: Ошибка чтения ответа: Операция остановлена пользователем");
  }
  // A chunk whose reply the stop cut short may still be taken by the double:
  // what it holds is counted once it has answered every request.
  const auto give_up = std::chrono::steady_clock::now() + kHangDetector;
  // Without this wait the snapshot below could miss a chunk that the service takes a moment later,
  // and the count of chunks sent again would be wrong.
  while (service().storage().in_flight(service().https_url()) > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A stop is no failed attempt: the upload waits again, uncounted.
  const OperationRow checkpoint = operation(op);
  EXPECT_EQ(checkpoint.state, "pending");
  EXPECT_EQ(checkpoint.error, std::nullopt);
  EXPECT_EQ(checkpoint.retry_count, 0);
  ASSERT_TRUE(checkpoint.upload_id);
  const auto session = service().storage().session_by_operation(op);
  ASSERT_TRUE(session);
  const std::set<std::uint64_t> received_before(session->received_chunks.begin(), session->received_chunks.end());
  // At least two chunks are there because the stop waited for them. Fewer than twelve are needed
  // so that the second attempt has something left to send.
  EXPECT_GE(received_before.size(), 2u);
  EXPECT_LT(received_before.size(), 12u);
  EXPECT_LE(checkpoint.progress_bytes, received_bytes(received_before, bytes.size()));

  service().clear_requests();
  auto resumed = run_large_upload(*conn_, context(), job_id_);
  ASSERT_TRUE(resumed) << resumed.error().text();
  // A DELETE would cancel the session and throw away the chunks already received, so resuming must
  // not send one.
  EXPECT_EQ(service().requests_to("DELETE", "/api/v1/storage/resumable/" + *checkpoint.upload_id).size(), 0u);
  const auto sent_again = chunk_requests(service(), *checkpoint.upload_id);
  // The second attempt sends the missing chunks once each: if the service held 3 of the 12 chunks,
  // exactly 9 requests follow.
  EXPECT_EQ(sent_again.size(), 12 - received_before.size());
  for (const auto index : sent_again) EXPECT_FALSE(received_before.contains(index)) << index;
  EXPECT_EQ(stored("stop.bin"), bytes);
  EXPECT_EQ(operation(op).state, "completed");
}

TEST_F(UploadExecutorTest, EncryptedUploadArrivesAsAContainerOfTheOriginalBytes) {
  service().storage().set_chunk_size(kSmallChunk);
  make_job(store::EncryptionMode::Encrypted);
  // The smaller file fits into one request and the larger, 1048581 bytes, needs several chunks, so
  // the container is checked on both routes.
  for (const std::size_t size : {std::size_t{1000}, std::size_t{4 * kSmallChunk + 5}}) {
    SCOPED_TRACE(size);
    const std::string name = "secret-" + std::to_string(size) + ".bin";
    const std::string bytes = random_bytes(size);
    const std::string op = queue_file(name, bytes);

    auto done = run_upload(*conn_, context(), job_id_);
    ASSERT_TRUE(done) << done.error().text();

    const auto container = stored(name);
    ASSERT_TRUE(container);
    EXPECT_TRUE(container->starts_with("TERVOXF1"));
    // The source is random, so finding its first 64 bytes in the container could hardly be chance;
    // it would mean that plain content was sent.
    EXPECT_EQ(container->find(bytes.substr(0, 64)), std::string::npos);
    write_file(scratch_ / "received.tervox", *container);
    auto opened = tervox_file::decrypt_file(scratch_ / "received.tervox", scratch_ / "opened.bin",
                                            tervox_file::MasterKeyView(key_));
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(read_file(scratch_ / "opened.bin"), bytes);
    fs::remove(scratch_ / "opened.bin");
    // The container and its sidecar go once the upload completed.
    EXPECT_FALSE(fs::exists(container_of(op)));
    EXPECT_FALSE(fs::exists(staging_dir_ / (op + ".source-sha256")));
    EXPECT_EQ(operation(op).state, "completed");
  }
}

// Why staging reuse exists: an encrypted upload that failed midway resumes
// with the very container it staged, under the same session, and sends only
// the chunks the service does not have.
TEST_F(UploadExecutorTest, EncryptedUploadResumesWithItsStagedContainer) {
  service().storage().set_chunk_size(kSmallChunk);
  make_job(store::EncryptionMode::Encrypted);
  const std::string bytes = random_bytes(5 * kSmallChunk + 77);
  const std::string op = queue_file("resumed.bin", bytes);
  service().inject("PUT", "/api/v1/storage/resumable/{id}/chunk/3",
                   fake_service::Fault::reply(400, R"({"error":"chunk_refused"})"));
  ASSERT_FALSE(run_upload(*conn_, context(), job_id_));
  const OperationRow failed = operation(op);
  ASSERT_EQ(failed.state, "retryable");
  ASSERT_TRUE(failed.upload_id);
  ASSERT_TRUE(failed.staging_path);
  // The container is kept in memory because the executor deletes the file once the upload
  // completes, and the comparison comes after that.
  const std::string container_before = read_file(container_of(op));
  const auto session = service().storage().session_by_operation(op);
  ASSERT_TRUE(session);
  const std::set<std::uint64_t> received_before(session->received_chunks.begin(), session->received_chunks.end());
  // At least one chunk has to be there already, otherwise the second attempt could send everything
  // and still pass as a resume.
  ASSERT_FALSE(received_before.empty());
  ASSERT_FALSE(received_before.contains(3));

  service().clear_requests();
  auto done = run_upload(*conn_, context(), job_id_);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(service().requests_to("DELETE", "/api/v1/storage/resumable/" + *failed.upload_id).empty());
  const auto resumed = service().storage().session_by_operation(op);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->upload_id, *failed.upload_id);
  const auto sent_again = chunk_requests(service(), *failed.upload_id);
  // The total comes from the service's session, not from the source size, because the chunks cut
  // the container, whose length differs from that of the source.
  EXPECT_EQ(sent_again.size(), resumed->total_chunks - received_before.size());
  for (const auto index : sent_again) EXPECT_FALSE(received_before.contains(index)) << index;
  // The service holds exactly the container staged before the failure.
  const auto container = stored("resumed.bin");
  ASSERT_TRUE(container);
  EXPECT_EQ(*container, container_before);
  EXPECT_EQ(opened_container(*container), bytes);
  EXPECT_EQ(operation(op).state, "completed");
}

// The counterpart of resuming. Chunks the service already has belong to the old container and
// cannot be mixed with those of a new one, so the old session is cancelled and every chunk is sent
// under a new session.
TEST_F(UploadExecutorTest, RebuiltContainerCancelsTheRecordedSessionAndStartsAgain) {
  service().storage().set_chunk_size(kSmallChunk);
  make_job(store::EncryptionMode::Encrypted);
  const std::string bytes = random_bytes(3 * kSmallChunk + 100);
  const std::string op = queue_file("rebuilt.bin", bytes);
  service().inject("PUT", "/api/v1/storage/resumable/{id}/chunk/1",
                   fake_service::Fault::reply(400, R"({"error":"chunk_refused"})"));
  ASSERT_FALSE(run_upload(*conn_, context(), job_id_));
  const auto first = operation(op).upload_id;
  ASSERT_TRUE(first);
  // The staged container is lost, so the next attempt encrypts anew: another
  // blob under the same operation id.
  ASSERT_TRUE(fs::remove(container_of(op)));

  service().clear_requests();
  auto done = run_upload(*conn_, context(), job_id_);
  ASSERT_TRUE(done) << done.error().text();
  // The recorded session is cancelled once, by the executor itself. Left alone, it would stay
  // bound to the same operation id as the new one.
  EXPECT_EQ(service().requests_to("DELETE", "/api/v1/storage/resumable/" + *first).size(), 1u);
  const auto second = service().storage().session_by_operation(op);
  ASSERT_TRUE(second);
  EXPECT_NE(second->upload_id, *first);
  // As many chunk requests as the new session has chunks: nothing from the cancelled session is
  // counted as received.
  EXPECT_EQ(chunk_requests(service(), second->upload_id).size(), second->total_chunks);
  const auto container = stored("rebuilt.bin");
  ASSERT_TRUE(container);
  EXPECT_EQ(opened_container(*container), bytes);
  EXPECT_EQ(operation(op).state, "completed");
}

// The key is needed to build a container, not to send one. The same operation is run three times:
// without the key and with nothing staged, with the key but refused by the service, and without
// the key while the staged container exists. The first refusal must leave the operation claimable
// for the second run.
TEST_F(UploadExecutorTest, EncryptedUploadWithoutMasterKeyNeedsAContainerStagedEarlier) {
  make_job(store::EncryptionMode::Encrypted);
  const std::string bytes = random_bytes(5000);
  const std::string op = queue_file("k.bin", bytes);

  auto refused = run_upload(*conn_, context(/*with_key=*/false), job_id_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Для зашифрованной папки отсутствует Master Key");
  EXPECT_EQ(operation(op).error, "Для зашифрованной папки отсутствует Master Key");

  // Staged with the key but not sent (the service refuses the attempt) ...
  service().inject("POST", kFastRoute, fake_service::Fault::reply(400, R"({"error":"later"})"));
  ASSERT_FALSE(run_upload(*conn_, context(), job_id_));
  ASSERT_TRUE(fs::exists(container_of(op)));
  // ... the complete container is sent later without the key.
  auto sent = run_upload(*conn_, context(/*with_key=*/false), job_id_);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(operation(op).state, "completed");
  EXPECT_FALSE(fs::exists(container_of(op)));
}

TEST_F(UploadExecutorTest, RecordedStagingPathOutsideTheStagingFolderIsNeitherSentNorDeleted) {
  make_job(store::EncryptionMode::Encrypted);
  const std::string bytes = random_bytes(3000);
  const std::string op = queue_file("doc.bin", bytes);
  // A row that names a file elsewhere, with its true hash and a sidecar that
  // matches the source: everything but the place says "reuse it".
  const fs::path decoy = scratch_ / "decoy.tervox";
  const std::string decoy_bytes = "TERVOXF1 not this one";
  write_file(decoy, decoy_bytes);
  // Nothing has been staged yet in this test, so the folder may not exist when the sidecar is
  // written.
  fs::create_directories(staging_dir_);
  write_file(staging_dir_ / (op + ".source-sha256"), sha256_of(bytes, scratch_));
  ASSERT_TRUE(conn_->execute("UPDATE operations SET staging_path = ?2, staging_sha256 = ?3 WHERE id = ?1", op,
                             decoy.string(), sha256_of(decoy_bytes, scratch_)));

  auto done = run_upload(*conn_, context(), job_id_);
  ASSERT_TRUE(done) << done.error().text();

  const auto container = stored("doc.bin");
  ASSERT_TRUE(container);
  // Two things are checked: the service got a container made from the source, and the decoy is
  // still there with its bytes. The second matters because a completed upload deletes its staged
  // file, and a recorded path must not lead that deletion elsewhere.
  EXPECT_NE(*container, decoy_bytes);
  write_file(scratch_ / "received.tervox", *container);
  ASSERT_TRUE(tervox_file::decrypt_file(scratch_ / "received.tervox", scratch_ / "opened.bin",
                                        tervox_file::MasterKeyView(key_)));
  EXPECT_EQ(read_file(scratch_ / "opened.bin"), bytes);
  EXPECT_EQ(read_file(decoy), decoy_bytes);
}

TEST_F(UploadExecutorTest, StoreFailureWhileStagingKeepsTheStoresOwnError) {
  queue_file("busy.txt", "content");
  // The claim writes to the database, so it has to be done before the other connection takes the
  // lock.
  auto task = store::claim_next_upload(*conn_, job_id_);
  ASSERT_TRUE(task && *task);
  // Another connection holds the write lock; this one does not wait for it.
  auto other = store::open_store_connection(scratch_ / "drive.sqlite");
  ASSERT_TRUE(other) << other.error().text();
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write. Reads on
  // the test's own connection can still succeed, so the failure comes from the write that staging
  // needs.
  ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE"));
  ASSERT_TRUE(conn_->set_busy_timeout_ms(0));

  // Called directly with the claimed task, since run_upload would fail earlier, at its own claim,
  // and never reach staging.
  auto done = upload_operation(context(), *conn_, **task);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ExecutorErrorKind::Store);
  ASSERT_NE(done.error().store_error(), nullptr);
  EXPECT_TRUE(done.error().store_error()->is_busy()) << done.error().text();
  EXPECT_TRUE(done.error().text().starts_with("Ошибка локальной базы: ")) << done.error().text();
}

// The file has 786442 bytes, so with chunks of 262144 the only fitting plan has four chunks with
// the indexes 0 to 3. Each refused session breaks one rule: size 0, a size one byte above the
// limit, three chunks instead of four, or index 4 as completed.
TEST_F(UploadExecutorTest, SessionPlanThatDoesNotFitTheFileIsRefused) {
  const std::string bytes = random_bytes(3 * kSmallChunk + 10);
  const std::string op = queue_file("plan.bin", bytes);
  auto task = store::claim_next_upload(*conn_, job_id_);
  ASSERT_TRUE(task && *task);
  const fs::path file = job_dir_ / "plan.bin";
  struct Case {
    const char* what;
    transport::StartUploadResponse session;
  };
  const Case cases[] = {
      {"chunk size 0", {"u1", 0, 4, {}, 0, false}},
      {"chunk size above 64 MiB", {"u1", 67108865, 1, {}, 0, false}},
      {"chunk count that is not the rounded-up quotient", {"u1", kSmallChunk, 3, {}, 0, false}},
      {"a completed index beyond the last chunk", {"u1", kSmallChunk, 4, {4}, 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The session is made up and unknown to the service. The exact text shows that the plan was
    // refused by the local check and not by a reply.
    auto sent = upload_chunks(*client_, *conn_, **task, file, c.session);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), "Размер или границы chunks не совпадают с планом");
  }
  // Every chunk already there, one of them listed twice: nothing is sent and
  // the whole file counts as progress once.
  service().clear_requests();
  // Index 1 is listed twice. Counted twice it would give 1048586 bytes of progress, more than the
  // file has; counted once, the sum is the file's 786442 bytes.
  auto complete = upload_chunks(*client_, *conn_, **task, file, {"u1", kSmallChunk, 4, {0, 1, 1, 2, 3}, 0, true});
  ASSERT_TRUE(complete) << complete.error().text();
  EXPECT_TRUE(service().requests().empty());
  EXPECT_EQ(operation(op).progress_bytes, static_cast<std::int64_t>(bytes.size()));
}

}  // namespace
}  // namespace tervox::executor::testing
