// The drive-API endpoints of the double: the replies follow the service's
// records, and the state they change is what later requests and the test
// accessors see.

#include <gtest/gtest.h>

#include "service_fixture.h"

namespace tervox::fake_service {
namespace {

using Json = nlohmann::ordered_json;
using testing::CurlReply;

// Field names in the order they stand in the object. ordered_json keeps insertion order, so
// comparing this vector pins the order of a reply's fields as well as their names.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

// Both helpers take the session to act as, so a test can run them for a second account as well as
// for the fixture's own.
class DriveApiTest : public testing::ServiceTest {
 protected:
  // Uses EXPECT because gtest's ASSERT macros need a void function. After a refusal the test
  // therefore goes on, with an empty id if the reply object has none.
  std::string register_device(const std::string& public_id, const Session& as) {
    const CurlReply r = post_as(as, "/api/v1/devices",
                                Json{{"name", "Tervox Sync"}, {"platform", "linux"}, {"device_public_id", public_id}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r).value("id", "");
  }
  // Hands the reply back unchecked, since the tests expect refusals from it as well as successes.
  // The path is a parameter because owned and shared roots are attached under different ones.
  CurlReply attach(const Session& as, const std::string& path, const std::string& public_id,
                   const std::string& local_path) {
    return post_as(
        as, path,
        Json{{"device_public_id", public_id}, {"local_path", local_path}, {"enabled", true}, {"keep_local", true}});
  }
};

// Registered by two accounts within one test, so nothing here may rely on it belonging to a single
// account.
const std::string kPublicId = "0123456789abcdef0123456789abcdef";

// No root r1 or file f1 is created here, and "{}" lacks the fields the endpoints need. Getting 401
// rather than 404 or 400 shows that the session is checked before the lookup and the body.
TEST_F(DriveApiTest, EveryEndpointRefusesARequestWithoutSession) {
  const std::pair<const char*, const char*> endpoints[] = {
      {"POST", "/api/v1/devices"},
      {"GET", "/api/v1/storage/roots"},
      {"POST", "/api/v1/storage/roots"},
      {"POST", "/api/v1/storage/roots/r1/devices"},
      {"GET", "/api/v1/drive/shared-roots"},
      {"POST", "/api/v1/drive/shared-sync/r1/devices"},
      {"GET", "/api/v1/drive/capabilities"},
      {"GET", "/api/v1/storage/manifest?area=plain&prefix="},
      {"POST", "/api/v1/drive/files/f1/tombstone"},
      {"POST", "/api/v1/drive/sync-roots/r1/mode"},
      {"POST", "/api/v1/drive/baseline-verification/r1?area=plain&restart=true"},
      {"POST", "/api/v1/drive/snapshots"},
      {"POST", "/api/v1/drive/activity"},
      {"GET", "/api/v1/drive/files/f1/versions"},
  };
  for (const auto& [method, target] : endpoints) {
    // The method is wrapped in a std::string because comparing two const char* values would
    // compare addresses, not text.
    const std::optional<std::string> body =
        std::string(method) == "POST" ? std::optional<std::string>("{}") : std::nullopt;
    // Tried without a cookie and then with a session value that was never issued; both must end
    // the same way.
    EXPECT_EQ(call(method, target, body, {}).status, 401) << method << " " << target;
    EXPECT_EQ(call(method, target, body, {"Cookie: tervox_session=forged"}).status, 401) << target;
  }
}

// Three successful registrations leave two devices: the second repeats the first public id and
// gets the first id back.
TEST_F(DriveApiTest, DeviceRegistrationIsKeptPerPublicId) {
  const std::string id = register_device(kPublicId, session);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(register_device(kPublicId, session), id);
  EXPECT_NE(register_device("ffffffffffffffffffffffffffffffff", session), id);
  // ASSERT, since the next line indexes the list and must not run on an empty one.
  ASSERT_EQ(service->devices_of(account).size(), 2u);
  EXPECT_EQ(service->devices_of(account)[0].platform, "linux");

  // A refusal for a missing field names that field; a field of the wrong type, such as a number
  // for the name, is refused with 400 too.
  const CurlReply missing = post("/api/v1/devices", Json{{"name", "x"}, {"platform", "linux"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(json(missing)["field"], "device_public_id");
  EXPECT_EQ(post("/api/v1/devices", Json{{"name", 1}, {"platform", "linux"}, {"device_public_id", kPublicId}}).status,
            400);
}

// Follows a new client's path: register the device, create the root, attach the device, then read
// the root back. The order matters, as attaching needs both the device and the root to exist.
TEST_F(DriveApiTest, BootstrapCreatesARootWithTheDeviceEntry) {
  const std::string device_id = register_device(kPublicId, session);
  const CurlReply created = post("/api/v1/storage/roots", Json{{"name", "Photos"}, {"mode", "sync"}});
  ASSERT_EQ(created.status, 200);
  // The creation reply carries the id and nothing else; the other fields come from the listing.
  EXPECT_EQ(keys(json(created)), std::vector<std::string>{"id"});
  const std::string root_id = json(created)["id"];

  EXPECT_EQ(attach(session, "/api/v1/storage/roots/" + root_id + "/devices", kPublicId, "C:\\Data\\Photos").status,
            200);
  const CurlReply listed = get_signed_in("/api/v1/storage/roots");
  ASSERT_EQ(listed.status, 200);
  const Json roots = json(listed);
  ASSERT_TRUE(roots.is_array());
  ASSERT_EQ(roots.size(), 1u);
  const Json& root = roots[0];
  EXPECT_EQ(keys(root),
            (std::vector<std::string>{"id", "name", "mode", "is_active", "created_at", "updated_at", "devices"}));
  EXPECT_EQ(root["id"], root_id);
  EXPECT_EQ(root["mode"], "sync");
  EXPECT_EQ(root["is_active"], true);
  ASSERT_EQ(root["devices"].size(), 1u);
  const Json& entry = root["devices"][0];
  // The entry joins what registration stored (name, platform) with what attaching sent
  // (local_path, enabled, keep_local).
  EXPECT_EQ(keys(entry), (std::vector<std::string>{"device_id", "device_public_id", "name", "platform", "local_path",
                                                   "enabled", "keep_local", "last_sync_at"}));
  // attach sent only the public id, so the service must have resolved it to the id given out at
  // registration.
  EXPECT_EQ(entry["device_id"], device_id);
  EXPECT_EQ(entry["local_path"], "C:\\Data\\Photos");
  // Attaching is not a sync: the field is present but null.
  EXPECT_TRUE(entry["last_sync_at"].is_null());

  // Attaching again moves the entry instead of adding one.
  EXPECT_EQ(attach(session, "/api/v1/storage/roots/" + root_id + "/devices", kPublicId, "D:/Photos").status, 200);
  ASSERT_EQ(service->root(root_id)->devices.size(), 1u);
  EXPECT_EQ(service->root(root_id)->devices[0].local_path, "D:/Photos");
}

// Covers refusals for a bad body (400) and for a device or root that the caller cannot reach
// (404).
TEST_F(DriveApiTest, RootRequestsAreRefusedAsTheServiceWould) {
  register_device(kPublicId, session);
  // A valid root and a registered device exist first, so each attach case below fails for the one
  // thing its label names.
  const std::string root_id = service->add_root(account, "Docs", "mirror");
  const Session other = service->sign_in(service->add_account("other@example.test", "pw"));
  struct Case {
    const char* what;
    CurlReply reply;
    long status;
  };
  // The requests are sent while this array is being initialised, in the order written. The loop
  // afterwards only compares stored replies.
  const Case cases[] = {
      {"unknown mode", post("/api/v1/storage/roots", Json{{"name", "X"}, {"mode", "sync_versions"}}), 400},
      {"empty name", post("/api/v1/storage/roots", Json{{"name", ""}, {"mode", "mirror"}}), 400},
      {"body not JSON", call("POST", "/api/v1/storage/roots", "{", {"Cookie: " + session.cookie_header()}), 400},
      {"unregistered device",
       attach(session, "/api/v1/storage/roots/" + root_id + "/devices", "ffffffffffffffffffffffffffffffff", "/x"), 404},
      {"unknown root", attach(session, "/api/v1/storage/roots/nope/devices", kPublicId, "/x"), 404},
      {"enabled as text",
       post("/api/v1/storage/roots/" + root_id + "/devices",
            Json{{"device_public_id", kPublicId}, {"local_path", "/x"}, {"enabled", "true"}, {"keep_local", true}}),
       400},
      {"root of another account", attach(other, "/api/v1/storage/roots/" + root_id + "/devices", kPublicId, "/x"), 404},
  };
  // The label and the body are printed on a mismatch, since the line number is the same for all
  // cases.
  for (const Case& c : cases) EXPECT_EQ(c.reply.status, c.status) << c.what << ": " << c.reply.body;
  // The second account's list stays empty: neither the first account's root nor the refused attach
  // shows up in it.
  EXPECT_EQ(get_as(other, "/api/v1/storage/roots").body, "[]");
}

// The owner and the guest each see the root through separate endpoints, and each may attach only
// through their own.
TEST_F(DriveApiTest, SharedRootsAreListedAndAttachedUnderTheirOwnPath) {
  const std::string owned = service->add_root(account, "Team", "sync");
  const std::string other_account = service->add_account("guest@example.test", "pw");
  const Session guest = service->sign_in(other_account);
  // Read before sharing as well, so the single entry found later is known to come from share_root.
  EXPECT_EQ(get_as(guest, "/api/v1/drive/shared-roots").body, "[]");
  service->share_root(owned, other_account);
  register_device(kPublicId, guest);

  const Json shared = json(get_as(guest, "/api/v1/drive/shared-roots"));
  ASSERT_EQ(shared.size(), 1u);
  // The listing puts "shared-" before the id, but the attach path below wants the bare id. A
  // client has to strip the prefix.
  EXPECT_EQ(shared[0]["id"], "shared-" + owned);
  EXPECT_EQ(get_as(guest, "/api/v1/storage/roots").body, "[]");

  // Three attempts with the same device: the owner's path refuses the guest, the sharing path
  // refuses the prefixed id, and only the sharing path with the bare id succeeds.
  EXPECT_EQ(attach(guest, "/api/v1/storage/roots/" + owned + "/devices", kPublicId, "/g").status, 404);
  EXPECT_EQ(attach(guest, "/api/v1/drive/shared-sync/shared-" + owned + "/devices", kPublicId, "/g").status, 404);
  EXPECT_EQ(attach(guest, "/api/v1/drive/shared-sync/" + owned + "/devices", kPublicId, "/g").status, 200);
  EXPECT_EQ(json(get_as(guest, "/api/v1/drive/shared-roots"))[0]["devices"][0]["local_path"], "/g");
  // The owner cannot use the sharing path for its own root.
  register_device(kPublicId, session);
  // The device is registered for the owner just before, so the 404 is about the root and not about
  // an unknown device.
  EXPECT_EQ(attach(session, "/api/v1/drive/shared-sync/" + owned + "/devices", kPublicId, "/o").status, 404);
}

// The answer can be switched while the service runs; each request sees the value set just before
// it.
TEST_F(DriveApiTest, CapabilitiesFollowTheScriptedAnswer) {
  const struct {
    Capabilities capabilities;
    long status;
    const char* body;
  } cases[] = {
      {Capabilities::Announced, 200, R"({"protocol":"sync-versions-repair-v1"})"},
      {Capabilities::OtherProtocol, 200, R"({"protocol":"sync-versions-v1"})"},
      {Capabilities::NotFound, 404, R"({"error":"not_found"})"},
  };
  for (const auto& c : cases) {
    service->set_capabilities(c.capabilities);
    const CurlReply r = get_signed_in("/api/v1/drive/capabilities");
    EXPECT_EQ(r.status, c.status);
    // Compared as raw text rather than parsed JSON, so spacing counts too.
    EXPECT_EQ(r.body, c.body);
  }
}

// Six files are added and three are expected. secret.bin drops out by area, gone.jpg by its
// deletion, and z.jpg because it belongs to another account, although its root is also named
// Photos.
TEST_F(DriveApiTest, ManifestListsLiveFilesOfOneAreaUnderAPrefix) {
  const std::string photos = service->add_root(account, "Photos", "mirror");
  const std::string photos2 = service->add_root(account, "Photos2", "mirror");
  const std::string b = service->add_file({photos, "plain", "b.jpg", 5, "hash-b", std::nullopt, 0});
  // Added without a content hash, to show below that such a file is still listed.
  const std::string a = service->add_file({photos, "plain", "sub/a.jpg", 3, std::nullopt, std::nullopt, 0});
  service->add_file({photos, "encrypted", "secret.bin", 9, "hash-s", std::nullopt, 0});
  service->add_file({photos2, "plain", "c.jpg", 1, "hash-c", std::nullopt, 0});
  const std::string gone = service->add_file({photos, "plain", "gone.jpg", 1, "hash-g", std::nullopt, 0});
  // Marks the file deleted but leaves its record in place, so the manifest has to filter it out.
  service->update_file(gone, [](FileInfo& f) { f.deleted = true; });
  const Session other = service->sign_in(service->add_account("x@example.test", "pw"));
  service->add_file({service->add_root(other.account_id, "Photos", "mirror"), "plain", "z.jpg", 1, "z", {}, 0});

  const CurlReply r = get_signed_in("/api/v1/storage/manifest?area=plain&prefix=Photos");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json items = json(r)["items"];
  ASSERT_EQ(items.size(), 3u) << r.body;  // a string prefix: "Photos2/c.jpg" is included
  // Compares the whole object, so an extra, missing or reordered field fails as well. The path
  // starts with the root's name, not its id.
  EXPECT_EQ(items[0], (Json{{"path", "Photos/b.jpg"},
                            {"original_size", 5},
                            {"content_hash", "hash-b"},
                            {"file_id", b},
                            {"revision", 1},
                            {"stored_size", 5}}));
  // The expected order is the byte order of the paths, where '/' sorts before '2', and also the
  // order in which the files were added.
  EXPECT_EQ(items[1]["path"], "Photos/sub/a.jpg");
  EXPECT_EQ(items[1]["file_id"], a);
  // An unknown hash is sent as null; the key is not left out.
  EXPECT_TRUE(items[1]["content_hash"].is_null());
  EXPECT_EQ(items[2]["path"], "Photos2/c.jpg");

  // An empty prefix matches the whole area, here just secret.bin.
  EXPECT_EQ(json(get_signed_in("/api/v1/storage/manifest?area=encrypted&prefix="))["items"].size(), 1u);
  // %2F must be decoded to '/' before matching; "Photos/sub" then leaves only sub/a.jpg.
  EXPECT_EQ(json(get_signed_in("/api/v1/storage/manifest?area=plain&prefix=Photos%2Fsub"))["items"].size(), 1u);
  // The area has no default: a request without it is refused.
  EXPECT_EQ(get_signed_in("/api/v1/storage/manifest?prefix=Photos").status, 400);
  EXPECT_EQ(get_signed_in("/api/v1/storage/manifest?area=Plain").status, 400);
}

// Files are looked up by id and by place: a change of place through
// `update_file` moves the file in both lookups, and the same path in another
// area or root is another file.
TEST_F(DriveApiTest, FilesAreFoundAtTheirCurrentPlace) {
  const std::string docs = service->add_root(account, "Docs", "mirror");
  const std::string more = service->add_root(account, "More", "mirror");
  const std::string plain = service->add_file({docs, "plain", "a.txt", 1, "h1", std::nullopt, 0});
  const std::string sealed = service->add_file({docs, "encrypted", "a.txt", 2, "h2", std::nullopt, 0});
  const std::string other = service->add_file({more, "plain", "a.txt", 3, "h3", std::nullopt, 0});
  // Returns "none" for an empty place, so a mismatch prints readable text and an absent file is
  // never dereferenced.
  const auto id_at = [&](const std::string& area, const std::string& storage_path) {
    const auto f = service->file_at(account, area, storage_path);
    return f ? f->id : std::string("none");
  };
  // Three files share the path a.txt and differ only in area or root, so the lookup needs all
  // three parts to tell them apart.
  EXPECT_EQ(id_at("plain", "Docs/a.txt"), plain);
  EXPECT_EQ(id_at("encrypted", "Docs/a.txt"), sealed);
  EXPECT_EQ(id_at("plain", "More/a.txt"), other);

  // Frees the place plain Docs/a.txt, which the file from the other root takes over below. The two
  // updates must stay in this order.
  service->update_file(plain, [](FileInfo& f) { f.path = "sub/b.txt"; });
  EXPECT_EQ(id_at("plain", "Docs/a.txt"), "none");
  EXPECT_EQ(id_at("plain", "Docs/sub/b.txt"), plain);
  EXPECT_EQ(service->file(plain)->path, "sub/b.txt");
  // Only the root changes; the path stays a.txt, so the file moves from More/a.txt to Docs/a.txt.
  service->update_file(other, [&](FileInfo& f) { f.root_id = docs; });
  EXPECT_EQ(id_at("plain", "More/a.txt"), "none");
  EXPECT_EQ(id_at("plain", "Docs/a.txt"), other);
  // The encrypted file at the same path is untouched by both moves.
  EXPECT_EQ(id_at("encrypted", "Docs/a.txt"), sealed);
}

// The operation id makes a retry harmless, while the expected revision stops a delete that is
// based on old knowledge. The steps build on one another: the file goes from revision 1 to 2
// exactly once.
TEST_F(DriveApiTest, TombstoneIsIdempotentByOperationId) {
  const std::string root_id = service->add_root(account, "Docs", "mirror");
  const std::string file_id = service->add_file({root_id, "plain", "a.txt", 3, "h", std::nullopt, 0});
  const std::string path = "/api/v1/drive/files/" + file_id + "/tombstone";
  const auto body = [&](std::uint64_t revision, const std::string& op) {
    return Json{{"expected_revision", revision}, {"operation_id", op}, {"root_id", root_id}};
  };
  const std::string op1(32, '1');

  // Expecting revision 7 of a file at revision 1 is a conflict, and the reply tells the client the
  // current revision.
  const CurlReply stale = post(path, body(7, op1));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(json(stale)["revision"], 1);
  EXPECT_FALSE(service->file(file_id)->deleted);

  // Uses op1 again after the conflict, so a refused request must not use up its operation id.
  const CurlReply done = post(path, body(1, op1));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(service->file(file_id)->deleted);
  EXPECT_EQ(service->file(file_id)->revision, 2u);

  // The file is at revision 2 by now, yet the request still expects 1. It succeeds only because
  // the recorded reply is found before the revision is compared.
  const CurlReply repeated = post(path, body(1, op1));
  EXPECT_EQ(repeated.status, 200);
  EXPECT_EQ(repeated.body, done.body);
  EXPECT_EQ(service->file(file_id)->revision, 2u);  // not deleted twice

  EXPECT_EQ(post(path, body(2, std::string(32, '2'))).status, 404);  // a new operation on a deleted file
  // There is no file "other", but the answer is 409 and not 404: the operation id is looked up
  // before the file.
  EXPECT_EQ(post("/api/v1/drive/files/other/tombstone", body(1, op1)).status, 409);  // operation id reused
  // Text in place of a number is refused even though op1 is already recorded, so the body is
  // checked before the reply is repeated.
  EXPECT_EQ(post(path, Json{{"expected_revision", "1"}, {"operation_id", op1}, {"root_id", root_id}}).status, 400);
  EXPECT_TRUE(json(get_signed_in("/api/v1/storage/manifest?area=plain&prefix="))["items"].empty());
}

// The change is a compare-and-set: the request names the mode it believes is current, and a wrong
// guess gets 409 with the real one.
TEST_F(DriveApiTest, ModeChangeChecksTheExpectedMode) {
  const std::string root_id = service->add_root(account, "Docs", "mirror");
  const std::string path = "/api/v1/drive/sync-roots/" + root_id + "/mode";
  const CurlReply stale = post(path, Json{{"expected_mode", "archive"}, {"mode", "sync"}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(json(stale)["mode"], "mirror");
  // The expected mode is right here, so the 400 comes from the new mode alone. The root must still
  // be "mirror" for the next request to succeed.
  EXPECT_EQ(post(path, Json{{"expected_mode", "mirror"}, {"mode", "sync_versions"}}).status, 400);
  EXPECT_EQ(post(path, Json{{"expected_mode", "mirror"}, {"mode", "sync"}}).status, 200);
  EXPECT_EQ(service->root(root_id)->mode, "sync");
  // The root is in mode "sync" by now and the request expects just that, so 403 comes from the
  // "shared-" prefix and not from a mode conflict.
  EXPECT_EQ(
      post("/api/v1/drive/sync-roots/shared-" + root_id + "/mode", Json{{"expected_mode", "sync"}, {"mode", "mirror"}})
          .status,
      403);
  EXPECT_EQ(post("/api/v1/drive/sync-roots/unknown/mode", Json{{"expected_mode", "sync"}, {"mode", "mirror"}}).status,
            404);
}

// The request that starts a run does not count as a poll. With two polls scripted the replies are
// running, running, done_with_repairs.
TEST_F(DriveApiTest, BaselineVerificationRunsToItsScriptedEnd) {
  const std::string root_id = service->add_root(account, "Docs", "mirror");
  // One file has the content "abc" and the other only a size of 4. Both count in the totals, but
  // only the first can be given a hash.
  const std::string with_content = service->add_file({root_id, "plain", "a.txt", 3, std::nullopt, "abc", 0});
  const std::string without = service->add_file({root_id, "plain", "b.txt", 4, std::nullopt, std::nullopt, 0});
  service->script_baseline(root_id, BaselineScript{.polls_until_done = 2, .final_status = "done_with_repairs"});
  // Takes restart as text because it goes into the query string; the request has no body.
  const auto poll = [&](const char* restart) {
    const CurlReply r =
        call("POST", "/api/v1/drive/baseline-verification/" + root_id + "?area=plain&restart=" + restart, std::nullopt,
             {"Cookie: " + session.cookie_header()});
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r);
  };
  Json r = poll("true");
  EXPECT_EQ(r["status"], "running");
  EXPECT_EQ(r["files_total"], 2);
  EXPECT_EQ(r["files_completed"], 0);
  r = poll("false");
  EXPECT_EQ(r["status"], "running");
  EXPECT_EQ(r["files_completed"], 1);
  // Progress adds up file sizes: 3 bytes after a.txt, then 3 + 4 = 7 after b.txt.
  EXPECT_EQ(r["bytes_checked"], 3);
  r = poll("false");
  EXPECT_EQ(r["status"], "done_with_repairs");
  EXPECT_EQ(r["files_completed"], 2);
  EXPECT_EQ(r["bytes_checked"], 7);
  // Neither file had a hash at first. The run fills in the one it can compute and leaves the other
  // absent, even though that file was counted as completed.
  EXPECT_EQ(service->file(with_content)->content_hash,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");  // SHA-256 of "abc"
  EXPECT_FALSE(service->file(without)->content_hash);
  EXPECT_EQ(poll("false")["status"], "done_with_repairs");  // a finished run stays finished
  EXPECT_EQ(poll("true")["status"], "running");             // restart begins again

  // A new script takes effect with the next restart. With one poll scripted, the first request
  // after the start already returns the final status.
  service->script_baseline(root_id, BaselineScript{.polls_until_done = 1, .final_status = "failed"});
  poll("true");
  EXPECT_EQ(poll("false")["status"], "failed");

  const std::string base = "/api/v1/drive/baseline-verification/";
  const std::vector<std::string> cookie{"Cookie: " + session.cookie_header()};
  // The root exists and the session is valid in the first two requests, so each 400 comes from its
  // query: restart accepts no "yes", and area is required.
  EXPECT_EQ(call("POST", base + root_id + "?area=plain&restart=yes", std::nullopt, cookie).status, 400);
  EXPECT_EQ(call("POST", base + root_id + "?restart=true", std::nullopt, cookie).status, 400);
  EXPECT_EQ(call("POST", base + "unknown?area=plain&restart=true", std::nullopt, cookie).status, 404);
}

// Repeating a request with the same operation id returns the same reply and stores nothing new.
TEST_F(DriveApiTest, SnapshotsAreIdempotentByOperationId) {
  const std::string root_id = service->add_root(account, "Docs", "backup");
  const Json body{
      {"operation_id", std::string(32, 'a')}, {"device_id", "d1"}, {"root_ids", {root_id}}, {"label", "before update"}};
  const CurlReply first = post("/api/v1/drive/snapshots", body);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(keys(json(first)), std::vector<std::string>{"snapshot_id"});
  EXPECT_EQ(post("/api/v1/drive/snapshots", body).body, first.body);
  ASSERT_EQ(service->snapshots().size(), 1u);
  EXPECT_EQ(service->snapshots()[0].label, "before update");
  EXPECT_EQ(service->snapshots()[0].root_ids, std::vector<std::string>{root_id});

  // The variants copy the valid body. Each needs its own operation id, or it would be taken for a
  // repeat of the first request.
  Json empty = body;
  empty["operation_id"] = std::string(32, 'b');
  // A snapshot of no roots is accepted and recorded.
  empty["root_ids"] = Json::array();
  EXPECT_EQ(post("/api/v1/drive/snapshots", empty).status, 200);
  Json unknown = body;
  unknown["operation_id"] = std::string(32, 'c');
  unknown["root_ids"] = {"nope"};
  EXPECT_EQ(post("/api/v1/drive/snapshots", unknown).status, 404);
  // Two are stored, the first and the one without roots. The repeat and the request with the
  // unknown root added none.
  EXPECT_EQ(service->snapshots().size(), 2u);
}

// A JSON null becomes an absent optional, and the Cyrillic message must come back unchanged, which
// checks that UTF-8 survives the round trip.
TEST_F(DriveApiTest, ActivityIsRecordedWithAbsentIds) {
  const CurlReply r = post("/api/v1/drive/activity", Json{{"root_id", nullptr},
                                                          {"device_id", nullptr},
                                                          {"action", "sync_cycle"},
                                                          {"status", "success"},
                                                          {"message", "Папка «Docs» синхронизирована"}});
  EXPECT_EQ(r.status, 200);
  // ASSERT guards the index on the next line.
  ASSERT_EQ(service->activities().size(), 1u);
  const ActivityInfo a = service->activities()[0];
  EXPECT_FALSE(a.root_id);
  EXPECT_FALSE(a.device_id);
  EXPECT_EQ(a.action, "sync_cycle");
  EXPECT_EQ(a.message, "Папка «Docs» синхронизирована");
  // The ids may be null, but a number is refused, so null is a permitted value and not a sign that
  // the type goes unchecked.
  EXPECT_EQ(post("/api/v1/drive/activity",
                 Json{{"root_id", 5}, {"device_id", nullptr}, {"action", "a"}, {"status", "s"}, {"message", "m"}})
                .status,
            400);
}

// Adding a file creates revision 1 and add_file_revision adds 2, so the list holds both and starts
// with 2.
TEST_F(DriveApiTest, VersionsAreListedNewestFirst) {
  const std::string root_id = service->add_root(account, "Docs", "sync");
  const std::string file_id = service->add_file({root_id, "plain", "a.txt", 3, "h1", std::nullopt, 0});
  EXPECT_EQ(service->add_file_revision(file_id, 10, "h2"), 2u);
  const CurlReply r = get_signed_in("/api/v1/drive/files/" + file_id + "/versions");
  ASSERT_EQ(r.status, 200);
  const Json items = json(r)["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(keys(items[0]), (std::vector<std::string>{"id", "root_id", "revision", "path", "original_size",
                                                      "stored_size", "created_at"}));
  EXPECT_EQ(items[0]["revision"], 2);
  // Each entry keeps the size of its own revision: 10 for the newer one, not the 3 the file was
  // added with.
  EXPECT_EQ(items[0]["original_size"], 10);
  EXPECT_EQ(items[1]["revision"], 1);
  EXPECT_EQ(items[1]["root_id"], root_id);
  // A version has an id of its own, so the two revisions of one file can be told apart.
  EXPECT_NE(items[0]["id"], items[1]["id"]);

  EXPECT_EQ(get_signed_in("/api/v1/drive/files/unknown/versions").status, 404);
  const Session other = service->sign_in(service->add_account("x@example.test", "pw"));
  // Another account gets the same 404 as for an unknown file, so the status does not reveal that
  // the file exists.
  EXPECT_EQ(get_as(other, "/api/v1/drive/files/" + file_id + "/versions").status, 404);
}

}  // namespace
}  // namespace tervox::fake_service
