// Storage transfers against the service double over HTTPS: pacing across
// threads and sessions, batch bodies, resumable sessions, downloads, stops
// and failure replies.

#include "tervox/transport/storage_transfers.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "tervox/foundation/ids.h"
#include "tervox/foundation/sha256.h"
#include "tervox/platform/random.h"
#include "tervox/testing/service_fixture.h"
#include "tervox/transport/storage_pacing.h"

namespace tervox::transport::testing {
namespace {

using namespace std::chrono_literals;
using fake_service::BatchRecord;

constexpr const char* kFast = "/api/v1/storage/resumable/fast";
constexpr const char* kBatch = "/api/v1/storage/sync/batch";
constexpr const char* kStoppedText = "Ошибка чтения ответа: Операция остановлена пользователем";

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  platform::fill_random(std::span<unsigned char>(reinterpret_cast<unsigned char*>(out.data()), n));
  return out;
}

std::string text_bytes(std::size_t n) {
  const std::string line = "Строка отчёта о синхронизации; line of a sync report 0123456789\n";
  std::string out;
  while (out.size() < n) out += line;
  out.resize(n);
  return out;
}

// Text of words in no order: compressible, but not a repeated line.
std::string words(std::size_t n) {
  static const char* const kWords[] = {"синхронизация", "папка",    "файл",   "report", "sync",       "folder",
                                       "версия",        "conflict", "backup", "0x1f8b", "2026-12-16", "удалено"};
  std::string out;
  std::uint32_t x = 2463534242u;
  while (out.size() < n) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    out += kWords[x % std::size(kWords)];
    out += x % 7 == 0 ? '\n' : ' ';
  }
  out.resize(n);
  return out;
}

StartUploadRequest plain_request(std::string path, std::string_view bytes) {
  StartUploadRequest r;
  r.path = std::move(path);
  r.original_size = r.stored_size = bytes.size();
  r.area = "plain";
  r.section = "current";
  r.operation_id = new_random_id();
  r.content_hash = r.blob_sha256 = sha256_hex(bytes);
  return r;
}

BatchUploadItem plain_item(std::string path, std::string_view bytes) {
  BatchUploadItem item;
  item.relative_path = std::move(path);
  item.original_size = item.stored_size = bytes.size();
  item.sha256 = item.content_hash = sha256_hex(bytes);
  item.operation_id = new_random_id();
  return item;
}

class StorageTransfers : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    storage = &service->storage();
    root_id = service->add_root(session.account_id, "Documents", "mirror");
    folder = service->state_dir() / "client";
    std::filesystem::create_directories(folder);
  }

  StorageClient storage_client(const fake_service::Session& s) const {
    ClientSettings settings;
    settings.extra_ca_file = ca();
    auto client = new_storage_client(service->https_url(), s.session_text(), settings);
    EXPECT_TRUE(client) << client.error().text();
    return std::move(*client);
  }
  StorageClient storage_client() const { return storage_client(session); }

  std::filesystem::path write_file(const std::string& name, std::string_view bytes) const {
    const auto path = folder / name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // The chunk index of every chunk request the service received, in order.
  std::vector<std::string> sent_chunk_indexes() const {
    std::vector<std::string> indexes;
    for (const auto& r : service->requests()) {
      if (r.method == "PUT") indexes.push_back(r.path.substr(r.path.rfind('/') + 1));
    }
    return indexes;
  }

  std::optional<std::string> stored(const std::string& path) const {
    return storage->content(session.account_id, "plain", path);
  }

  fake_service::StorageDouble* storage = nullptr;
  std::string root_id;
  std::filesystem::path folder;
};

TEST_F(StorageTransfers, FiveThreadsToOneBaseUrlNeverHaveMoreThanFourInFlight) {
  service->inject("POST", kFast, Fault::real().stalled(300ms).forever());
  const StorageClient client = storage_client();
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      const std::string bytes = "file " + std::to_string(i);
      if (upload_fast(client, plain_request("f" + std::to_string(i), bytes), UploadBody::bytes(bytes))) ++succeeded;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded, 5);
  EXPECT_LE(storage->max_in_flight(service->https_url()), 4u);
  EXPECT_GE(storage->max_in_flight(service->https_url()), 2u);
  EXPECT_EQ(client.limiter().current(), 0u);
}

TEST_F(StorageTransfers, TwoSessionsShareTheSlotsButNotTheCooldown) {
  const auto other = service->sign_in(session.account_id);
  const StorageClient first = storage_client();
  const StorageClient second = storage_client(other);
  service->inject("POST", kFast, Fault::real().stalled(300ms).forever());
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      const std::string bytes = "part " + std::to_string(i);
      (void)upload_fast(i % 2 == 0 ? first : second, plain_request("p" + std::to_string(i), bytes),
                        UploadBody::bytes(bytes));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(storage->max_in_flight(service->https_url()), 4u);
  service->clear_faults();

  apply_retry_after(first.cooldown(), 429, "30");
  const auto before = clock.total_slept();
  ASSERT_TRUE(upload_fast(second, plain_request("other", "x"), UploadBody::bytes("x")));
  EXPECT_EQ(clock.total_slept(), before);  // the other session's gate is empty
}

TEST_F(StorageTransfers, A429WithRetryAfterHoldsEveryClientOfThatSession) {
  const StorageClient first = storage_client();
  const StorageClient same = storage_client();
  service->inject("POST", kFast, Fault::reply(429, R"({"error":"slow down"})").with_retry_after("5"));
  {
    // The first client is stopped at its back-off; its reply has moved the gate.
    retry::RetryObserverGuard observer(retry::make_retry_observer(
        [](const retry::RetryStatus& s) { return !std::holds_alternative<retry::RetryWaiting>(s); }));
    auto refused = upload_fast(first, plain_request("a", "a"), UploadBody::bytes("a"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_stop()) << refused.error().text();
    EXPECT_EQ(service->requests_to("POST", kFast).size(), 1u);
  }
  const auto before = clock.sleeps().size();
  ASSERT_TRUE(upload_fast(same, plain_request("b", "b"), UploadBody::bytes("b")));
  const auto sleeps = clock.sleeps();
  ASSERT_EQ(sleeps.size() - before, 51u);  // 50 steps of 100 ms, then the random pause
  EXPECT_GE(sleeps.back(), 20ms);
  EXPECT_LE(sleeps.back(), 199ms);
  EXPECT_EQ(service->requests_to("POST", kFast).size(), 2u);
}

struct BatchCase {
  const char* name;
  std::vector<std::string> bodies;
  const char* encoding;
};

TEST_F(StorageTransfers, BatchBodiesArriveWhole_CompressedOnlyWhenItPays) {
  const std::vector<BatchCase> cases = {
      {"text", {text_bytes(4096), text_bytes(1000), text_bytes(77)}, "gzip"},
      {"random", {random_bytes(4096), random_bytes(4096), random_bytes(10)}, "identity"},
      {"mixed", {random_bytes(3000), text_bytes(30000)}, "gzip"},
      {"empty body", {""}, "gzip"},                                             // the manifest alone compresses well
      {"large", {words(700000), random_bytes(300000), words(500000)}, "gzip"},  // deflated in pieces
      {"no files", {}, "identity"},
  };
  const StorageClient client = storage_client();
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BatchUploadItem> items;
    for (std::size_t i = 0; i < c.bodies.size(); ++i) {
      items.push_back(plain_item(std::string(c.name) + "/file-" + std::to_string(i) + ".bin", c.bodies[i]));
    }
    auto reply = upload_batch(client, root_id, "plain", items, c.bodies);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_TRUE(reply->ok);
    EXPECT_EQ(reply->count, c.bodies.size());
    ASSERT_EQ(reply->files.size(), c.bodies.size());
    const BatchRecord received = storage->batches().back();
    EXPECT_EQ(received.content_encoding, c.encoding);
    EXPECT_EQ(received.bodies, c.bodies);
    for (std::size_t i = 0; i < c.bodies.size(); ++i) {
      EXPECT_EQ(reply->files[i].status, "stored");
      EXPECT_EQ(stored("Documents/" + items[i].relative_path), c.bodies[i]);
    }
  }
}

TEST_F(StorageTransfers, BatchManifestKeysAscendWithNullsForAbsentOptionals) {
  const StorageClient client = storage_client();
  BatchUploadItem item = plain_item("a.txt", "abc");
  item.operation_id = "0123456789abcdef0123456789abcdef";
  BatchUploadItem replacing = plain_item("b.txt", "xyz");
  replacing.operation_id = item.operation_id;
  replacing.expected_revision = 0;
  replacing.expected_file_id = std::nullopt;
  ASSERT_TRUE(
      upload_batch(client, root_id, "plain", std::vector{item, replacing}, std::vector<std::string>{"abc", "xyz"}));
  const std::string hash = sha256_hex("abc");
  const std::string hash2 = sha256_hex("xyz");
  EXPECT_EQ(
      storage->batches().back().manifest,
      R"({"files":[{"content_hash":")" + hash +
          R"(","expected_file_id":null,"expected_revision":null,"operation_id":"0123456789abcdef0123456789abcdef","original_size":3,"relative_path":"a.txt","sha256":")" +
          hash + R"(","stored_size":3},{"content_hash":")" + hash2 +
          R"(","expected_file_id":null,"expected_revision":0,"operation_id":"0123456789abcdef0123456789abcdef","original_size":3,"relative_path":"b.txt","sha256":")" +
          hash2 + R"(","stored_size":3}]})");
}

TEST_F(StorageTransfers, BatchWithAWrongLengthOrCountIsRefusedBeforeSending) {
  const StorageClient client = storage_client();
  BatchUploadItem short_one = plain_item("short.txt", "abcd");
  short_one.stored_size = 3;
  struct Case {
    const char* name;
    std::vector<BatchUploadItem> items;
    std::vector<std::string> bodies;
    std::string message;
  };
  const Case cases[] = {
      {"length",
       {plain_item("ok.txt", "ok"), short_one},
       {"ok", "abcd"},
       "batch item 1 (short.txt) has a body of 4 bytes but stored_size 3"},
      {"count", {plain_item("a", "a"), plain_item("b", "b")}, {"a", "b", "c"}, "batch file/body count mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = upload_batch(client, root_id, "plain", c.items, c.bodies);
    ASSERT_FALSE(reply);
    const auto* invalid = reply.error().get<StorageError::InvalidResponse>();
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->message, c.message);
    EXPECT_EQ(reply.error().text(), "Сервер вернул неожиданный JSON: " + c.message + ". Ответ: ");
  }
  EXPECT_TRUE(service->requests_to("POST", kBatch).empty());
}

// What zlib's gzip reader makes of `gz`: the bytes of its one member, none
// when it is no single whole member.
std::optional<std::string> gunzip(std::string_view gz) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buffer[65536];
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? std::optional(out) : std::nullopt;
}

// The size of zlib's own one-pass gzip stream at level 1: its zlib stream
// of the same deflate data has a 2-byte header and a 4-byte trailer where
// gzip has 10 and 8.
std::size_t one_pass_gzip_size(std::string_view plain) {
  std::string out(compressBound(plain.size()), '\0');
  uLongf size = out.size();
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
                      plain.size(), 1),
            Z_OK);
  return size + 12;
}

// Large bodies are deflated in pieces side by side: the pieces still make one
// gzip member of exactly the plain bytes, about as small as one pass makes it.
TEST(BatchCompression, EveryBodyIsOneGzipMemberOfItsBytes) {
  const std::size_t piece = 256 * 1024;
  std::string mixed;
  for (int i = 0; i < 6; ++i) mixed += words(400000 + static_cast<std::size_t>(i)) + random_bytes(100000);
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"small", words(1000)},
      {"one piece", words(2 * piece - 1)},
      {"two pieces", words(2 * piece)},
      {"words and noise", mixed},
      {"noise", random_bytes(4 * piece + 7)},
      {"one repeated byte", std::string(3 * piece + 1, 'a')},
  };
  for (const auto& [name, plain] : cases) {
    SCOPED_TRACE(name);
    auto gz = gzip_level1(plain);
    ASSERT_TRUE(gz) << gz.error().text();
    EXPECT_EQ(gunzip(*gz), plain);
    EXPECT_LE(gz->size(), one_pass_gzip_size(plain) + one_pass_gzip_size(plain) / 100 + 64);
  }
}

TEST(BatchCompression, PaysOnlyBelowNinetyFivePercent) {
  EXPECT_TRUE(compression_pays(949, 1000));
  EXPECT_FALSE(compression_pays(950, 1000));
  EXPECT_FALSE(compression_pays(0, 0));
  const std::uint64_t huge = UINT64_MAX / 50;
  EXPECT_FALSE(compression_pays(huge, huge));  // both products saturate: a tie keeps the plain bytes
  EXPECT_TRUE(compression_pays(1, huge));
}

TEST_F(StorageTransfers, UploadFastSendsItsFieldsAsHeadersAndQuery) {
  const StorageClient client = storage_client();
  StartUploadRequest plain = plain_request("Docs/a b.txt", "hello");
  StartUploadRequest replacing = plain_request("Docs/c.txt", "again");
  replacing.expected_revision = 0;
  ASSERT_TRUE(upload_fast(client, plain, UploadBody::bytes("hello")));
  ASSERT_TRUE(upload_fast(client, replacing, UploadBody::bytes("again")));
  const auto sent = service->requests_to("POST", kFast);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].query_value("path"), "Docs/a b.txt");
  EXPECT_EQ(sent[0].query_value("section"), "current");
  EXPECT_EQ(sent[0].header("X-Tervox-Stored-Size"), "5");
  EXPECT_EQ(sent[0].header("X-Tervox-Blob-Sha256"), plain.blob_sha256);
  EXPECT_EQ(sent[0].header("X-Tervox-Operation-Id"), plain.operation_id);
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_FALSE(sent[0].header("X-Tervox-Expected-Revision"));
  EXPECT_FALSE(sent[0].header("X-Tervox-Expected-File-Id"));
  EXPECT_EQ(sent[1].header("X-Tervox-Expected-Revision"), "0");
  EXPECT_EQ(stored("Docs/a b.txt"), "hello");
}

TEST_F(StorageTransfers, StartRequestJsonEndsWithNullOptionals) {
  StartUploadRequest r = plain_request("p", "");
  r.operation_id = "op";
  auto json = start_upload_request_json(r);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"path":"p","original_size":0,"stored_size":0,"area":"plain","section":"current",)"
                   R"("operation_id":"op","content_hash":")" +
                       r.content_hash + R"(","blob_sha256":")" + r.blob_sha256 +
                       R"(","expected_revision":null,"expected_file_id":null})");
}

TEST_F(StorageTransfers, LargeFileStreamsFromDiskAndComesBackIntoANewFile) {
  const StorageClient client = storage_client();
  const std::string bytes = random_bytes(3 * 1024 * 1024 + 17);
  const auto source = write_file("large.bin", bytes);
  auto body = UploadBody::file_region(source);
  ASSERT_TRUE(body);
  auto receipt = upload_fast(client, plain_request("Large/large.bin", bytes), *body);
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->content_hash, sha256_hex(bytes));

  // A body cut in the middle is fetched again from where it broke, every
  // byte that arrived kept: a cut inside the first block written to the file,
  // and one after whole blocks were handed to the file's writer.
  std::size_t fetched = 0;
  for (const std::size_t cut : {std::size_t{100000}, std::size_t{(2 << 20) + 12345}}) {
    service->inject("GET", "/api/v1/storage/download", Fault::real().cut_after_bytes(cut));
    const auto target = folder / ("large.copy." + std::to_string(cut));
    auto written = download_object_to_file(client, "Large/large.bin", "plain", target);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written, bytes.size());
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes) << cut;
    const auto fetches = service->requests_to("GET", "/api/v1/storage/download");
    ASSERT_EQ(fetches.size(), fetched + 2);
    EXPECT_FALSE(fetches[fetched].header("Range").has_value());
    const auto range = fetches[fetched + 1].header("Range");
    ASSERT_TRUE(range.has_value());
    EXPECT_TRUE(range->starts_with("bytes=") && range->ends_with("-") && *range != "bytes=0-") << *range;
    fetched = fetches.size();

    auto again = download_object_to_file(client, "Large/large.bin", "plain", target);
    ASSERT_FALSE(again);
    EXPECT_EQ(service->requests_to("GET", "/api/v1/storage/download").size(), fetched);
  }
  EXPECT_EQ(download_object(client, "Large/large.bin", "plain"), bytes);
}

TEST_F(StorageTransfers, ResumableUploadCutInTheMiddleResumesFromTheHeldChunks) {
  storage->set_chunk_size(64 * 1024);
  const StorageClient client = storage_client();
  const std::string bytes = random_bytes(5 * 64 * 1024 + 1234);  // six chunks, the last one short
  const auto source = write_file("resumable.bin", bytes);
  const StartUploadRequest request = plain_request("Big/resumable.bin", bytes);

  service->inject("PUT", "/api/v1/storage/resumable/*",
                  {Fault::real().repeated(3), Fault::drop_connection().forever()});
  auto cut = upload_file_resumable(client, request, source);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is_transient()) << cut.error().text();
  const auto held = storage->session_by_operation(request.operation_id);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->received_chunks, (std::vector<std::uint64_t>{0, 1, 2}));

  service->clear_faults();
  service->clear_requests();
  auto receipt = upload_file_resumable(client, request, source);
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->content_hash, sha256_hex(bytes));
  const std::vector<std::string> chunk_paths = sent_chunk_indexes();
  EXPECT_EQ(chunk_paths, (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(stored("Big/resumable.bin"), bytes);
  const auto object = storage->object(session.account_id, "plain", "Big/resumable.bin");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->blob_sha256, sha256_hex(bytes));
}

TEST_F(StorageTransfers, AbortedSessionRefusesChunks) {
  storage->set_chunk_size(4);
  const StorageClient client = storage_client();
  const StartUploadRequest request = plain_request("x.bin", "12345678");
  auto started = resumable_start(client, request);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->total_chunks, 2u);
  EXPECT_FALSE(started->resumed);
  ASSERT_TRUE(resumable_chunk(client, started->upload_id, 0, UploadBody::bytes("1234")));
  auto resumed = resumable_start(client, request);
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(resumed->resumed);
  EXPECT_EQ(resumed->completed_chunks, std::vector<std::size_t>{0});
  ASSERT_TRUE(resumable_abort(client, started->upload_id));
  auto late = resumable_chunk(client, started->upload_id, 1, UploadBody::bytes("5678"));
  ASSERT_FALSE(late);
  ASSERT_NE(late.error().get<StorageError::ServerResponse>(), nullptr);
  EXPECT_EQ(late.error().get<StorageError::ServerResponse>()->status, 409);
}

TEST_F(StorageTransfers, StopDuringAPacingWaitIsNotRetried) {
  const StorageClient client = storage_client();
  apply_retry_after(client.cooldown(), 503, "60");
  int asked = 0;
  retry::RetryObserverGuard observer(
      retry::make_retry_observer([&](const retry::RetryStatus&) { return ++asked < 5; }));
  auto stopped = upload_fast(client, plain_request("s", "s"), UploadBody::bytes("s"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), kStoppedText);
  EXPECT_EQ(asked, 5);
  EXPECT_TRUE(service->requests_to("POST", kFast).empty());
}

TEST_F(StorageTransfers, StopDuringABodyReadIsNotRetried) {
  const StorageClient client = storage_client();
  service->inject("POST", kFast, Fault::real().slow_body(8, 100ms).forever());
  // Go on until the service has the request, then stop: the stop falls into
  // the slow reply body.
  retry::RetryObserverGuard observer(retry::make_retry_observer(
      [&](const retry::RetryStatus&) { return service->requests_to("POST", kFast).empty(); }));
  auto stopped = upload_fast(client, plain_request("r", "r"), UploadBody::bytes("r"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), kStoppedText);
  EXPECT_EQ(service->requests_to("POST", kFast).size(), 1u);
}

TEST_F(StorageTransfers, StopWhileAFileBodyIsSentIsNotRetried) {
  const StorageClient client = storage_client();
  const std::string bytes = random_bytes(8 * 1024 * 1024);
  auto body = UploadBody::file_region(write_file("stop.bin", bytes));
  ASSERT_TRUE(body);
  int asked = 0;
  retry::RetryObserverGuard observer(
      retry::make_retry_observer([&](const retry::RetryStatus&) { return ++asked < 6; }));
  auto stopped = upload_fast(client, plain_request("stop.bin", bytes), *body);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), kStoppedText);
  EXPECT_FALSE(storage->object(session.account_id, "plain", "stop.bin"));
}

TEST_F(StorageTransfers, StopDuringADownloadLeavesNoFileBehind) {
  const StorageClient client = storage_client();
  storage->put_object(session.account_id, "plain", "slow.bin", random_bytes(64 * 1024));
  service->inject("GET", "/api/v1/storage/download", Fault::real().slow_body(1024, 50ms).forever());
  retry::RetryObserverGuard observer(retry::make_retry_observer(
      [&](const retry::RetryStatus&) { return service->requests_to("GET", "/api/v1/storage/download").empty(); }));
  const auto target = folder / "slow.copy";
  auto stopped = download_object_to_file(client, "slow.bin", "plain", target);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), kStoppedText);
  EXPECT_EQ(service->requests_to("GET", "/api/v1/storage/download").size(), 1u);
  std::vector<std::filesystem::path> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path());
  EXPECT_TRUE(left.empty());
}

TEST_F(StorageTransfers, AFileThatShrankIsNotSentOrRetried) {
  const StorageClient client = storage_client();
  const std::string bytes = random_bytes(10000);
  const auto path = write_file("shrinks.bin", bytes);
  auto body = UploadBody::file_region(path);
  ASSERT_TRUE(body);
  std::filesystem::resize_file(path, 5000);
  auto refused = upload_fast(client, plain_request("shrinks.bin", bytes), *body);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().get<StorageError::LocalFile>(), nullptr) << refused.error().text();
  EXPECT_EQ(refused.error().get<StorageError::LocalFile>()->path, path.string());
  EXPECT_TRUE(refused.error().text().starts_with("Ошибка чтения файла «" + path.string() + "»: "));
  EXPECT_FALSE(refused.error().is_transient());
  EXPECT_TRUE(service->requests_to("POST", kFast).empty());
  EXPECT_FALSE(UploadBody::file_region(path, 4000, 2000));  // a region beyond the end is refused at once
}

TEST_F(StorageTransfers, FailedRepliesHideTheirBodyAndRetryOnlyTransientOnes) {
  const StorageClient client = storage_client();
  const std::string html = "<html>" + std::string(2000, 'x') + "</html>";
  service->inject("POST", kFast, Fault::reply(503, html, "text/html").forever());
  auto unavailable = upload_fast(client, plain_request("u", "u"), UploadBody::bytes("u"));
  ASSERT_FALSE(unavailable);
  const auto* server = unavailable.error().get<StorageError::ServerResponse>();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->status, 503);
  EXPECT_EQ(server->body, kHiddenBodyText);
  EXPECT_EQ(service->requests_to("POST", kFast).size(), 7u);

  service->clear_faults();
  service->clear_requests();
  service->inject("POST", kFast, Fault::reply(200, "\xFF not json", "text/plain"));
  auto invalid = upload_fast(client, plain_request("v", "v"), UploadBody::bytes("v"));
  ASSERT_FALSE(invalid);
  ASSERT_NE(invalid.error().get<StorageError::InvalidResponse>(), nullptr);
  EXPECT_EQ(invalid.error().get<StorageError::InvalidResponse>()->body, kHiddenBodyText);
  EXPECT_EQ(service->requests_to("POST", kFast).size(), 1u);

  StartUploadRequest wrong = plain_request("w", "w");
  wrong.blob_sha256 = wrong.content_hash = sha256_hex("other");
  auto refused = upload_fast(client, wrong, UploadBody::bytes("w"));
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().get<StorageError::ServerResponse>(), nullptr);
  EXPECT_EQ(refused.error().get<StorageError::ServerResponse>()->status, 400);
  EXPECT_EQ(refused.error().text(), "Сервер вернул HTTP 400: тело ответа скрыто");

  service->inject("PUT", "/api/v1/storage/resumable/*", Fault::reply(200, ""));
  auto empty = resumable_chunk(client, "someupload", 0, UploadBody::bytes("x"));
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().get<StorageError::InvalidResponse>(), nullptr);
}

TEST_F(StorageTransfers, DownloadStatuses) {
  const StorageClient client = storage_client();
  storage->put_object(session.account_id, "plain", "here.txt", "content");
  EXPECT_EQ(download_object(client, "here.txt", "plain"), "content");

  auto missing = download_object(client, "absent.txt", "plain");
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().get<StorageError::Http>(), nullptr);
  EXPECT_EQ(missing.error().get<StorageError::Http>()->error.status(), 404);
  EXPECT_EQ(service->requests_to("GET", "/api/v1/storage/download").size(), 2u);

  service->inject("GET", "/api/v1/storage/download", Fault::reply(503, "busy").forever());
  auto busy = download_object(client, "here.txt", "plain");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "Сервер вернул HTTP 503: Временная недоступность сервера");
  EXPECT_EQ(service->requests_to("GET", "/api/v1/storage/download").size(), 9u);
}

// A reply may echo what the request carried (a cookie, a token): no text of
// a failure quotes its body, whatever the call, status or shape of the body.
TEST_F(StorageTransfers, NoFailureTextQuotesTheReplyBody) {
  const std::string needle = "Set-Cookie: session=SECRET-NEEDLE";
  const StorageClient client = storage_client();
  const std::string bytes = "abc";
  const std::vector<BatchUploadItem> items = {plain_item("a.txt", bytes)};
  const std::vector<std::string> bodies = {bytes};
  struct Call {
    const char* name;
    const char* method;
    const char* route;
    std::function<std::optional<StorageError>()> run;
  };
  auto error_of = [](auto result) -> std::optional<StorageError> {
    if (result) return std::nullopt;
    return std::move(result.error());
  };
  const Call calls[] = {
      {"fast", "POST", kFast,
       [&] { return error_of(upload_fast(client, plain_request("f.txt", bytes), UploadBody::bytes(bytes))); }},
      {"batch", "POST", kBatch, [&] { return error_of(upload_batch(client, root_id, "plain", items, bodies)); }},
      {"start", "POST", "/api/v1/storage/resumable/start",
       [&] { return error_of(resumable_start(client, plain_request("s.txt", bytes))); }},
      {"chunk", "PUT", "/api/v1/storage/resumable/*",
       [&] { return error_of(resumable_chunk(client, "someupload", 0, UploadBody::bytes(bytes))); }},
      {"download", "GET", "/api/v1/storage/download",
       [&] { return error_of(download_object(client, "here.txt", "plain")); }},
      {"download to file", "GET", "/api/v1/storage/download",
       [&] { return error_of(download_object_to_file(client, "here.txt", "plain", folder / "here.txt")); }},
  };
  struct Reply {
    int status;
    std::string body;
    const char* content_type;
  };
  const Reply replies[] = {
      {400, needle, "text/plain"},
      {409, R"({"error":")" + needle + R"("})", "application/json"},
      {500, "<html>" + needle + "</html>", "text/html"},
      {200, needle, "text/plain"},
      {200, R"([")" + needle + R"("])", "application/json"},
      {200, R"({"upload_id":[")" + needle + R"("],"content_hash":")" + needle + R"("})", "application/json"},
  };
  storage->put_object(session.account_id, "plain", "here.txt", "content");
  for (const Call& call : calls) {
    for (const Reply& reply : replies) {
      const bool download = std::string_view(call.route) == "/api/v1/storage/download";
      if (reply.status == 200 && download) continue;  // a download's 2xx body is its bytes
      SCOPED_TRACE(std::string(call.name) + ", HTTP " + std::to_string(reply.status) + ": " + reply.body);
      service->clear_faults();
      service->inject(call.method, call.route, Fault::reply(reply.status, reply.body, reply.content_type).forever());
      const std::optional<StorageError> error = call.run();
      if (std::string_view(call.name) == "chunk" && reply.status == 200 &&
          std::string_view(reply.content_type) == "application/json") {
        EXPECT_FALSE(error.has_value());  // a chunk's reply only has to be JSON
        continue;
      }
      ASSERT_TRUE(error.has_value());
      for (const std::string& text : {error->text(), storage_error_text(*error), describe_storage_failure(*error)}) {
        EXPECT_EQ(text.find("SECRET-NEEDLE"), std::string::npos) << text;
      }
      if (const auto* server = error->get<StorageError::ServerResponse>()) {
        EXPECT_EQ(server->status, reply.status);
        const std::string shown = download ? "Временная недоступность сервера" : "тело ответа скрыто";
        EXPECT_EQ(error->text(), "Сервер вернул HTTP " + std::to_string(reply.status) + ": " + shown);
      } else if (const auto* invalid = error->get<StorageError::InvalidResponse>()) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(invalid->body, kHiddenBodyText);
        EXPECT_TRUE(error->text().ends_with(". Ответ: тело ответа скрыто")) << error->text();
      } else {
        // A download's status that is not retried: the client's status error.
        ASSERT_NE(error->get<StorageError::Http>(), nullptr) << error->text();
        EXPECT_TRUE(download);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Faults of long transfers: local read errors, stops at every wait, stalls,
// bounded reply reads, lost batch replies and a storm of 429 replies.

// The texts of a local failure name the file with each component of its path
// isolated on its own, so that a direction control in a folder's name
// reorders neither the file's name nor the rest of the text.
TEST_F(StorageTransfers, ALocalFailureNamesItsPathComponentByComponent) {
  const StorageClient client = storage_client();
  const std::string bytes = random_bytes(100);
  std::filesystem::create_directories(folder / "Счёт\u202Efdp.exe");
  const auto path = write_file("Счёт\u202Efdp.exe/Отчёт.bin", bytes);
  const std::string shown = folder.string() + "/\u2068Счёт\u202Efdp.exe\u2069/Отчёт.bin";
  auto body = UploadBody::file_region(path);
  ASSERT_TRUE(body);
  std::filesystem::resize_file(path, 50);
  auto refused = upload_fast(client, plain_request("Отчёт.bin", bytes), *body);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Ошибка чтения файла «" + shown + "»: " + shown +
                                        " is shorter than the 100 bytes announced for its upload");
  const auto beyond = UploadBody::file_region(path, 40, 20);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().text(), shown + " is shorter than the region to send");
}

TEST_F(StorageTransfers, ALocalReadErrorFailsAtOnceNamingTheFile) {
  // The path became a folder: it opens, but every read fails.
  const StorageClient client = storage_client();
  const auto became_folder = folder / "was-a-file";
  std::filesystem::create_directories(became_folder);
  auto body = UploadBody::file_region(became_folder);
  ASSERT_TRUE(body) << body.error().text();
  auto refused = upload_fast(client, plain_request("was-a-file", std::string(body->size(), 'x')), *body);
  ASSERT_FALSE(refused);
  const auto* local = refused.error().get<StorageError::LocalFile>();
  ASSERT_NE(local, nullptr) << refused.error().text();
  EXPECT_EQ(local->path, became_folder.string());
  EXPECT_FALSE(refused.error().is_transient());
  EXPECT_FALSE(refused.error().is_stop());
  EXPECT_TRUE(refused.error().text().starts_with("Ошибка чтения файла «" + became_folder.string() + "»: "))
      << refused.error().text();
  EXPECT_LE(service->requests_to("POST", kFast).size(), 1u);
  EXPECT_TRUE(clock.sleeps().empty());  // no back-off: nothing was retried

  // A chunk file that cannot be opened fails the same way.
  storage->set_chunk_size(4);
  StartUploadRequest request = plain_request("gone.bin", "12345678");
  auto gone = upload_file_resumable(client, request, folder / "gone.bin");
  ASSERT_FALSE(gone);
  ASSERT_NE(gone.error().get<StorageError::LocalFile>(), nullptr) << gone.error().text();
  EXPECT_FALSE(gone.error().is_transient());
}

TEST_F(StorageTransfers, AStopWhileTheReplyHeadIsAwaitedEndsAsAStop) {
  const StorageClient client = storage_client();
  service->inject("POST", kFast, Fault::real().stalled(20s));
  // The stop comes once the service holds the request and stalls its reply.
  std::atomic<bool> stop = false;
  std::thread stopper([&] {
    while (storage->max_in_flight(service->https_url()) == 0) std::this_thread::sleep_for(10ms);
    stop = true;
  });
  retry::RetryObserverGuard observer(retry::make_retry_observer([&](const retry::RetryStatus&) { return !stop; }));
  const auto started = std::chrono::steady_clock::now();
  auto stopped = upload_fast(client, plain_request("stall", "stall"), UploadBody::bytes("stall"));
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_stop()) << stopped.error().text();
  EXPECT_EQ(stopped.error().text(), kStoppedText);
  EXPECT_FALSE(stopped.error().is_transient());
  EXPECT_TRUE(clock.sleeps().empty());  // not retried
  EXPECT_LT(took, 10s);                 // generous: the stall lasts 20 s
}

TEST_F(StorageTransfers, AStalledChunkIsCutAndTheSessionGoesOnFromItsHeldChunks) {
  storage->set_chunk_size(64 * 1024);
  ClientSettings settings;
  settings.extra_ca_file = ca();
  settings.stall_limit = 1s;
  const StorageClient client = new_storage_client(service->https_url(), session.session_text(), settings).value();
  const std::string bytes = random_bytes(3 * 64 * 1024);
  const auto source = write_file("stalls.bin", bytes);
  const StartUploadRequest request = plain_request("Big/stalls.bin", bytes);
  // The reply to the second chunk sends one byte and then nothing for a minute.
  service->inject("PUT", "/api/v1/storage/resumable/*", {Fault::real(), Fault::real().slow_body(1, 60s)});
  auto receipt = upload_file_resumable(client, request, source);
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->content_hash, sha256_hex(bytes));
  const std::vector<std::string> chunk_paths = sent_chunk_indexes();
  EXPECT_EQ(chunk_paths, (std::vector<std::string>{"0", "1", "1", "2"}));
  EXPECT_EQ(stored("Big/stalls.bin"), bytes);
  EXPECT_EQ(clock.total_slept(), 1s);  // one back-off before the chunk was sent again
}

TEST_F(StorageTransfers, ReplyBodiesAreReadOnlyAsFarAsTheyAreNeeded) {
  const StorageClient client = storage_client();
  // A failed reply whose body stalls after its first 8 KiB: less of it is
  // read, so the reply is not waited for.
  service->inject("POST", kFast, Fault::reply(404, std::string(64 * 1024, 'e')).slow_body(8 * 1024, 60s));
  auto missing = upload_fast(client, plain_request("m", "m"), UploadBody::bytes("m"));
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().get<StorageError::ServerResponse>(), nullptr) << missing.error().text();
  EXPECT_EQ(missing.error().get<StorageError::ServerResponse>()->body, kHiddenBodyText);

  // A success body beyond the limit of a reply read into memory is refused.
  const std::string reply(1000, ' ');
  add_body_route("GET", "/t/big-json", reply);
  for (const std::size_t limit : {reply.size() - 1, reply.size()}) {
    SCOPED_TRACE(limit);
    auto sent = client.http().request("GET", service->https_url() + "/t/big-json").send();
    ASSERT_TRUE(sent);
    auto body = retry::read_body_cancellable(std::move(*sent), limit);
    if (limit < reply.size()) {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().kind(), IoErrorKind::InvalidData);
      EXPECT_FALSE(retry::is_transient_io_error(body.error()));
    } else {
      EXPECT_EQ(body, reply);
    }
  }
}

TEST_F(StorageTransfers, ABatchWhoseReplyWasLostCompletesWithTheReceipts) {
  const StorageClient client = storage_client();
  const std::vector<std::string> bodies = {text_bytes(3000), random_bytes(2000)};
  const std::vector<BatchUploadItem> items = {plain_item("a.txt", bodies[0]), plain_item("b.bin", bodies[1])};
  // The service applies the batch, then the connection breaks inside the reply.
  service->inject("POST", kBatch, Fault::real().cut_after_bytes(10));
  auto reply = upload_batch(client, root_id, "plain", items, bodies);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(service->requests_to("POST", kBatch).size(), 2u);
  EXPECT_TRUE(reply->ok);
  ASSERT_EQ(reply->files.size(), 2u);
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].relative_path);
    const auto& result = reply->files[i];
    const auto object = storage->object(session.account_id, "plain", "Documents/" + items[i].relative_path);
    ASSERT_TRUE(object);
    EXPECT_EQ(result.status, "stored");
    EXPECT_EQ(result.file_id, object->file_id);
    EXPECT_EQ(result.revision, 1u);  // applied once
    EXPECT_EQ(result.content_hash, items[i].content_hash);
    EXPECT_EQ(object->blob_sha256, items[i].sha256);
  }
}

TEST_F(StorageTransfers, A429StormDuringConcurrentBatchesStoresEveryFileOnce) {
  // Ten seconds of 429 for every batch, on the real clock, while four workers
  // send their batches; each worker retries as the sync queue does, without
  // end until it is stopped.
  constexpr int kWorkers = 4;
  constexpr int kBatchesEach = 2;
  constexpr int kFilesEach = 3;
  service->inject("POST", kBatch, Fault::reply(429, R"({"error":"slow down"})").with_retry_after("1").lasting(10s));
  struct Sent {
    std::string path;
    std::string sha256;
  };
  std::vector<std::vector<Sent>> sent(kWorkers);
  std::vector<std::string> failures(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      retry::RetryObserverGuard observer(retry::make_retry_observer([](const retry::RetryStatus&) { return true; }));
      const StorageClient client = storage_client();
      for (int b = 0; b < kBatchesEach; ++b) {
        std::vector<BatchUploadItem> items;
        std::vector<std::string> bodies;
        for (int f = 0; f < kFilesEach; ++f) {
          const std::string name = "storm/w" + std::to_string(w) + "-b" + std::to_string(b) + "-f" + std::to_string(f);
          bodies.push_back(f % 2 == 0 ? text_bytes(4000 + f) : random_bytes(3000 + f));
          items.push_back(plain_item(name, bodies.back()));
          sent[w].push_back({name, items.back().sha256});
        }
        auto reply = upload_batch(client, root_id, "plain", items, bodies);
        if (!reply) {
          failures[w] = reply.error().text();
          return;
        }
        if (!reply->ok || reply->files.size() != items.size()) failures[w] = "batch not confirmed";
      }
    });
  }
  for (auto& worker : workers) worker.join();
  for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(failures[w], "") << "worker " << w;
  for (const auto& batch : sent) {
    for (const auto& file : batch) {
      SCOPED_TRACE(file.path);
      const auto object = storage->object(session.account_id, "plain", "Documents/" + file.path);
      ASSERT_TRUE(object);
      EXPECT_EQ(object->blob_sha256, file.sha256);
      EXPECT_EQ(object->revision, 1u);  // stored once
    }
  }
  EXPECT_GT(service->requests_to("POST", kBatch).size(), static_cast<std::size_t>(kWorkers * kBatchesEach));
  EXPECT_LE(storage->max_in_flight(service->https_url()), 4u);
}

}  // namespace
}  // namespace tervox::transport::testing
