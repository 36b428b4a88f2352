// The two-way client against the service double over HTTPS on 127.0.0.1.

#include "tervox/two_way/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files.h"
#include "tervox/testing/service_fixture.h"
#include "tervox/two_way/conflicts.h"
#include "tervox/two_way/journal.h"
#include "two_way_fixture.h"

namespace tervox::two_way {
namespace {

namespace fs = std::filesystem;
using fake_service::FileSpec;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using transport::testing::Fault;
using two_way::testing::read_file;
using two_way::testing::write_file;

std::string H(const std::string& s) { return operation_id_hash(s); }

class TwoWayClientTest : public transport::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    root_id_ = service->add_root(session.account_id, "Docs", "sync");
  }

  transport::ClientSettings settings() const {
    transport::ClientSettings s;
    s.extra_ca_file = ca();
    return s;
  }

  // Empty arguments stand for the service's HTTPS address and the root owner's session. The test
  // of shared roots passes the guest's session instead.
  TwoWayClient make_client(const std::string& base_url = "", const std::string& session_text = "") {
    auto c = new_two_way_client(base_url.empty() ? service->https_url() : base_url,
                                session_text.empty() ? session.session_text() : session_text, settings());
    EXPECT_TRUE(c) << c.error().text();
    return std::move(*c);
  }

  // Size and hash follow from the content unless a hash is given; the returned file id is what
  // entries and request paths in the tests use.
  std::string add(const std::string& path, const std::string& content, const std::string& area = "plain",
                  std::optional<std::string> hash = std::nullopt) {
    return service->add_file(FileSpec{root_id_, area, path, content.size(), hash ? hash : H(content), content, 0});
  }

  // A second account that sees the root as "shared-" + id.
  std::string shared_session() {
    const std::string other = service->add_account("guest@example.test", "pw");
    service->share_root(root_id_, other);
    return service->sign_in(other).session_text();
  }

  // Each call draws a new operation id, so two bodies with equal fields are still two operations.
  // To repeat one operation, send the same body again, as MoveRefusalsAndRepeats does.
  nlohmann::ordered_json move_body(const std::string& destination, std::uint64_t expected, const std::string& root) {
    nlohmann::ordered_json b = nlohmann::ordered_json::object();
    b["destination"] = destination;
    b["expected_revision"] = expected;
    b["operation_id"] = new_random_id();
    b["root_id"] = root;
    return b;
  }

  std::string root_id_;
  two_way::testing::ScratchDir scratch_;
};

TEST_F(TwoWayClientTest, BaseUrlIsCheckedAndTrimmedAndRequestsCarryOnlyTheCookie) {
  auto bad = new_two_way_client("https://example.test/api", session.session_text());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Базовый URL API должен быть HTTPS origin без пути, параметров и учётных данных");

  const TwoWayClient client = make_client(service->https_url() + "//");
  EXPECT_EQ(client.base_url, service->https_url());
  ASSERT_TRUE(fetch_remote_state(client, root_id_, "plain"));
  const auto logged = service->requests_to("GET", "/api/v1/drive/sync-state/" + root_id_);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "/api/v1/drive/sync-state/" + root_id_ + "?area=plain");
  EXPECT_EQ(logged[0].header("Cookie"), session.cookie_header());
  EXPECT_FALSE(logged[0].header("User-Agent"));
}

TEST_F(TwoWayClientTest, RemoteStateFollowsUploadsMovesAndTombstones) {
  const TwoWayClient client = make_client();
  const std::string a = add("b/a.txt", "alpha");
  const std::string z = add("z.txt", "zulu");
  service->add_file(FileSpec{root_id_, "plain", "nohash.txt", 3, std::nullopt, std::nullopt, 0});
  add("secret.bin", "sealed", "encrypted");

  auto state = fetch_remote_state(client, root_id_, "plain");
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->root_id, root_id_);
  EXPECT_EQ(state->area, "plain");
  EXPECT_TRUE(state->complete);
  ASSERT_EQ(state->items.size(), 3u);
  EXPECT_EQ(state->items[0], (SyncEntry{a, 1, "b/a.txt", 5, H("alpha")}));
  // Items are ordered by path, not by insertion: nohash.txt was added after z.txt and still comes
  // second.
  EXPECT_EQ(state->items[1].hash, std::nullopt);
  EXPECT_TRUE(state->deleted.empty());

  auto moved = remote_file_op(client, move_path(a).value(), move_body("c/a.txt", 1, root_id_));
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ((*moved)["revision"], 2);
  nlohmann::ordered_json tomb = nlohmann::ordered_json::object();
  tomb["expected_revision"] = 1;
  tomb["operation_id"] = new_random_id();
  tomb["root_id"] = root_id_;
  ASSERT_TRUE(remote_file_op(client, tombstone_path(z).value(), tomb));

  auto after = fetch_remote_state(client, root_id_, "plain");
  ASSERT_TRUE(after);
  EXPECT_GT(after->cursor, state->cursor);
  EXPECT_EQ(after->items[0], (SyncEntry{a, 2, "c/a.txt", 5, H("alpha")}));
  // A tombstone counts as a new revision: the file expected at 1 is reported as deleted at 2.
  EXPECT_EQ(after->deleted, (std::vector<DeletedEntry>{{z, 2}}));
  EXPECT_EQ(fetch_remote_state(client, root_id_, "encrypted").value().items.size(), 1u);
}

TEST_F(TwoWayClientTest, StatePathsArriveAsTheyWereStored) {
  const TwoWayClient client = make_client();
  // JSON must escape the quote, the backslash and the control characters below 0x20, while 0x7f
  // and the Cyrillic may travel as they are. In the literals the dot after \x1f and \x7f also ends
  // the hex escape; a letter from a to f there would be read as part of it.
  const std::vector<std::string> paths = {"q\"uote/back\\slash.txt", "tab\there\nline\x01\x1f.txt",
                                          "Документы/отчёт ✓.txt", "del\x7f.txt"};
  for (const std::string& path : paths) add(path, path);
  auto state = fetch_remote_state(client, root_id_, "plain");
  ASSERT_TRUE(state) << state.error().text();
  std::vector<std::string> seen;
  for (const SyncEntry& item : state->items) seen.push_back(item.path);
  EXPECT_THAT(seen, ::testing::UnorderedElementsAreArray(paths));
}

TEST_F(TwoWayClientTest, MoveRefusalsAndRepeats) {
  const TwoWayClient client = make_client();
  const std::string a = add("a.txt", "alpha");
  add("taken.txt", "other");
  const auto body = move_body("b.txt", 1, root_id_);
  ASSERT_TRUE(remote_file_op(client, move_path(a).value(), body));
  // The body still expects revision 1 while the file is now at 2. Its repeated operation id gets
  // the first answer again instead of a refusal as stale.
  auto repeat = remote_file_op(client, move_path(a).value(), body);
  ASSERT_TRUE(repeat) << repeat.error().text();  // the same move again answers the same
  EXPECT_EQ((*repeat)["revision"], 2);

  // The file is at b.txt with revision 2 by now. All but the stale case send 2, so the destination
  // or the root is the one thing left to refuse.
  struct Case {
    const char* what;
    nlohmann::ordered_json body;
    const char* status;
  } cases[] = {
      {"stale revision", move_body("c.txt", 1, root_id_), "409"},
      {"destination taken", move_body("taken.txt", 2, root_id_), "409"},
      {"destination escapes", move_body("../x.txt", 2, root_id_), "400"},
      {"unknown root", move_body("c.txt", 2, "nope"), "404"},
  };
  for (const Case& c : cases) {
    auto r = remote_file_op(client, move_path(a).value(), c.body);
    ASSERT_FALSE(r) << c.what;
    EXPECT_THAT(r.error().text(), HasSubstr(c.status)) << c.what;
  }
  EXPECT_EQ(service->file(a)->path, "b.txt");
}

TEST_F(TwoWayClientTest, SharedRootsUseTheirOwnPaths) {
  TwoWayClient client = make_client("", shared_session());
  const std::string shared = "shared-" + root_id_;
  // bind_root drops the shared- prefix and keeps the rest in shared_root, from then on the id in
  // the request path. Root ids in the state reply, the bodies and the download query keep the
  // prefix.
  bind_root(client, shared);
  ASSERT_EQ(client.shared_root, root_id_);
  const std::string a = add("a.txt", "alpha");
  const std::string b = add("b.txt", "bravo");

  auto state = fetch_remote_state(client, shared, "plain");
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->root_id, shared);
  EXPECT_EQ(service->requests_to("GET", "/api/v1/drive/shared-sync/" + root_id_ + "/state").size(), 1u);

  // move_path knows nothing of shares and gives a sync-files path; remote_file_op turns it into
  // the shared-sync path checked below.
  ASSERT_TRUE(remote_file_op(client, move_path(a).value(), move_body("moved.txt", 1, shared)));
  EXPECT_EQ(service->requests_to("POST", "/api/v1/drive/shared-sync/" + root_id_ + "/files/" + a + "/move").size(), 1u);
  nlohmann::ordered_json tomb = nlohmann::ordered_json::object();
  tomb["expected_revision"] = 1;
  tomb["operation_id"] = new_random_id();
  tomb["root_id"] = shared;
  ASSERT_TRUE(remote_file_op(client, tombstone_path(b).value(), tomb));
  EXPECT_EQ(service->requests_to("POST", "/api/v1/drive/shared-sync/" + root_id_ + "/files/" + b + "/tombstone").size(),
            1u);
  EXPECT_TRUE(service->file(b)->deleted);

  const fs::path dest = scratch_.path / "dl" / "moved.txt";
  auto got =
      download_remote_version(client, shared, "plain", SyncEntry{a, 2, "moved.txt", 5, H("alpha")}, dest, std::nullopt);
  ASSERT_TRUE(got) << got.error().text();
  const auto dl = service->requests_to("GET", "/api/v1/drive/shared-sync/" + root_id_ + "/files/" + a + "/download");
  ASSERT_EQ(dl.size(), 1u);
  EXPECT_EQ(dl[0].query_value("root_id"), shared);
  EXPECT_EQ(dl[0].query_value("revision"), "2");

  // Another share's tombstone path does not reach this root's files.
  tomb["operation_id"] = new_random_id();
  tomb["root_id"] = "shared-other";
  EXPECT_FALSE(remote_file_op(client, tombstone_path(a).value(), tomb));
}

TEST_F(TwoWayClientTest, IdentifiersAreOneEncodedSegmentAndUnusableOnesAreNeverSent) {
  // Slash, space and percent sign become %2F, %20 and %25, so an id cannot add a path segment of
  // its own.
  EXPECT_EQ(move_path("a/b c%").value(), "/api/v1/drive/sync-files/a%2Fb%20c%25/move");
  TwoWayClient client = make_client();
  // Percent-encoding leaves dots as they are, and URL resolution folds . and .. segments, which
  // would lead to another path. Such ids therefore fail before a request is made.
  for (const char* id : {"", ".", ".."}) {
    EXPECT_FALSE(move_path(id)) << id;
    EXPECT_FALSE(tombstone_path(id)) << id;
    EXPECT_FALSE(fetch_remote_state(client, id, "plain")) << id;
    EXPECT_FALSE(download_remote_version(client, root_id_, "plain", SyncEntry{id, 1, "x", 1, std::nullopt},
                                         scratch_.path / "x.txt", std::nullopt))
        << id;
  }
  // Without its prefix the id is just .., the same unusable segment.
  bind_root(client, "shared-..");
  EXPECT_FALSE(fetch_remote_state(client, "shared-..", "plain"));
  // No request was logged, so all these failures were decided on the client's side.
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(TwoWayClientTest, StateRepliesAreRetriedOrRefused) {
  const TwoWayClient client = make_client();
  // The faults are served one request each, in order: 503, 502, then the real reply, which makes
  // three requests.
  service->inject("GET", "/api/v1/drive/sync-state/{id}", {Fault::reply(503), Fault::reply(502)});
  ASSERT_TRUE(fetch_remote_state(client, root_id_, "plain"));
  EXPECT_EQ(service->requests_to("GET", "/api/v1/drive/sync-state/" + root_id_).size(), 3u);

  // These replies have status 200 and fail in reading: a required field left out, text after the
  // complete object, a negative number for an unsigned cursor. The item without a hash in the
  // second is not what fails.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"root_id":"r","area":"plain","cursor":1,"items":[],"deleted":[]})",
       "Некорректный ответ сервера: missing field `complete`"},
      {R"({"root_id":"r","area":"plain","cursor":1,"complete":true,"items":[{"file_id":"f","revision":1,"path":"p","size":1}],"deleted":[]} [])",
       "Некорректный ответ сервера: trailing characters"},
      {R"({"root_id":"r","area":"plain","cursor":-1,"complete":true,"items":[],"deleted":[]})",
       "Некорректный ответ сервера: invalid value: integer, expected u64"},
  };
  for (const Case& c : cases) {
    // Only one fault is queued per case. A client that repeated the request would meet the real
    // reply and succeed, so the failure also shows that an unreadable 200 is not retried; the same
    // holds for the 403 below.
    service->inject("GET", "/api/v1/drive/sync-state/{id}", Fault::reply(200, c.body, "application/json"));
    auto r = fetch_remote_state(client, root_id_, "plain");
    ASSERT_FALSE(r) << c.body;
    EXPECT_THAT(r.error().text(), StartsWith(c.error));
  }
  service->inject("GET", "/api/v1/drive/sync-state/{id}", Fault::reply(403, "{}", "application/json"));
  EXPECT_FALSE(fetch_remote_state(client, root_id_, "plain"));
}

class VersionDownload : public TwoWayClientTest {
 protected:
  // The folder stage does not exist yet, so the download has to create it. scratch_ belongs to the
  // base class and is therefore constructed before these members.
  fs::path dest_ = scratch_.path / "stage" / "report.docx";
  // An encrypted version is first stored as received, under the destination's name with the
  // extension .raw, and then decrypted into dest_.
  fs::path raw_ = scratch_.path / "stage" / "report.raw";
  std::vector<unsigned char> key_ = std::vector<unsigned char>(32, 7);
  tervox_file::MasterKeyView key() const { return tervox_file::MasterKeyView(key_.data(), 32); }

  // A container of `plain` under the test key, stored as an encrypted file.
  std::string add_encrypted(const std::string& plain) {
    write_file(scratch_.path / "plain.src", plain);
    auto info = tervox_file::encrypt_file(scratch_.path / "plain.src", scratch_.path / "sealed.tervox", key());
    EXPECT_TRUE(info) << info.error().text();
    const std::string sealed = read_file(scratch_.path / "sealed.tervox").value();
    // Size and hash describe the plain text, while the content is the sealed container. An entry
    // for this file is therefore checked after decryption: "secret plain text" has 17 bytes
    // whatever the container's length.
    return service->add_file(
        FileSpec{root_id_, "encrypted", "report.docx", plain.size(), H(plain), sealed, sealed.size()});
  }
  void expect_no_temporaries() {
    EXPECT_FALSE(fs::exists(raw_));
    EXPECT_FALSE(fs::exists(dest_));
  }
};

TEST_F(VersionDownload, PlainAndEncryptedVersionsArriveVerified) {
  const TwoWayClient client = make_client();
  const std::string plain_id = add("report.docx", "plain bytes");
  auto plain = download_remote_version(
      client, root_id_, "plain", SyncEntry{plain_id, 1, "report.docx", 11, H("plain bytes")}, dest_, std::nullopt);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, H("plain bytes"));
  EXPECT_EQ(read_file(dest_), "plain bytes");
  EXPECT_FALSE(fs::exists(raw_));
  // Removed so that the next download cannot pass on the file of the one before.
  fs::remove(dest_);

  // Without a hash the size alone is checked.
  ASSERT_TRUE(download_remote_version(client, root_id_, "plain",
                                      SyncEntry{plain_id, 1, "report.docx", 11, std::nullopt}, dest_, std::nullopt));
  fs::remove(dest_);

  const std::string sealed_id = add_encrypted("secret plain text");
  const SyncEntry entry{sealed_id, 1, "report.docx", 17, H("secret plain text")};
  auto no_key = download_remote_version(client, root_id_, "encrypted", entry, dest_, std::nullopt);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().text(), kOpenVaultText);
  // The missing key is noticed before the transfer, so the service saw no download.
  EXPECT_TRUE(service->requests_to("GET", "/api/v1/drive/sync-files/" + sealed_id + "/download").empty());

  // A raw file left by a crash does not block the version.
  write_file(raw_, "stale raw bytes of an earlier attempt");
  // The raw file now holds bytes from elsewhere; they must be replaced, or decryption would read
  // the wrong container.
  auto opened = download_remote_version(client, root_id_, "encrypted", entry, dest_, key());
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(read_file(dest_), "secret plain text");
  EXPECT_FALSE(fs::exists(raw_));
}

TEST_F(VersionDownload, FailuresLeaveNeitherRawFileNorDestination) {
  const TwoWayClient client = make_client();
  const std::string plain_id = add("report.docx", "plain bytes");
  const std::string sealed_id = add_encrypted("secret plain text");
  // Same length as the real key but other bytes, so the failure comes from decryption and not from
  // the key's form.
  std::vector<unsigned char> wrong(32, 9);
  // The stored files are 11 and 17 bytes long and at revision 1; each case gets the hash, size,
  // revision or key wrong. With size 99 and no hash, decryption succeeds and the length comparison
  // is what fails.
  struct Case {
    const char* what;
    std::string area;
    SyncEntry entry;
    bool wrong_key;
    std::string error;  // a part of the text
  } cases[] = {
      {"plain, other hash", "plain", SyncEntry{plain_id, 1, "r", 11, H("other")}, false, "hash"},
      {"plain, other size", "plain", SyncEntry{plain_id, 1, "r", 12, std::nullopt}, false, ""},
      {"plain, old revision", "plain", SyncEntry{plain_id, 7, "r", 11, std::nullopt}, false, "404"},
      {"encrypted, wrong key", "encrypted", SyncEntry{sealed_id, 1, "r", 17, H("secret plain text")}, true, ""},
      {"encrypted, other plain hash", "encrypted", SyncEntry{sealed_id, 1, "r", 17, H("other")}, false, ""},
      {"encrypted, other plain size", "encrypted", SyncEntry{sealed_id, 1, "r", 99, std::nullopt}, false,
       std::string(kVersionMismatchText)},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case in a folder of its own: a failed transfer keeps its part
    // file for a resume, which another download would not take over.
    dest_ = scratch_.path / ("case" + std::to_string(++n)) / "report.docx";
    // n was raised on the line above, so both paths share a folder. With the lines swapped, raw_
    // would name the previous case's folder.
    raw_ = scratch_.path / ("case" + std::to_string(n)) / "report.raw";
    auto r = download_remote_version(client, root_id_, c.area, c.entry, dest_,
                                     c.wrong_key ? tervox_file::MasterKeyView(wrong.data(), 32) : key());
    ASSERT_FALSE(r) << c.what;
    EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.what;
    SCOPED_TRACE(c.what);
    expect_no_temporaries();
  }
}

// The conflict functions reach the store in two ways: record_conflict and forget_conflict use the
// open conn_, while resolve_conflict and list_pending get the path db_. Both must mean the same
// file, or a decision would not be seen by the next recording.
class Conflicts : public TwoWayClientTest {
 protected:
  void SetUp() override {
    TwoWayClientTest::SetUp();
    auto conn = store::open_store(db_);
    ASSERT_TRUE(conn) << conn.error().text();
    conn_.emplace(std::move(*conn));
    ASSERT_TRUE(two_way_schema(*conn_));
    fs::create_directories(state_);
    client_.emplace(make_client());
  }
  // Job, path and area are fixed, so only the two sides vary. The answer is the decision on file
  // for exactly these sides, or nullopt while there is none.
  std::expected<std::optional<std::string>, TwoWayError> record(const std::optional<std::string>& local,
                                                                const std::optional<SyncEntry>& server) {
    return record_conflict(*conn_, "job", "doc.txt", local, server, *client_, root_id_, "plain", state_, std::nullopt);
  }
  std::size_t downloads(const std::string& file_id) {
    return service->requests_to("GET", "/api/v1/drive/sync-files/" + file_id + "/download").size();
  }
  // Joins the row into one string; ifnull is needed because || with a NULL operand gives NULL. An
  // absent row is nullopt.
  std::optional<std::string> row() {
    auto v = conn_->query_optional<std::string>(
        "SELECT fingerprint || '|' || ifnull(remote_copy,'NULL') || '|' || ifnull(resolution,'NULL') FROM "
        "two_way_conflicts WHERE job_id='job' AND path='doc.txt'");
    return v.value_or(std::nullopt);
  }

  fs::path db_ = scratch_.path / "drive.sqlite";
  fs::path state_ = scratch_.path / "job-state";
  std::optional<store::StoreConnection> conn_;
  std::optional<TwoWayClient> client_;
};

TEST_F(Conflicts, FiledOnceDecidedAndRefiledWhenASideChanges) {
  const std::string id = add("doc.txt", "server text");
  const SyncEntry server{id, 1, "doc.txt", 11, H("server text")};
  const std::string fp = conflict_fingerprint(H("local text"), server).value();
  // The fingerprint is the hash of a compact JSON array, local hash first, then the server entry.
  // A change in the spacing, order or fields of this text would make conflicts already on file
  // look new.
  EXPECT_EQ(fp, H("[\"" + H("local text") + "\"," + write_sync_entry(server).value() + "]"));

  EXPECT_EQ(record(H("local text"), server).value(), std::nullopt);
  const fs::path copy = state_ / ("conflict-" + fp);
  EXPECT_EQ(read_file(copy), "server text");
  EXPECT_EQ(row(), fp + "|" + copy.string() + "|NULL");
  // Same sides, same fingerprint: the row and its copy stay, and the download count below remains
  // 1.
  EXPECT_EQ(record(H("local text"), server).value(), std::nullopt);
  EXPECT_EQ(downloads(id), 1u);

  ASSERT_TRUE(resolve_conflict(db_, "job", "doc.txt", "remote"));
  ASSERT_TRUE(resolve_conflict(db_, "job", "doc.txt", "both"));  // a later choice replaces the earlier
  EXPECT_EQ(record(H("local text"), server).value(), "both");
  EXPECT_EQ(downloads(id), 1u);

  // The local side changed again: a new conflict, the decision dropped.
  EXPECT_EQ(record(H("edited again"), server).value(), std::nullopt);
  EXPECT_THAT(*row(), ::testing::EndsWith("|NULL"));
  // The server entry is the same, but the copy's name contains the fingerprint, so the new
  // conflict fetches a copy of its own.
  EXPECT_EQ(downloads(id), 2u);

  // The server deleted its file: no copy; the local file deleted: null first.
  EXPECT_EQ(record(H("edited again"), std::nullopt).value(), std::nullopt);
  EXPECT_THAT(*row(), ::testing::HasSubstr("|NULL|NULL"));
  EXPECT_EQ(conflict_fingerprint(std::nullopt, std::nullopt).value(), H("[null,null]"));
}

// Mended: the copy a row names was removed wherever the store said it was.
// Only a file in the job state folder is the job's own copy; any other is
// left where it is and the refusal is the answer, when a settled conflict
// goes and when a changed one replaces its row.
TEST_F(Conflicts, OnlyACopyInTheStateFolderIsRemoved) {
  const fs::path elsewhere = scratch_.path / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path victim = elsewhere / "someone's file";
  // Shaped like a real copy's name, conflict- and 64 characters, so the name alone does not tell
  // this file from the link below.
  const fs::path own_copy = state_ / ("conflict-" + std::string(64, 'a'));
  const fs::path link = state_ / ("conflict-" + std::string(64, 'b'));
  const fs::path linked_folder = state_ / "linked";
  // A symlink may be made before its target; victim is written only inside the loop.
  fs::create_symlink(victim, link);
  fs::create_directory_symlink(elsewhere, linked_folder);
  // The last three copies begin with the state folder as text and still are not plain files in it,
  // so comparing path prefixes would not be enough.
  const struct {
    const char* what;
    fs::path copy;
    bool removed;
  } cases[] = {
      {"the job's own copy", own_copy, true},
      {"a file elsewhere", victim, false},
      {"a path that climbs out", state_ / ".." / "elsewhere" / "someone's file", false},
      {"a link in the state folder", link, false},
      {"below a folder link in the state folder", linked_folder / "someone's file", false},
  };
  // Writes the row directly, so that it can name copies record would not choose. The fingerprint
  // old matches no real hash, so a later record takes the conflict as changed and replaces the
  // row.
  const auto filed_with = [&](const fs::path& copy) {
    ASSERT_TRUE(conn_->execute(
        "INSERT OR REPLACE INTO two_way_conflicts(job_id,path,fingerprint,reason,remote_copy,resolution) "
        "VALUES('job','doc.txt','old',?1,?2,'remote')",
        std::string(kConflictReason), copy.string()));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool settled : {true, false}) {
      SCOPED_TRACE(settled ? "settled" : "replaced");
      // Both files are written anew in every round: the first case removes own_copy, and victim
      // must hold known text for the check at the end.
      write_file(victim, "not the job's");
      write_file(own_copy, "server version");
      filed_with(c.copy);
      // Starts as success, so a record that succeeds needs no branch of its own. With no server
      // side given there is nothing to download, which leaves the old copy as the thing to refuse.
      std::expected<void, TwoWayError> done;
      if (settled) {
        done = forget_conflict(*conn_, "job", "doc.txt", state_);
      } else if (auto recorded = record(H("l"), std::nullopt); !recorded) {
        done = std::unexpected(recorded.error());
      }
      if (c.removed) {
        ASSERT_TRUE(done) << done.error().text();
        EXPECT_FALSE(fs::exists(own_copy));
      } else {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text(), kCopyOutsideStateText);
        // Removing a symlink deletes the link and not its target, so the links are checked apart
        // from victim.
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_TRUE(fs::is_symlink(linked_folder));
      }
      EXPECT_EQ(read_file(victim), "not the job's");
      // The row went or was replaced all the same.
      if (settled) {
        EXPECT_EQ(row(), std::nullopt);
      } else {
        // The refusal does not undo the change in the store: the new fingerprint is on file, with
        // no copy and no decision.
        EXPECT_EQ(row(), conflict_fingerprint(H("l"), std::nullopt).value() + "|NULL|NULL");
      }
    }
  }
}

TEST_F(Conflicts, AFailedDownloadFilesNothing) {
  const std::string id = add("doc.txt", "server text");
  // The file is at revision 1, so revision 5 cannot be fetched. No row may be written then, or a
  // conflict would name a copy that does not exist.
  auto r = record(H("local"), SyncEntry{id, 5, "doc.txt", 11, H("server text")});
  ASSERT_FALSE(r);
  EXPECT_EQ(row(), std::nullopt);
}

TEST_F(Conflicts, ResolutionsAndThePendingList) {
  const fs::path unusable = scratch_.path / "no-such-folder" / "drive.sqlite";
  for (const char* choice : {"Local", " local", "remote ", "", "keep"}) {
    auto r = resolve_conflict(unusable, "job", "doc.txt", choice);
    ASSERT_FALSE(r) << choice;
    EXPECT_EQ(r.error().text(), kUnknownResolutionText) << choice;  // refused before the store is opened
  }
  auto missing = resolve_conflict(db_, "job", "doc.txt", "local");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), kConflictNotFoundText);

  EXPECT_TRUE(list_pending(db_, "job").value().empty());
  ASSERT_TRUE(record(H("l"), std::nullopt));
  // The last column holds the answer to the request: 1 approves b and keeps it off the list, 0
  // refuses a, NULL leaves c open.
  ASSERT_TRUE(
      conn_->execute_batch("INSERT INTO sync_deletion_requests VALUES('job','b','fb','rb',1),"
                           "('job','a','fa','ra',0),('job','c','fc','rc',NULL)"));
  ASSERT_TRUE(resolve_conflict(db_, "job", "doc.txt", "local"));
  auto pending = list_pending(db_, "job");
  ASSERT_TRUE(pending) << pending.error().text();
  // The decided conflict is listed until the run settles it; the refused
  // request is pending beside the waiting one, the approved one is not.
  ASSERT_EQ(pending->size(), 3u);
  // The conflict comes first, then the deletion requests. Only the requests carry a
  // deletion_fingerprint, and the conflict's remote_copy is null because it was recorded without a
  // server side.
  EXPECT_EQ(json::write_record(*pending).value(),
            "[{\"path\":\"doc.txt\",\"reason\":\"" + std::string(kConflictReason) +
                "\",\"remote_copy\":null,\"deletion_fingerprint\":null},"
                "{\"path\":\"a\",\"reason\":\"ra\",\"remote_copy\":null,\"deletion_fingerprint\":\"fa\"},"
                "{\"path\":\"c\",\"reason\":\"rc\",\"remote_copy\":null,\"deletion_fingerprint\":\"fc\"}]");
}

}  // namespace
}  // namespace tervox::two_way
