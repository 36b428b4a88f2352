// The double keeps one account state: what any upload stores is the drive
// file that the manifest, tombstones, versions and downloads see.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "tervox/platform/clock.h"
#include "upload_calls.h"

namespace tervox::fake_service::testing {
namespace {

using namespace std::chrono_literals;

// The receipt fields an upload of each kind answers for one file.
struct Receipt {
  long status = 0;
  std::string file_id;
  std::uint64_t revision = 0;
  std::string outcome;  // a batch item's status; "" for the other kinds
};

class OneState : public StorageCalls {
 protected:
  void SetUp() override {
    StorageCalls::SetUp();
    root_id = service->add_root(account, "Docs", "mirror");
    service->storage().set_chunk_size(4);  // several chunks for a few bytes
  }

  using Upload = std::function<Receipt(const std::string& relative_path, const std::string& bytes)>;

  Receipt by_fast(const std::string& path, const std::string& bytes) { return by_fast_at("Docs/" + path, bytes); }
  Receipt by_fast_at(const std::string& storage_path, const std::string& bytes) {
    return receipt_of(fast(storage_path, bytes, new_random_id()));
  }
  Receipt by_session(const std::string& path, const std::string& bytes) {
    const CurlReply r = resumable("Docs/" + path, bytes, new_random_id());
    return receipt_of(r);
  }
  Receipt by_batch(const std::string& path, const std::string& bytes) {
    const CurlReply r = batch(root_id, {BatchFile{path, bytes, new_random_id(), std::nullopt}});
    if (r.status != 200) return Receipt{r.status, "", 0, ""};
    const auto item = json(r)["files"][0];
    return Receipt{r.status, item["file_id"], item["revision"], item["status"]};
  }

  // Starts a session for `bytes` at storage path `path`; answers its upload id.
  std::string start_session(const std::string& path, const std::string& bytes) {
    const std::string hash = sha256_hex(bytes);
    const CurlReply started = post("/api/v1/storage/resumable/start", {{"path", path},
                                                                       {"original_size", bytes.size()},
                                                                       {"stored_size", bytes.size()},
                                                                       {"area", "plain"},
                                                                       {"section", "current"},
                                                                       {"operation_id", new_random_id()},
                                                                       {"content_hash", hash},
                                                                       {"blob_sha256", hash},
                                                                       {"expected_revision", 0},
                                                                       {"expected_file_id", nullptr}});
    EXPECT_EQ(started.status, 200) << started.body;
    return started.status == 200 ? json(started)["upload_id"].get<std::string>() : std::string();
  }
  CurlReply put_chunk(const std::string& id, std::size_t index, std::string chunk) {
    CurlRequest r = request("PUT", "/api/v1/storage/resumable/" + id + "/chunk/" + std::to_string(index));
    r.headers.push_back("Content-Type: application/octet-stream");
    r.body = std::move(chunk);
    return perform(r);
  }
  CurlReply complete_session(const std::string& id) {
    return post("/api/v1/storage/resumable/" + id + "/complete", nlohmann::ordered_json::object());
  }

  static Receipt receipt_of(const CurlReply& r) {
    if (r.status != 200) return Receipt{r.status, "", 0, ""};
    const auto body = json(r);
    return Receipt{r.status, body["file_id"], body["revision"], ""};
  }

  std::string root_id;
};

TEST_F(OneState, EveryUploadKindIsTheDriveFileThatEveryReaderSees) {
  const std::vector<std::pair<const char*, Upload>> kinds{
      {"fast", [this](auto& p, auto& b) { return by_fast(p, b); }},
      {"batch", [this](auto& p, auto& b) { return by_batch(p, b); }},
      {"resumable", [this](auto& p, auto& b) { return by_session(p, b); }},
  };
  for (const auto& [kind, upload] : kinds) {
    SCOPED_TRACE(kind);
    const std::string path = std::string("sub/") + kind + ".txt";
    const std::string storage_path = "Docs/" + path;

    const Receipt first = upload(path, "first content");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.revision, 1u);
    auto items = manifest(storage_path);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["path"], storage_path);
    EXPECT_EQ(items[0]["file_id"], first.file_id);
    EXPECT_EQ(items[0]["revision"], 1);
    EXPECT_EQ(items[0]["original_size"], 13);
    EXPECT_EQ(items[0]["content_hash"], sha256_hex("first content"));
    EXPECT_EQ(download(storage_path).body, "first content");
    EXPECT_EQ(service->stored_bytes(first.file_id), "first content");

    // The same bytes again change nothing; new bytes are the next revision.
    const Receipt same = upload(path, "first content");
    EXPECT_EQ(same.file_id, first.file_id);
    EXPECT_EQ(same.revision, 1u);
    if (std::string(kind) == "batch") {
      EXPECT_EQ(same.outcome, "unchanged");
    }
    const Receipt second = upload(path, "second");
    EXPECT_EQ(second.file_id, first.file_id);
    EXPECT_EQ(second.revision, 2u);
    EXPECT_EQ(download(storage_path).body, "second");
    const auto versions = json(get_signed_in("/api/v1/drive/files/" + first.file_id + "/versions"))["items"];
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0]["revision"], 2);
    EXPECT_EQ(versions[0]["stored_size"], 6);

    // A tombstone by the receipt's file id removes it from every reader.
    ASSERT_EQ(tombstone(root_id, first.file_id, 2).status, 200);
    EXPECT_TRUE(manifest(storage_path).empty());
    EXPECT_EQ(download(storage_path).status, 404);
    EXPECT_EQ(tombstone(root_id, first.file_id, 3).status, 404);

    // An upload at the tombstoned place brings the file back, revision growing.
    const Receipt back = upload(path, "third");
    EXPECT_EQ(back.file_id, first.file_id);
    EXPECT_EQ(back.revision, 4u);
    EXPECT_EQ(manifest(storage_path).size(), 1u);
    EXPECT_EQ(download(storage_path).body, "third");
  }
}

TEST_F(OneState, AStoragePathPlacesTheFileInTheRootItNames) {
  const Session other = service->sign_in(service->add_account("other@example.test", "pw"));
  const Session stranger = service->sign_in(service->add_account("stranger@example.test", "pw"));
  const std::string shared_root = service->add_root(other.account_id, "Team", "sync");
  service->share_root(shared_root, account);
  struct Case {
    const char* storage_path;
    const char* root_id;  // the file's root; "" for none
    const char* path;     // under that root
  };
  for (const Case c :
       {Case{"Docs/a/b.txt", root_id.c_str(), "a/b.txt"}, Case{"Team/t.txt", shared_root.c_str(), "t.txt"},
        Case{"Nowhere/x.txt", "", "Nowhere/x.txt"}, Case{"loose.txt", "", "loose.txt"}}) {
    SCOPED_TRACE(c.storage_path);
    const Receipt r = by_fast_at(c.storage_path, "bytes of " + std::string(c.storage_path));
    ASSERT_EQ(r.status, 200);
    const auto file = service->file(r.file_id);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->root_id, c.root_id);
    EXPECT_EQ(file->path, c.path);
    EXPECT_EQ(download(c.storage_path).body, "bytes of " + std::string(c.storage_path));
    // An account without that root does not see the file.
    EXPECT_EQ(download(c.storage_path, std::nullopt, &stranger).status, 404);
  }
  // The manifest lists the account's own roots; files outside roots are not listed.
  const auto items = manifest();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["path"], "Docs/a/b.txt");
  // The root's owner lists what the account stored in the shared root.
  const auto owners = json(get_as(other, "/api/v1/storage/manifest?area=plain&prefix="))["items"];
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0]["path"], "Team/t.txt");
}

TEST_F(OneState, AScriptedFileWithContentIsServedAndReadable) {
  FileSpec spec;
  spec.root_id = root_id;
  spec.path = "scripted.txt";
  spec.content = "scripted bytes";
  const std::string id = service->add_file(spec);
  EXPECT_EQ(service->file(id)->original_size, 14u);
  EXPECT_EQ(service->file(id)->stored_size, 14u);
  EXPECT_EQ(service->stored_bytes(id), "scripted bytes");
  EXPECT_EQ(download("Docs/scripted.txt").body, "scripted bytes");
  EXPECT_EQ(service->file_at(account, "plain", "Docs/scripted.txt")->id, id);
  // Stored bytes of another length than the plain size (a container) are
  // served whole.
  FileSpec sealed;
  sealed.root_id = root_id;
  sealed.area = "encrypted";
  sealed.path = "sealed.bin";
  sealed.size = 3;
  sealed.content = "container bytes";
  const std::string sealed_id = service->add_file(sealed);
  EXPECT_EQ(service->file(sealed_id)->original_size, 3u);
  EXPECT_EQ(service->file(sealed_id)->stored_size, 15u);
  CurlRequest encrypted = request("GET", "/api/v1/storage/download?path=Docs%2Fsealed.bin&area=encrypted");
  EXPECT_EQ(perform(encrypted).body, "container bytes");
  // A new content over it replaces the stored bytes at the next revision.
  const Receipt r = by_fast("scripted.txt", "uploaded");
  EXPECT_EQ(r.file_id, id);
  EXPECT_EQ(r.revision, 2u);
  EXPECT_EQ(service->stored_bytes(id), "uploaded");
}

// An upload applied once, whose reply was lost, is answered with its first
// receipt when the client sends it again, even though the expected revision
// it carries is no longer the current one.
TEST_F(OneState, ARepeatedOperationIsAnsweredWithItsFirstReceipt) {
  const Receipt base = by_fast("r.txt", "v1");
  ASSERT_EQ(base.revision, 1u);

  const std::string fast_op = new_random_id();
  const CurlReply applied = fast("Docs/r.txt", "v2", fast_op, 1);
  ASSERT_EQ(applied.status, 200) << applied.body;
  const CurlReply again = fast("Docs/r.txt", "v2", fast_op, 1);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, applied.body);

  // A batch whose reply is cut after the double applied it.
  std::vector<BatchFile> files{BatchFile{"r.txt", "v3", new_random_id(), 2},
                               BatchFile{"new.txt", "fresh", new_random_id(), 0}};
  service->inject("POST", "/api/v1/storage/sync/batch", Fault::real().cut_after_bytes(10));
  EXPECT_NE(batch(root_id, files).code, CURLE_OK);
  EXPECT_EQ(service->file(base.file_id)->revision, 3u);
  const CurlReply resent = batch(root_id, files);
  ASSERT_EQ(resent.status, 200) << resent.body;
  const auto reply = json(resent);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["stored_bytes"], 0);
  ASSERT_EQ(reply["files"].size(), 2u);
  EXPECT_EQ(reply["files"][0]["file_id"], base.file_id);
  EXPECT_EQ(reply["files"][0]["revision"], 3);
  EXPECT_EQ(reply["files"][0]["status"], "stored");
  EXPECT_EQ(reply["files"][0]["content_hash"], sha256_hex("v3"));
  EXPECT_EQ(reply["files"][1]["revision"], 1);
  EXPECT_EQ(reply["files"][1]["status"], "stored");
  EXPECT_EQ(service->file(base.file_id)->versions.size(), 3u);  // nothing stored twice

  // The same operation id for another place is refused, not answered.
  EXPECT_EQ(fast("Docs/elsewhere.txt", "v2", fast_op).status, 409);
  const auto reused = json(batch(root_id, {BatchFile{"elsewhere.txt", "v3", files[0].operation_id, std::nullopt}}));
  EXPECT_EQ(reused["ok"], false);
  EXPECT_EQ(reused["files"][0]["status"], "operation_reused");
  EXPECT_FALSE(service->file_at(account, "plain", "Docs/elsewhere.txt"));
}

// The session's hash is checked over the assembled bytes whatever order the
// chunks came in, and again after a chunk is written anew.
TEST_F(OneState, ASessionChecksTheAssembledBytesWhateverTheChunkOrder) {
  const std::string bytes = "0123456789ab";  // chunks of 4: three of them
  const std::string id = start_session("Docs/s.bin", bytes);
  ASSERT_FALSE(id.empty());
  const auto put = [&](int index, const std::string& chunk) { EXPECT_EQ(put_chunk(id, index, chunk).status, 200); };
  const auto complete = [&] { return complete_session(id).status; };
  put(2, "89ab");  // before the chunks ahead of it: read back once they are in
  put(0, "XXXX");  // bytes that are not the file's
  put(1, "4567");
  EXPECT_EQ(complete(), 400);
  put(0, "0123");  // written anew
  EXPECT_EQ(complete(), 200);
  EXPECT_EQ(download("Docs/s.bin").body, bytes);
}

// Chunks sent side by side, some twice, are written and hashed without
// holding up one another; the completion still checks the bytes as the last
// write of each chunk left them.
TEST_F(OneState, ChunksSentSideBySideAreCheckedAsTheyWereLastWritten) {
  constexpr std::size_t kChunk = 4096;
  constexpr std::size_t kChunks = 48;
  service->storage().set_chunk_size(kChunk);
  std::string bytes(kChunk * kChunks - 100, '\0');  // the last chunk short
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / kChunk) % 251);
  for (const bool last_write_right : {true, false}) {
    SCOPED_TRACE(last_write_right ? "every chunk last written right" : "chunk 7 last written wrong");
    const std::string path = last_write_right ? "Docs/side-by-side.bin" : "Docs/spoiled.bin";
    const std::string id = start_session(path, bytes);
    ASSERT_FALSE(id.empty());
    const auto put = [&](std::size_t index, std::string chunk) {
      const CurlReply reply = put_chunk(id, index, std::move(chunk));
      EXPECT_EQ(reply.status, 200) << index << ": " << reply.body;
    };
    // From the last chunk down; every fifth is first sent with other bytes
    // and then again, and chunk 7 of the second session ends wrong.
    std::atomic<std::size_t> next{0};
    const auto sender = [&] {
      for (std::size_t n; (n = next.fetch_add(1)) < kChunks;) {
        const std::size_t index = kChunks - 1 - n;
        const std::string right = bytes.substr(index * kChunk, kChunk);
        const std::string wrong(right.size(), 'X');
        const bool ends_wrong = !last_write_right && index == 7;
        if (index % 5 == 0 || ends_wrong) put(index, ends_wrong ? right : wrong);
        put(index, ends_wrong ? wrong : right);
      }
    };
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) senders.emplace_back(sender);
    for (std::thread& t : senders) t.join();
    const CurlReply completed = complete_session(id);
    if (last_write_right) {
      EXPECT_EQ(completed.status, 200) << completed.body;
      EXPECT_EQ(download(path).body, bytes);
    } else {
      EXPECT_EQ(completed.status, 400) << completed.body;
      EXPECT_EQ(json(completed)["error"], "sha256_mismatch");
      EXPECT_FALSE(service->file_at(account, "plain", path));
    }
  }
}

// Chunks that arrive in order are hashed as they come in, beside the chunk
// requests. The completion still refuses a session with a chunk missing, and
// one whose chunk, long hashed, was then written again with other bytes, and
// accepts it once that chunk is written right.
TEST_F(OneState, ChunksHashedAsTheyArriveStillLeaveTheCompletionExact) {
  constexpr std::size_t kChunk = 4096;
  constexpr std::size_t kChunks = 64;
  constexpr std::size_t kLeftOut = 40;
  constexpr std::size_t kRewritten = 3;
  service->storage().set_chunk_size(kChunk);
  std::string bytes(kChunk * kChunks - 7, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 97) % 253);
  const auto right = [&](std::size_t index) { return bytes.substr(index * kChunk, kChunk); };
  const auto wrong = [&](std::size_t index) { return std::string(right(index).size(), 'X'); };
  const std::string id = start_session("Docs/in-order.bin", bytes);
  ASSERT_FALSE(id.empty());
  const auto put = [&](std::size_t index, const std::string& chunk) {
    const CurlReply reply = put_chunk(id, index, chunk);
    EXPECT_EQ(reply.status, 200) << index << ": " << reply.body;
  };

  // Ascending, side by side; every seventh chunk first with other bytes.
  std::atomic<std::size_t> next{0};
  const auto sender = [&] {
    for (std::size_t index; (index = next.fetch_add(1)) < kChunks;) {
      if (index == kLeftOut) continue;
      if (index % 7 == 0) put(index, wrong(index));
      put(index, right(index));
    }
  };
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) senders.emplace_back(sender);
  for (std::thread& t : senders) t.join();

  const CurlReply missing = complete_session(id);
  EXPECT_EQ(missing.status, 409) << missing.body;
  EXPECT_EQ(json(missing)["missing"], nlohmann::json::array({kLeftOut}));

  put(kLeftOut, right(kLeftOut));
  put(kRewritten, wrong(kRewritten));
  const CurlReply spoiled = complete_session(id);
  EXPECT_EQ(spoiled.status, 400) << spoiled.body;
  EXPECT_EQ(json(spoiled)["error"], "sha256_mismatch");
  EXPECT_FALSE(service->file_at(account, "plain", "Docs/in-order.bin"));

  put(kRewritten, right(kRewritten));
  const CurlReply completed = complete_session(id);
  EXPECT_EQ(completed.status, 200) << completed.body;
  EXPECT_EQ(download("Docs/in-order.bin").body, bytes);
}

TEST_F(OneState, ADownloadAnswersARangeOfTheStoredBytes) {
  ASSERT_EQ(by_fast("ten.bin", "0123456789").status, 200);
  struct Case {
    std::optional<std::string> range;
    long status;
    std::string body;
    std::optional<std::string> content_range;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, 200, "0123456789", std::nullopt},
           {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
           {"bytes=7-", 206, "789", "bytes 7-9/10"},
           {"bytes=-3", 206, "789", "bytes 7-9/10"},
           {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
           {"bytes=8-100", 206, "89", "bytes 8-9/10"},
           {"bytes=9-9", 206, "9", "bytes 9-9/10"},
           {"bytes=10-", 416, "", "bytes */10"},
           {"bytes=-0", 416, "", "bytes */10"},
           // Several ranges are answered with the whole object, as the standard allows.
           {"bytes=0-1,4-5", 200, "0123456789", std::nullopt},
       }) {
    SCOPED_TRACE(c.range.value_or("no range"));
    const CurlReply r = download("Docs/ten.bin", c.range);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 416) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.header("Content-Range"), c.content_range);
  }
}

TEST_F(OneState, AFaultCanLastASpanOfTimeOnTheServiceClock) {
  platform::FakeClock clock;
  service->set_clock(clock);
  const std::string route = "/api/v1/drive/capabilities";
  service->inject(
      "GET", route,
      {Fault::reply(429, R"({"error":"slow down"})").with_retry_after("1").lasting(10s), Fault::reply(503)});
  // The span starts with the first request it answers, not at injection.
  clock.advance(1h);
  for (const auto step : {0s, 4s, 5s}) {
    clock.advance(step);
    const CurlReply r = get_signed_in(route);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.header("Retry-After"), "1");
  }
  clock.advance(1s);  // 10 s after the first
  EXPECT_EQ(get_signed_in(route).status, 503);
  EXPECT_EQ(get_signed_in(route).status, 200);
  EXPECT_EQ(service->pending_faults(), 0u);
  service->set_clock(platform::system_clock());
}

}  // namespace
}  // namespace tervox::fake_service::testing
