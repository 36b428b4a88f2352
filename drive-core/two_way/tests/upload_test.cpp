// The two-way upload against the service double over HTTPS on 127.0.0.1.

#include "tervox/two_way/upload.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <fstream>

#include "files.h"
#include "tervox/store/jobs.h"
#include "tervox/testing/service_fixture.h"
#include "tervox/two_way/journal.h"
#include "tervox/two_way/state_store.h"
#include "two_way_fixture.h"
#include "upload_fixture.h"

// A test seam in this executable only: when armed, the second opening of
// the armed local file (the first one takes its content hash) rewrites the
// file first, so the change lands between the content hash and the staging
// copy or the read of the bytes to send.
// It also counts the files made below `g_watched_folder`.
namespace {
// Compared as text with the path given to `open`, so it must be spelled exactly as the upload
// spells it.
std::string g_edit_on_second_open;  // the local file to rewrite; empty: off
int g_opens_of_edited = 0;
std::string g_watched_folder;  // empty: off
int g_files_made_below = 0;
}  // namespace

// Takes the place of the C library's `open` for calls that resolve to this executable's symbol,
// then forwards to the next definition found by `dlsym`. The signature has to stay that of the C
// function, with the mode as an optional argument.
extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  // The mode is passed only with these flags, and reading an absent variadic argument is
  // undefined. O_TMPFILE shares bits with O_DIRECTORY, so the whole mask is compared; a plain `&`
  // test would also match the opening of a folder.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list rest;
    va_start(rest, flags);
    mode = va_arg(rest, mode_t);
    va_end(rest);
  }
  // Counts openings that may create a file, by path prefix, whether or not the file already
  // existed.
  if ((flags & O_CREAT) != 0 && !g_watched_folder.empty() && std::string_view(path).starts_with(g_watched_folder)) {
    ++g_files_made_below;
  }
  // The counter moves only for the armed path, because `&&` stops before the increment for others.
  // The first opening makes it 1 and passes through; the second makes it 2 and triggers the
  // rewrite.
  if (!g_edit_on_second_open.empty() && g_edit_on_second_open == path && ++g_opens_of_edited == 2) {
    // Disarmed first: the rewrite opens the file too.
    const std::string edited = std::exchange(g_edit_on_second_open, {});
    // The temporary stream is closed at the end of this statement, so the new bytes are in the
    // file before the caller's own opening goes ahead below.
    std::ofstream(edited, std::ios::binary | std::ios::trunc) << "edited while staging";
  }
  return reinterpret_cast<int (*)(const char*, int, ...)>(::dlsym(RTLD_NEXT, "open"))(path, flags, mode);
}

namespace tervox::two_way {
namespace {

namespace fs = std::filesystem;
using transport::testing::Fault;
using two_way::testing::read_file;
using two_way::testing::write_file;

class TwoWayUpload : public two_way::testing::UploadServiceTest {
 protected:
  // `prepare` runs the service fixture's own `SetUp`, so it isn't called here as well.
  void SetUp() override { prepare(store::EncryptionMode::Plain); }

  // Uploads the file at `root_ / relative` for the job that `prepare` stored. Without a base the
  // file counts as new; passing an earlier result as the base makes it the next version of that
  // file.
  std::expected<SyncEntry, TwoWayError> upload(const std::string& relative, const std::optional<SyncEntry>& base = {},
                                               const std::string& area = "plain",
                                               std::optional<tervox_file::MasterKeyView> key = std::nullopt) {
    return two_way_upload(*conn_, *client_, "Docs", area, "job", relative, root_ / relative, base, state_, key);
  }
  std::size_t count(const std::string& method, const std::string& path) {
    return service->requests_to(method, path).size();
  }
  // Counts attempts, refused ones included; each comparison adds 0 or 1.
  std::size_t chunk_puts() {
    std::size_t n = 0;
    for (const auto& r : service->requests()) n += r.method == "PUT" && r.path.find("/chunk") != std::string::npos;
    return n;
  }
  // `extension()` yields only the last suffix, so a "x.upload.tmp" isn't counted.
  std::size_t staging_files() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(state_)) n += e.path().extension() == ".upload";
    return n;
  }
};

// Pins the boundary: 262,144 bytes still go in one request, and one byte more opens a session. The
// fast count stays at 1 after the second upload, so the larger file didn't try the short route
// first.
TEST_F(TwoWayUpload, SmallFilesGoInOneRequestLargerOnesThroughASession) {
  write_file(root_ / "fast.bin", std::string(262144, 'f'));
  write_file(root_ / "slow.bin", std::string(262145, 's'));
  auto fast = upload("fast.bin");
  ASSERT_TRUE(fast) << fast.error().text();
  EXPECT_EQ(count("POST", "/api/v1/storage/resumable/fast"), 1u);
  EXPECT_EQ(count("POST", "/api/v1/storage/resumable/start"), 0u);
  auto slow = upload("slow.bin");
  ASSERT_TRUE(slow) << slow.error().text();
  EXPECT_EQ(count("POST", "/api/v1/storage/resumable/fast"), 1u);
  EXPECT_EQ(count("POST", "/api/v1/storage/resumable/start"), 1u);

  EXPECT_EQ(slow->path, "slow.bin");
  EXPECT_EQ(slow->size, 262145u);
  EXPECT_EQ(slow->hash, operation_id_hash(std::string(262145, 's')));
  const auto stored = service->file(slow->file_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->path, "slow.bin");
  EXPECT_EQ(stored->revision, slow->revision);
  // The confirmed entry is the new baseline, and the session is remembered.
  EXPECT_EQ(
      conn_->query_scalar<std::string>("SELECT entry FROM two_way_baseline WHERE file_id=?1", slow->file_id).value(),
      write_sync_entry(*slow).value());
  // Two uploads but one row: the one-request upload leaves no session behind.
  EXPECT_EQ(conn_->query_scalar<std::int64_t>("SELECT COUNT(*) FROM two_way_uploads").value(), 1);

  // New content of the same file: the base's file id comes back.
  write_file(root_ / "fast.bin", std::string(100, 'g'));
  auto second = upload("fast.bin", *fast);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->file_id, fast->file_id);
  EXPECT_GT(second->revision, fast->revision);
}

// The file has 327,673 bytes: chunks 0 to 3 are full and chunk 4 has 65,529 bytes. The first
// attempt stops at the refused chunk 2, so the second has 2, 3 and 4 left to send.
TEST_F(TwoWayUpload, AResumedAttemptSendsOnlyTheMissingChunks) {
  service->storage().set_chunk_size(65536);
  write_file(root_ / "big.bin", std::string(5 * 65536 - 7, 'b'));
  // The second attempt gets chunk 2 through without a call to `clear_faults`, so the test relies
  // on the fault being used up by its first match.
  service->inject("PUT", "/api/v1/storage/resumable/{id}/chunk/2", Fault::reply(400, "{}", "application/json"));
  ASSERT_FALSE(upload("big.bin"));
  EXPECT_EQ(chunk_puts(), 3u);     // 0, 1, and the refused 2
  EXPECT_EQ(staging_files(), 1u);  // kept for the next attempt
  // Drops the first attempt's requests, so the counts and the path check below see the resumed
  // attempt alone.
  service->clear_requests();
  auto resumed = upload("big.bin");
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ(chunk_puts(), 3u);  // 2, 3, 4
  EXPECT_EQ(staging_files(), 0u);
  for (const auto& r : service->requests()) {
    EXPECT_FALSE(r.path.ends_with("/chunk/0") || r.path.ends_with("/chunk/1")) << r.path;
  }
}

// The missing key has to be noticed before the service hears of the file, hence the check for no
// requests at all. The same file then goes through with a 32-byte key.
TEST_F(TwoWayUpload, EncryptedJobWithoutKeyFailsBeforeAnyRequest) {
  write_file(root_ / "secret.txt", "secret");
  auto r = upload("secret.txt", std::nullopt, "encrypted");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kOpenVaultText);
  EXPECT_TRUE(service->requests().empty());

  std::vector<unsigned char> key(32, 3);
  auto sealed = upload("secret.txt", std::nullopt, "encrypted", tervox_file::MasterKeyView(key.data(), 32));
  ASSERT_TRUE(sealed) << sealed.error().text();
  // The entry carries the hash of the plain content, not of the sealed bytes, so it can be
  // compared with the local file.
  EXPECT_EQ(sealed->hash, operation_id_hash("secret"));
  EXPECT_EQ(service->file(sealed->file_id)->area, "encrypted");
}

// The receipts come with status 200, so only their content can give them away. The first two
// differ from the expected answer in one field, the file id or the hash, and the third has both
// right but says `ok` is false. None may leave a baseline row.
TEST_F(TwoWayUpload, ReceiptsThatConfirmSomethingElseAreRefused) {
  write_file(root_ / "a.txt", "alpha");
  struct Case {
    const char* what;
    std::string receipt;
  } cases[] = {
      {"another file id",
       R"({"ok":true,"file_id":"someone-else","revision":2,"content_hash":")" + operation_id_hash("alpha") + "\"}"},
      {"another hash", R"({"ok":true,"file_id":"f","revision":2,"content_hash":"00"})"},
      {"not ok", R"({"ok":false,"file_id":"f","revision":2,"content_hash":")" + operation_id_hash("alpha") + "\"}"},
  };
  // The base fixes the expected file id as "f"; size 5 is the length of "alpha".
  const SyncEntry base{"f", 1, "a.txt", 5, std::nullopt};
  for (const Case& c : cases) {
    service->inject("POST", "/api/v1/storage/resumable/fast", Fault::reply(200, c.receipt, "application/json"));
    auto r = upload("a.txt", base);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), kUnconfirmedUploadText) << c.what;
  }
  EXPECT_EQ(conn_->query_scalar<std::int64_t>("SELECT COUNT(*) FROM two_way_baseline").value(), 0);
}

// Plants a leftover under the exact name this upload would use. Its bytes don't match the content
// hash, so they must not reach the service.
TEST_F(TwoWayUpload, AStaleStagingFileIsRebuiltOnce) {
  write_file(root_ / "a.txt", "first content");
  // The id is built from the same values the upload uses: "pub-1" is the key of the device stored
  // by `prepare`, and nullopt stands for the missing base. If one differed, the planted file would
  // have another name and the test would prove nothing.
  const std::string op =
      upload_operation_id("pub-1", "Docs", "plain", "job", "a.txt", std::nullopt, operation_id_hash("first content"));
  write_file(state_ / (op + ".upload"), "left by an earlier attempt, other bytes");
  auto r = upload("a.txt");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(service->file(r->file_id)->content_hash, operation_id_hash("first content"));
  // Once the change is on the service its staging copy goes.
  EXPECT_FALSE(fs::exists(state_ / (op + ".upload")));
  EXPECT_FALSE(fs::exists(state_ / (op + ".upload.tmp")));
}

// The same job on a root that another account shares with this one.
class SharedUpload : public TwoWayUpload {
 protected:
  // The base `SetUp` has to come first, since it creates the account session and the client that
  // are used here. Binding the client to "shared-" plus the root's id is what sends the inherited
  // `upload` along the shared route, although it still passes "Docs" as the root name.
  void SetUp() override {
    TwoWayUpload::SetUp();
    const std::string owner = service->add_account("owner2@example.test", "pw");
    shared_root_ = service->add_root(owner, "Team", "sync");
    service->share_root(shared_root_, session.account_id);
    bind_root(*client_, "shared-" + shared_root_);
  }
  std::string uploads() const { return "/api/v1/drive/shared-sync/" + shared_root_ + "/uploads"; }
  // The shared route says "/chunks/" where the storage route says "/chunk/", so requests of the
  // storage route aren't counted here.
  std::size_t part_puts() {
    std::size_t n = 0;
    for (const auto& r : service->requests()) n += r.method == "PUT" && r.path.find("/chunks/") != std::string::npos;
    return n;
  }
  std::string shared_root_;
};

// 150,000 bytes make two full parts and a third of 18,928 bytes.
TEST_F(SharedUpload, PartsThenCompletionBecomeTheSharedRootsFile) {
  const std::string content(150000, 'p');  // three parts of 65,536 bytes
  write_file(root_ / "team/plan.txt", content);
  auto r = upload("team/plan.txt");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(part_puts(), 3u);
  EXPECT_EQ(count("POST", uploads()), 1u);
  const auto file = service->file(r->file_id);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->root_id, shared_root_);
  EXPECT_EQ(file->path, "team/plan.txt");
  EXPECT_EQ(file->content_hash, operation_id_hash(content));
  EXPECT_EQ(r->revision, file->revision);
  // Only the resumable storage route remembers its session.
  EXPECT_EQ(conn_->query_scalar<std::int64_t>("SELECT COUNT(*) FROM two_way_uploads").value(), 0);

  // A new version against the base; an empty file is one empty part.
  write_file(root_ / "team/plan.txt", "");
  auto emptied = upload("team/plan.txt", *r);
  ASSERT_TRUE(emptied) << emptied.error().text();
  EXPECT_EQ(emptied->file_id, r->file_id);
  EXPECT_EQ(emptied->size, 0u);
  // The log wasn't cleared, so this is the three parts from before plus the single empty one.
  EXPECT_EQ(part_puts(), 4u);

  // A stale base is refused by the service.
  write_file(root_ / "team/plan.txt", "again");
  // `*r` still holds the first version's revision, while the emptied version has since moved the
  // file on.
  EXPECT_FALSE(upload("team/plan.txt", *r));
}

// 200,000 bytes make three full parts and a part 3 of 3,392 bytes. Parts 0 and 1 were accepted
// before the refusal, so 2 and 3 remain.
TEST_F(SharedUpload, AResumedAttemptSendsOnlyTheMissingParts) {
  write_file(root_ / "big.bin", std::string(200000, 'q'));  // parts 0..3
  service->inject("PUT", "/api/v1/drive/shared-sync/{share}/uploads/{id}/chunks/2",
                  Fault::reply(400, "{}", "application/json"));
  ASSERT_FALSE(upload("big.bin"));
  EXPECT_EQ(part_puts(), 3u);  // 0, 1, and the refused 2
  service->clear_requests();
  auto resumed = upload("big.bin");
  ASSERT_TRUE(resumed) << resumed.error().text();
  std::vector<std::string> sent;
  for (const auto& req : service->requests()) {
    // Keeps the text after the last slash, the part number. Comparing the whole list below checks
    // the order as well as the selection.
    if (req.method == "PUT") sent.push_back(req.path.substr(req.path.rfind('/') + 1));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"2", "3"}));
}

// Walks through the three steps of a shared upload: the start, the question of which parts have
// arrived, and the completion. Each case spoils the reply of one step and expects that step's own
// error text, so a reply accepted too early would show up as a different error.
TEST_F(SharedUpload, RepliesThatConfirmSomethingElseAreRefused) {
  write_file(root_ / "a.txt", "alpha");
  const std::string h = operation_id_hash("alpha");
  struct Case {
    const char* what;
    std::string pattern;
    std::string reply;
    std::string_view error;
  } cases[] = {
      {"no upload id", uploads(), R"({"chunk_size":10})", kNoUploadIdText},
      {"no part size", uploads(), R"({"upload_id":"u"})", kNoPartSizeText},
      {"part size 0", uploads(), R"({"upload_id":"u","chunk_size":0})", kBadPartSizeText},
      {"no received list", uploads() + "/{id}", R"({"state":"open"})", kNoReceivedPartsText},
      {"no file id", uploads() + "/{id}/complete", R"({"revision":1})", kNoAcceptedFileText},
      {"no revision", uploads() + "/{id}/complete", R"({"file_id":"f"})", kNoAcceptedRevisionText},
      {"another path", uploads() + "/{id}/complete",
       R"({"file_id":"f","revision":1,"path":"b.txt","hash":")" + h + R"(","size":5})", kUnconfirmedSharedText},
      {"revision 0", uploads() + "/{id}/complete",
       R"({"file_id":"f","revision":0,"path":"a.txt","hash":")" + h + R"(","size":5})", kUnconfirmedSharedText},
  };
  for (const Case& c : cases) {
    // The start and the completion are POST requests; only the bare "/{id}" pattern, which asks
    // for the state, is a GET.
    service->inject(c.pattern == uploads() ? "POST" : (c.pattern.ends_with("complete") ? "POST" : "GET"), c.pattern,
                    Fault::reply(200, c.reply, "application/json"));
    auto r = upload("a.txt");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
    // Removes what the case injected, so a reply can't carry over into the next one.
    service->clear_faults();
  }
  // With a base, a receipt naming another file is refused.
  const SyncEntry base{"base-file", 1, "a.txt", 5, std::nullopt};
  // All three steps are answered by injected replies. The "completed" state comes without a list
  // of received parts and must still lead on to the completion. There the path, hash and size
  // match, so the file id "other" instead of "base-file" is what has to cause the refusal.
  service->inject("POST", uploads(), Fault::reply(200, R"({"upload_id":"u","chunk_size":65536})", "application/json"));
  service->inject("GET", uploads() + "/{id}", Fault::reply(200, R"({"state":"completed"})", "application/json"));
  service->inject("POST", uploads() + "/{id}/complete",
                  Fault::reply(200, R"({"file_id":"other","revision":2,"path":"a.txt","hash":")" + h + R"(","size":5})",
                               "application/json"));
  auto other = upload("a.txt", base);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), kUnconfirmedSharedText);
  EXPECT_EQ(conn_->query_scalar<std::int64_t>("SELECT COUNT(*) FROM two_way_baseline").value(), 0);
}

// The counter must restart at 0: after an edit has fired it stays at 2, the next opening would
// make it 3, and the test for 2 would never match again.
void arm_edit_on_second_open(const fs::path& local) {
  g_opens_of_edited = 0;
  g_edit_on_second_open = local.string();
}

// The upload hashes the file once to plan and reads it again to send; an edit between the two must
// stop it before any request. Both ways of reading are covered, and the request log isn't cleared
// between them, so it has to stay empty throughout.
TEST_F(TwoWayUpload, AChangeBetweenTheTwoHashesIsRefused) {
  // A small file read into memory, and one large enough to be staged.
  for (const std::string& content : {std::string("as planned"), std::string(kFastUploadLimit + 1, 'p')}) {
    SCOPED_TRACE(content.size());
    write_file(root_ / "a.txt", content);
    // Armed only after the file is written, so that this write isn't taken for one of the two
    // openings.
    arm_edit_on_second_open(root_ / "a.txt");
    auto r = upload("a.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kChangedWhileStagingText);
    EXPECT_TRUE(service->requests().empty());
    // An empty path shows that the edit did fire; without it the refusal could have had another
    // cause.
    EXPECT_TRUE(g_edit_on_second_open.empty()) << "the file was not opened a second time";
  }
}

TEST_F(TwoWayUpload, ASmallPlainFileGoesFromMemoryAndLeavesNothingInTheStateFolder) {
  const std::string content = "small plain content";
  write_file(root_ / "a.txt", content);
  g_watched_folder = state_.string();
  g_files_made_below = 0;
  auto r = upload("a.txt");
  // Switched off before the assertions, since a failed ASSERT leaves the test at once and the
  // global would stay set for later tests.
  g_watched_folder.clear();
  ASSERT_TRUE(r) << r.error().text();
  const auto stored = service->file(r->file_id);
  ASSERT_TRUE(stored);
  // The stored bytes equal the local ones, so a plain file is sent as it is.
  EXPECT_EQ(read_file(stored->blob), content);
  EXPECT_EQ(g_files_made_below, 0) << "the file was staged";
  EXPECT_EQ(count("POST", "/api/v1/storage/resumable/fast"), 1u);
}

// The same edit on the shared route, which reports it with its own text.
TEST_F(SharedUpload, AChangeBetweenTheTwoHashesIsRefused) {
  write_file(root_ / "a.txt", "as planned");
  arm_edit_on_second_open(root_ / "a.txt");
  auto r = upload("a.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kSharedChangedText);
  EXPECT_TRUE(service->requests().empty());
}

// Fixes the text that is hashed: the values joined by "|" in this order. Without a base, "new" and
// 0 take the places of the file id and revision; with one, they are "f" and 7. The base's size
// isn't part of the key. Changing this format would give an interrupted upload a new id, so its
// staging file would no longer be found.
TEST(UploadOperationId, KeyOfEightValues) {
  EXPECT_EQ(upload_operation_id("d", "R", "plain", "j", "p/q", std::nullopt, "h"),
            operation_id_hash("d|R|plain|j|p/q|new|0|h"));
  EXPECT_EQ(upload_operation_id("d", "R", "plain", "j", "p/q", SyncEntry{"f", 7, "p/q", 1, std::nullopt}, "h"),
            operation_id_hash("d|R|plain|j|p/q|f|7|h"));
}

}  // namespace
}  // namespace tervox::two_way
