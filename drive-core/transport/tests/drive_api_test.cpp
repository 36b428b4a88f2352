// The drive-API operations against the service double over HTTPS: what each
// request puts on the wire, what the replies do to the double's state, the
// binding and protocol checks, retries with the injected clock, and ids that
// must never address another resource.

#include "tervox/transport/drive_api.h"

#include <gtest/gtest.h>

#include <functional>

#include "drive_fixture.h"
#include "tervox/foundation/ids.h"
#include "tervox/testing/control_names.h"
#include "tervox/testing/service_fixture.h"

namespace tervox::transport::testing {
namespace {

using fake_service::Capabilities;

using Json = nlohmann::ordered_json;

constexpr std::string_view kPublicId = "0123456789abcdef0123456789abcdef";
const DeviceIdentity kDevice{kPublicId, "Tervox Sync", "linux"};

class DriveApi : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    account = session.account_id;
    api = std::make_unique<ApiClient>(
        new_api_client(service->https_url(), session.session_text(), {.extra_ca_file = ca(), .stall_limit = {}})
            .value());
  }

  // A root of the test account with this device attached at `local_path`.
  std::string bound_root(const std::string& name, const std::string& local_path) {
    auto bound = bootstrap_remote_root(*api, kDevice, local_path, name, SyncMode::Mirror);
    EXPECT_TRUE(bound.has_value()) << bound.error().text();
    return bound ? bound->root_id : std::string();
  }

  // Another account's root shared with the test account.
  std::string foreign_shared_root(const std::string& name) {
    const std::string other = service->add_account("friend@example.test", "pw");
    const std::string root = service->add_root(other, name, "sync");
    service->share_root(root, account);
    return root;
  }

  // Serves `roots` as the account's storage-roots listing.
  void serve_own_roots(Json roots) {
    service->add_route("GET", "/api/v1/storage/roots", [body = roots.dump()](const RouteCall&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
  }

  std::size_t count(std::string_view method, std::string_view path) const {
    return service->requests_to(method, path).size();
  }

  std::string account;
  std::unique_ptr<ApiClient> api;
};

std::optional<std::string> error_text(const ApiError* error) {
  if (error == nullptr) return std::nullopt;
  return error->text();
}

template <class T>
std::optional<std::string> failure_text(const std::expected<T, ApiError>& result) {
  return result ? std::nullopt : error_text(&result.error());
}

// ---------------------------------------------------------------------------
// Requests on the wire

TEST_F(DriveApi, EachOperationSendsItsRequest) {
  const std::string root_id = bound_root("Photos", "/home/u/Photos");
  const std::string file_id = service->add_file(file_spec(root_id, "a.txt", 3));
  const std::string prefix = R"({"device_public_id":")" + std::string(kPublicId) + R"(",)";

  struct Case {
    std::string name;
    std::function<std::optional<std::string>()> run;  // the failure text, none on success
    std::vector<std::string> targets;                 // "METHOD target" of each request, in order
    std::vector<std::optional<std::string>> bodies;   // none: no body and no Content-Type
  };
  const Case cases[] = {
      {"register_device",
       [&] { return failure_text(register_device(*api, kDevice)); },
       {"POST /api/v1/devices"},
       {R"({"name":"Tervox Sync","platform":"linux","device_public_id":")" + std::string(kPublicId) + R"("})"}},
      {"create_root",
       [&] { return failure_text(create_root(*api, "Архив", SyncMode::SyncVersions)); },
       {"POST /api/v1/storage/roots"},
       {R"({"name":"Архив","mode":"sync"})"}},
      {"attach_root_device",
       [&] { return failure_text(attach_root_device(*api, root_id, kPublicId, "/home/u/Photos")); },
       {"POST /api/v1/storage/roots/" + root_id + "/devices"},
       {prefix + R"("local_path":"/home/u/Photos","enabled":true,"keep_local":true})"}},
      {"list_server_roots",
       [&] { return failure_text(list_server_roots(*api)); },
       {"GET /api/v1/storage/roots", "GET /api/v1/drive/shared-roots"},
       {std::nullopt, std::nullopt}},
      {"ensure_protocol",
       [&] { return failure_text(ensure_protocol(*api)); },
       {"GET /api/v1/drive/capabilities"},
       {std::nullopt}},
      {"fetch_manifest with an empty prefix",
       [&] { return failure_text(fetch_manifest(*api, true, "")); },
       {"GET /api/v1/storage/manifest?area=encrypted&prefix="},
       {std::nullopt}},
      {"fetch_manifest with a prefix",
       [&] { return failure_text(fetch_manifest(*api, false, "Photos/a b&c")); },
       {"GET /api/v1/storage/manifest?area=plain&prefix=Photos%2Fa+b%26c"},
       {std::nullopt}},
      {"start_baseline_verification",
       [&] { return failure_text(start_baseline_verification(*api, root_id, false, false)); },
       {"POST /api/v1/drive/baseline-verification/" + root_id + "?area=plain&restart=false"},
       {std::nullopt}},
      {"set_root_mode",
       [&] { return failure_text(set_root_mode(*api, root_id, SyncMode::Mirror, SyncMode::FullBackup)); },
       {"POST /api/v1/drive/sync-roots/" + root_id + "/mode"},
       {R"({"expected_mode":"mirror","mode":"backup"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->clear_requests();
    EXPECT_EQ(c.run(), std::nullopt);
    const auto log = service->requests();
    ASSERT_EQ(log.size(), c.targets.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
      const LoggedRequest& r = log[i];
      EXPECT_EQ(r.method + " " + r.target, c.targets[i]);
      EXPECT_EQ(r.header("Cookie"), session.cookie_header());
      EXPECT_EQ(r.header("User-Agent"), "Tervox-Sync/0.7.4");
      EXPECT_EQ(r.header("Accept"), "*/*");
      if (c.bodies[i]) {
        EXPECT_EQ(r.body, *c.bodies[i]);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
      } else {
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("Content-Type"), std::nullopt);
      }
    }
  }

  // The tombstone body: keys ascending, the revision a number, a fresh
  // operation id of 32 lower-case hexadecimal characters.
  service->clear_requests();
  ASSERT_EQ(failure_text(tombstone_file(*api, root_id, file_id, 1)), std::nullopt);
  const auto log = service->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method + " " + log[0].target, "POST /api/v1/drive/files/" + file_id + "/tombstone");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  const std::string head = R"({"expected_revision":1,"operation_id":")";
  const std::string tail = R"(","root_id":")" + root_id + R"("})";
  ASSERT_EQ(log[0].body.size(), head.size() + 32 + tail.size()) << log[0].body;
  EXPECT_EQ(log[0].body.substr(0, head.size()), head);
  EXPECT_TRUE(is_random_id(log[0].body.substr(head.size(), 32))) << log[0].body;
  EXPECT_EQ(log[0].body.substr(head.size() + 32), tail);
}

TEST_F(DriveApi, TextsThatAreNotUtf8FailBeforeAnythingIsSent) {
  auto result = create_root(*api, "bad \xff name", SyncMode::Mirror);
  ASSERT_FALSE(result.has_value());
  const auto* http = result.error().get<ApiError::Http>();
  ASSERT_NE(http, nullptr) << result.error().text();
  EXPECT_EQ(http->error.kind(), http::HttpErrorKind::Builder);
  EXPECT_TRUE(service->requests().empty());
}

// ---------------------------------------------------------------------------
// Devices and roots

// Whatever road gives the name, a server folder is made only through these
// two: a name with a control character is refused by both before anything
// is sent, and a name with those bytes inside other characters is made as
// it is.
TEST_F(DriveApi, ANameWithAControlCharacterMakesNoServerFolder) {
  for (const auto& c : tervox::testing::names_with_control_characters()) {
    SCOPED_TRACE(c.what);
    const auto created = create_root(*api, c.text, SyncMode::Mirror);
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().get<ApiError::InvalidFolderName>(), nullptr) << created.error().text();
    EXPECT_EQ(created.error().text(), "Недопустимый путь синхронизации");
    const auto bound = bootstrap_remote_root(*api, kDevice, "/home/u/" + c.text, c.text, SyncMode::SyncVersions);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().text(), "Недопустимый путь синхронизации");
    EXPECT_FALSE(bound.error().is_transient());
  }
  EXPECT_TRUE(service->requests().empty());
  EXPECT_TRUE(service->roots_of(account).empty());
  EXPECT_TRUE(service->devices_of(account).empty());

  for (const auto& c : tervox::testing::names_without_control_characters()) {
    SCOPED_TRACE(c.what);
    const auto bound = bootstrap_remote_root(*api, kDevice, "/home/u/" + c.text, c.text, SyncMode::Mirror);
    ASSERT_TRUE(bound) << bound.error().text();
    EXPECT_EQ(service->root(bound->root_id)->name, c.text);
  }
}

TEST_F(DriveApi, BootstrapCreatesTheRootInTheServiceModeOfTheJob) {
  const std::pair<SyncMode, std::string> modes[] = {{SyncMode::Mirror, "mirror"},
                                                    {SyncMode::Archive, "archive"},
                                                    {SyncMode::SyncVersions, "sync"},
                                                    {SyncMode::FullBackup, "backup"}};
  for (const auto& [mode, text] : modes) {
    SCOPED_TRACE(text);
    auto bound = bootstrap_remote_root(*api, kDevice, "/home/u/" + text, "Root " + text, mode);
    ASSERT_TRUE(bound.has_value()) << bound.error().text();
    const auto root = service->root(bound->root_id);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->mode, text);
    EXPECT_EQ(root->name, "Root " + text);
    ASSERT_EQ(root->devices.size(), 1u);
    EXPECT_EQ(root->devices[0].device_id, bound->device_id);
    EXPECT_EQ(root->devices[0].local_path, "/home/u/" + text);
    EXPECT_TRUE(root->devices[0].enabled);
    EXPECT_TRUE(root->devices[0].keep_local);
  }
  // One device, registered again by each bootstrap.
  ASSERT_EQ(service->devices_of(account).size(), 1u);
  EXPECT_EQ(service->devices_of(account)[0].device_public_id, kPublicId);
}

TEST_F(DriveApi, BootstrapWhoseAttachGivesUpKeepsTheCreatedRoot) {
  service->inject("POST", "/api/v1/storage/roots/{id}/devices", Fault::reply(500).forever());
  auto bound = bootstrap_remote_root(*api, kDevice, "/home/u/Photos", "Photos", SyncMode::Mirror);
  ASSERT_FALSE(bound.has_value());
  const auto* response = bound.error().get<ApiError::ServerResponse>();
  ASSERT_NE(response, nullptr) << bound.error().text();
  EXPECT_EQ(response->status, 500);
  EXPECT_EQ(response->method, "POST");
  // Without an observer: the first attempt and six retries.
  const auto roots = service->roots_of(account);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(count("POST", "/api/v1/storage/roots/" + roots[0].id + "/devices"), 7u);
  EXPECT_TRUE(roots[0].devices.empty());
  EXPECT_EQ(retry::last_transfer_error(), std::nullopt);
}

// Uploads name their root by its name: a creation the service applied but
// whose reply could not be read must not leave the job bound to a second
// root of that name at its next bootstrap.
TEST_F(DriveApi, BootstrapTakesAgainTheRootAnUnreadCreationReplyLeft) {
  service->inject("POST", "/api/v1/storage/roots", Fault::real().shaped(fake_service::BodyShape::NotJson));
  const auto bootstrap = [&] {
    return bootstrap_remote_root(*api, kDevice, "/home/u/Docs", "Docs", SyncMode::SyncVersions);
  };
  EXPECT_FALSE(bootstrap().has_value());
  const auto bound = bootstrap();
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  const auto roots = service->roots_of(account);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].id, bound->root_id);
  ASSERT_EQ(roots[0].devices.size(), 1u);
  EXPECT_EQ(roots[0].devices[0].device_public_id, kPublicId);
  EXPECT_EQ(service->requests_to("POST", "/api/v1/storage/roots").size(), 1u);
}

// A root of the same name another device works on, or in another mode, is
// not this job's: a new root is made beside it.
TEST_F(DriveApi, BootstrapLeavesARootOfTheSameNameInUseElsewhere) {
  const std::string elsewhere = service->add_root(account, "Photos", "mirror");
  service->update_root(elsewhere, [](fake_service::RootInfo& r) {
    fake_service::RootDeviceEntry other;
    other.device_id = "d1";
    other.device_public_id = "other-device";
    other.local_path = "/home/x/Photos";
    r.devices.push_back(other);
  });
  const std::string other_mode = service->add_root(account, "Photos", "backup");
  auto bound = bootstrap_remote_root(*api, kDevice, "/home/u/Photos", "Photos", SyncMode::Mirror);
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  EXPECT_NE(bound->root_id, elsewhere);
  EXPECT_NE(bound->root_id, other_mode);
  EXPECT_EQ(service->roots_of(account).size(), 3u);
}

TEST_F(DriveApi, AttachChoosesThePathByTheSharedPrefix) {
  const std::string shared = foreign_shared_root("Family");
  const std::string own = service->add_root(account, "Own", "mirror");
  struct Case {
    std::string root_id;
    std::string raw_path;
    std::optional<std::uint16_t> status;  // none: success
    std::string changed_root;             // the root that gains this device's entry
  };
  const Case cases[] = {
      {"shared-" + shared, "/api/v1/drive/shared-sync/" + shared + "/devices", std::nullopt, shared},
      {own, "/api/v1/storage/roots/" + own + "/devices", std::nullopt, own},
      // Only the exact lower-case prefix marks a shared root.
      {"Shared-" + shared, "/api/v1/storage/roots/Shared-" + shared + "/devices", 404, ""},
      {shared, "/api/v1/storage/roots/" + shared + "/devices", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root_id);
    service->clear_requests();
    auto device_id = attach_device_to_root(*api, kDevice, c.root_id, "/home/u/" + c.root_id);
    const auto log = service->requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].target, "/api/v1/devices");
    EXPECT_EQ(log[1].raw_path, c.raw_path);
    if (!c.status) {
      ASSERT_TRUE(device_id.has_value()) << device_id.error().text();
      EXPECT_EQ(*device_id, service->devices_of(account).at(0).id);
      const auto root = service->root(c.changed_root);
      ASSERT_EQ(root->devices.size(), 1u);
      EXPECT_EQ(root->devices[0].local_path, "/home/u/" + c.root_id);
    } else {
      ASSERT_FALSE(device_id.has_value());
      ASSERT_NE(device_id.error().get<ApiError::ServerResponse>(), nullptr) << device_id.error().text();
      EXPECT_EQ(device_id.error().get<ApiError::ServerResponse>()->status, *c.status);
    }
  }
  EXPECT_TRUE(service->root(shared)->devices.size() == 1u);
}

TEST_F(DriveApi, ListsOwnRootsThenSharedOnes) {
  const std::string own1 = service->add_root(account, "One", "mirror");
  const std::string own2 = service->add_root(account, "Two", "archive");
  const std::string shared = foreign_shared_root("Family");
  auto roots = list_server_roots(*api);
  ASSERT_TRUE(roots.has_value()) << roots.error().text();
  ASSERT_EQ(roots->size(), 3u);
  EXPECT_EQ((*roots)[0].id, own1);
  EXPECT_EQ((*roots)[1].id, own2);
  EXPECT_EQ((*roots)[2].id, "shared-" + shared);
  EXPECT_EQ((*roots)[2].mode, "sync");
  EXPECT_TRUE((*roots)[2].is_active);
}

TEST_F(DriveApi, SharedListingFailuresAndOwnListingFailures) {
  service->add_root(account, "One", "mirror");
  foreign_shared_root("Family");
  struct Case {
    std::string name;
    std::string failing_path;
    int status;
    std::optional<std::uint16_t> expected_status;  // none: success with the own roots alone
    std::size_t shared_requests;
  };
  const Case cases[] = {
      {"no shared roots", "/api/v1/drive/shared-roots", 404, std::nullopt, 1},
      {"shared roots refused", "/api/v1/drive/shared-roots", 403, 403, 1},
      {"own roots not found", "/api/v1/storage/roots", 404, 404, 0},
      {"own roots refused", "/api/v1/storage/roots", 401, 401, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->clear_requests();
    service->inject("GET", c.failing_path, Fault::reply(c.status, R"({"error":"x"})"));
    auto roots = list_server_roots(*api);
    EXPECT_EQ(count("GET", c.failing_path), 1u);
    EXPECT_EQ(count("GET", "/api/v1/drive/shared-roots"), c.shared_requests);
    if (!c.expected_status) {
      ASSERT_TRUE(roots.has_value()) << roots.error().text();
      ASSERT_EQ(roots->size(), 1u);
      EXPECT_EQ((*roots)[0].name, "One");
    } else {
      ASSERT_FALSE(roots.has_value());
      ASSERT_NE(roots.error().get<ApiError::ServerResponse>(), nullptr) << roots.error().text();
      EXPECT_EQ(roots.error().get<ApiError::ServerResponse>()->status, *c.expected_status);
    }
  }
}

TEST_F(DriveApi, TransientListingFailuresAreRetried) {
  service->add_root(account, "One", "mirror");
  service->inject("GET", "/api/v1/storage/roots", {Fault::reply(503), Fault::drop_connection()});
  service->inject("GET", "/api/v1/drive/shared-roots", Fault::reply(429).with_retry_after("3"));
  auto roots = list_server_roots(*api);
  ASSERT_TRUE(roots.has_value()) << roots.error().text();
  EXPECT_EQ(roots->size(), 1u);
  EXPECT_EQ(count("GET", "/api/v1/storage/roots"), 3u);
  EXPECT_EQ(count("GET", "/api/v1/drive/shared-roots"), 2u);
}

TEST_F(DriveApi, ListingsInPositionalFormReadAlike) {
  const std::string root = service->add_root(account, "One", "mirror");
  ASSERT_TRUE(attach_device_to_root(*api, kDevice, root, "/home/u/One").has_value());
  auto objects = list_server_roots(*api);
  ASSERT_TRUE(objects.has_value()) << objects.error().text();
  service->inject("GET", "/api/v1/storage/roots", Fault::real().shaped(fake_service::BodyShape::ArrayForm));
  auto arrays = list_server_roots(*api);
  ASSERT_TRUE(arrays.has_value()) << arrays.error().text();
  EXPECT_EQ(*arrays, *objects);
  ASSERT_EQ(arrays->size(), 1u);
  ASSERT_EQ((*arrays)[0].devices.size(), 1u);
  EXPECT_EQ((*arrays)[0].devices[0].local_path, "/home/u/One");
}

TEST_F(DriveApi, AListingInAnotherShapeIsAnInvalidResponse) {
  service->inject("GET", "/api/v1/storage/roots", Fault::reply(200, R"({"roots":[]})"));
  auto roots = list_server_roots(*api);
  ASSERT_FALSE(roots.has_value());
  ASSERT_NE(roots.error().get<ApiError::InvalidResponse>(), nullptr) << roots.error().text();
  EXPECT_EQ(roots.error().get<ApiError::InvalidResponse>()->body, "тело ответа скрыто");
  EXPECT_EQ(count("GET", "/api/v1/storage/roots"), 1u);
  EXPECT_EQ(count("GET", "/api/v1/drive/shared-roots"), 0u);
}

// ---------------------------------------------------------------------------
// Binding check

Json device_entry(std::string device_id, std::string_view public_id, std::string local_path, bool enabled) {
  return Json{{"device_id", std::move(device_id)},
              {"device_public_id", public_id},
              {"name", "Tervox Sync"},
              {"platform", "linux"},
              {"local_path", std::move(local_path)},
              {"enabled", enabled},
              {"keep_local", true},
              {"last_sync_at", nullptr}};
}

Json server_root(std::string id, std::string name, std::string mode, bool active, Json devices) {
  return Json{{"id", std::move(id)},
              {"name", std::move(name)},
              {"mode", std::move(mode)},
              {"is_active", active},
              {"created_at", "2026-01-01T00:00:00.000Z"},
              {"updated_at", "2026-01-01T00:00:00.000Z"},
              {"devices", std::move(devices)}};
}

TEST_F(DriveApi, BindingChecksRunInOrderAndTheFirstFailureDecides) {
  const Json mine = Json::array({device_entry("entry-1", kPublicId, "C:\\Data\\Photos\\", true)});
  struct Case {
    std::string name;
    Json roots;
    std::string root_id = "r1";
    std::string root_name = "Photos";
    SyncMode mode = SyncMode::SyncVersions;
    std::string local_path = "c:/data/photos";
    std::expected<std::string, std::string_view> expected;
  };
  const Case cases[] = {
      {.name = "bound; separators, trailing separators and case of the path do not count",
       .roots = Json::array({server_root("r1", "Photos", "sync", true, mine)}),
       .expected = "entry-1"},
      {.name = "full Unicode case folding of the path",
       .roots = Json::array({server_root("r1", "Photos", "sync", true,
                                         Json::array({device_entry("entry-1", kPublicId, "/HOME/ФОТО/ΣΟΦΟΣ", true)}))}),
       .local_path = "/home/фото/σοφος",
       .expected = "entry-1"},
      {.name = "an inactive root with the id is passed over for an active one",
       .roots = Json::array(
           {server_root("r1", "Old", "mirror", false, Json::array()), server_root("r1", "Photos", "sync", true, mine)}),
       .expected = "entry-1"},
      {.name = "no root with the id",
       .roots = Json::array({server_root("r2", "Photos", "sync", true, mine)}),
       .expected = std::unexpected(kRootNotFoundText)},
      {.name = "only an inactive root with the id",
       .roots = Json::array({server_root("r1", "Photos", "sync", false, mine)}),
       .expected = std::unexpected(kRootNotFoundText)},
      {.name = "the name differs in letter case",
       .roots = Json::array({server_root("r1", "photos", "sync", true, mine)}),
       .expected = std::unexpected(kRootChangedText)},
      {.name = "the service mode differs",
       .roots = Json::array({server_root("r1", "Photos", "sync", true, mine)}),
       .mode = SyncMode::Mirror,
       .expected = std::unexpected(kRootChangedText)},
      {.name = "the entry of this device is disabled",
       .roots = Json::array({server_root(
           "r1", "Photos", "sync", true,
           Json::array({device_entry("entry-1", kPublicId, "c:/data/photos", false),
                        device_entry("entry-2", "ffffffffffffffffffffffffffffffff", "c:/data/photos", true)}))}),
       .expected = std::unexpected(kDeviceNotBoundText)},
      {.name = "a disabled entry is passed over for an enabled one",
       .roots = Json::array({server_root("r1", "Photos", "sync", true,
                                         Json::array({device_entry("entry-1", kPublicId, "c:/data/photos", false),
                                                      device_entry("entry-3", kPublicId, "C:/Data/Photos", true)}))}),
       .expected = "entry-3"},
      {.name = "the first enabled entry decides the path",
       .roots = Json::array({server_root("r1", "Photos", "sync", true,
                                         Json::array({device_entry("entry-1", kPublicId, "d:/elsewhere", true),
                                                      device_entry("entry-3", kPublicId, "C:/Data/Photos", true)}))}),
       .expected = std::unexpected(kLocalPathChangedText)},
      {.name = "another local path",
       .roots = Json::array({server_root("r1", "Photos", "sync", true, mine)}),
       .local_path = "c:/data/photos2",
       .expected = std::unexpected(kLocalPathChangedText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_own_roots(c.roots);
    auto result = verify_remote_binding(*api, c.root_id, c.root_name, kPublicId, c.local_path, c.mode);
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(*result, *c.expected);
    } else {
      ASSERT_FALSE(result.has_value());
      ASSERT_NE(result.error().get<ApiError::BindingMismatch>(), nullptr) << result.error().text();
      EXPECT_EQ(result.error().text(), c.expected.error());
      EXPECT_FALSE(result.error().is_transient());
    }
  }
}

TEST_F(DriveApi, BindingOfABootstrappedAndOfASharedRoot) {
  auto bound = bootstrap_remote_root(*api, kDevice, "/home/u/Photos", "Photos", SyncMode::Archive);
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  auto device_id =
      verify_remote_binding(*api, bound->root_id, "Photos", kPublicId, "/home/u/Photos/", SyncMode::Archive);
  ASSERT_TRUE(device_id.has_value()) << device_id.error().text();
  EXPECT_EQ(*device_id, bound->device_id);

  const std::string shared = "shared-" + foreign_shared_root("Family");
  ASSERT_TRUE(attach_device_to_root(*api, kDevice, shared, "/home/u/Family").has_value());
  device_id = verify_remote_binding(*api, shared, "Family", kPublicId, "/home/u/Family", SyncMode::SyncVersions);
  ASSERT_TRUE(device_id.has_value()) << device_id.error().text();
  EXPECT_EQ(*device_id, bound->device_id);

  // The entry disabled on the service.
  service->update_root(bound->root_id, [](fake_service::RootInfo& r) { r.devices.at(0).enabled = false; });
  EXPECT_EQ(failure_text(
                verify_remote_binding(*api, bound->root_id, "Photos", kPublicId, "/home/u/Photos", SyncMode::Archive)),
            std::string(kDeviceNotBoundText));
}

TEST_F(DriveApi, BindingCheckReturnsAListingFailureUnchanged) {
  service->inject("GET", "/api/v1/storage/roots", Fault::reply(403, R"({"error":"owner_only"})"));
  auto result = verify_remote_binding(*api, "r1", "Photos", kPublicId, "/p", SyncMode::Mirror);
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error().get<ApiError::ServerResponse>(), nullptr) << result.error().text();
  EXPECT_EQ(result.error().get<ApiError::ServerResponse>()->status, 403);
}

// ---------------------------------------------------------------------------
// Protocol check

TEST_F(DriveApi, ProtocolMustBeAnnouncedExactly) {
  struct Case {
    std::string name;
    std::optional<std::string> reply;  // none: the double's real reply
    Capabilities capabilities = Capabilities::Announced;
    bool accepted;
  };
  const Case cases[] = {
      {"announced", std::nullopt, Capabilities::Announced, true},
      {"another protocol", std::nullopt, Capabilities::OtherProtocol, false},
      {"further members", R"({"features":["x"],"protocol":"sync-versions-repair-v1","v":2})", {}, true},
      {"capital S", R"({"protocol":"Sync-versions-repair-v1"})", {}, false},
      {"added space", R"({"protocol":"sync-versions-repair-v1 "})", {}, false},
      {"a number", R"({"protocol":1})", {}, false},
      {"no member", R"({"protocols":["sync-versions-repair-v1"]})", {}, false},
      {"an array", R"(["sync-versions-repair-v1"])", {}, false},
      {"a bare string", R"("sync-versions-repair-v1")", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->set_capabilities(c.capabilities);
    if (c.reply) service->inject("GET", "/api/v1/drive/capabilities", Fault::reply(200, *c.reply));
    auto result = ensure_protocol(*api);
    if (c.accepted) {
      EXPECT_TRUE(result.has_value()) << result.error().text();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().get<ApiError::MissingIntegrityContract>(), nullptr) << result.error().text();
      EXPECT_EQ(result.error().text(),
                "Сервер не подтвердил протокол sync-versions-repair-v1. Передача остановлена; требуется проверка "
                "версии работающего API");
    }
  }
}

TEST_F(DriveApi, CapabilitiesNotFoundMakeTheContractUnavailable) {
  service->set_capabilities(Capabilities::NotFound);
  service->inject("GET", "/api/v1/drive/capabilities", Fault::real().with_header("x-request-id", "req-7"));
  auto result = ensure_protocol(*api);
  ASSERT_FALSE(result.has_value());
  const auto* unavailable = result.error().get<ApiError::UnavailableIntegrityContract>();
  ASSERT_NE(unavailable, nullptr) << result.error().text();
  const std::string diagnostic = "HTTP API GET " + service->https_url() +
                                 "/api/v1/drive/capabilities: статус 404, Content-Type application/json, "
                                 "request_id=Some(\"req-7\"); тело ответа скрыто";
  EXPECT_EQ(unavailable->diagnostic, diagnostic);
  EXPECT_EQ(result.error().text(),
            "Проверка совместимости: GET /api/v1/drive/capabilities недоступен. Передача остановлена до проверки "
            "работающего API. " +
                diagnostic);
  EXPECT_EQ(count("GET", "/api/v1/drive/capabilities"), 1u);
  EXPECT_FALSE(result.error().is_transient());
}

TEST_F(DriveApi, CapabilitiesAreRetriedOnlyWhenTransient) {
  service->inject("GET", "/api/v1/drive/capabilities", Fault::reply(503).repeated(2));
  const auto before = clock.now();
  EXPECT_TRUE(ensure_protocol(*api).has_value());
  EXPECT_EQ(count("GET", "/api/v1/drive/capabilities"), 3u);
  // Two back-off waits on the injected clock: 1 s and 2 s.
  EXPECT_GE(clock.now() - before, std::chrono::seconds(3));

  service->clear_requests();
  service->inject("GET", "/api/v1/drive/capabilities", Fault::reply(403, R"({"error":"forbidden"})"));
  auto refused = ensure_protocol(*api);
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().get<ApiError::ServerResponse>(), nullptr) << refused.error().text();
  EXPECT_EQ(refused.error().get<ApiError::ServerResponse>()->status, 403);
  EXPECT_EQ(count("GET", "/api/v1/drive/capabilities"), 1u);
}

TEST_F(DriveApi, AStopDuringTheBackoffEndsTheOperationAsAStop) {
  service->inject("POST", "/api/v1/drive/sync-roots/{id}/mode", Fault::reply(503).forever());
  std::vector<std::optional<std::string>> texts_seen;
  retry::RetryObserverGuard guard(retry::make_retry_observer([&](const retry::RetryStatus& status) {
    if (!std::holds_alternative<retry::RetryWaiting>(status)) return true;
    texts_seen.push_back(retry::last_transfer_error());
    return std::get<retry::RetryWaiting>(status).attempt < 3;
  }));
  const std::string root = service->add_root(account, "Photos", "mirror");
  auto result = set_root_mode(*api, root, SyncMode::Mirror, SyncMode::Archive);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_stop()) << result.error().text();
  EXPECT_EQ(result.error().text(), "Ошибка чтения ответа API: Операция остановлена пользователем");
  EXPECT_EQ(count("POST", "/api/v1/drive/sync-roots/" + root + "/mode"), 3u);
  ASSERT_FALSE(texts_seen.empty());
  EXPECT_EQ(texts_seen.back(), "Временная ошибка передачи");
  EXPECT_EQ(retry::last_transfer_error(), std::nullopt);
  EXPECT_EQ(service->root(root)->mode, "mirror");
}

// ---------------------------------------------------------------------------
// Manifest

TEST_F(DriveApi, ManifestListsTheAreaUnderThePrefix) {
  const std::string root = service->add_root(account, "Photos", "mirror");
  const std::string a = service->add_file(file_spec(root, "2025/a.jpg", 10));
  service->add_file(file_spec(root, "2024/b.jpg", 20, "plain", "h"));
  service->add_file(file_spec(root, "2025/c.bin", 30, "encrypted"));
  service->add_file_revision(a, 11, "h2");

  auto manifest = fetch_manifest(*api, false, "Photos/2025");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().text();
  ASSERT_EQ(manifest->items.size(), 1u);
  EXPECT_EQ(manifest->items[0], (ManifestItem{"Photos/2025/a.jpg", 11, "h2", a, 2}));

  manifest = fetch_manifest(*api, false, "");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().text();
  EXPECT_EQ(manifest->items.size(), 2u);
  manifest = fetch_manifest(*api, true, "");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().text();
  ASSERT_EQ(manifest->items.size(), 1u);
  EXPECT_EQ(manifest->items[0].path, "Photos/2025/c.bin");
}

TEST_F(DriveApi, ManifestInPositionalFormAndBroken) {
  const std::string root = service->add_root(account, "Photos", "mirror");
  service->add_file(file_spec(root, "a", 1));
  service->inject("GET", "/api/v1/storage/manifest", Fault::real().shaped(fake_service::BodyShape::ArrayForm));
  auto manifest = fetch_manifest(*api, false, "");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().text();
  ASSERT_EQ(manifest->items.size(), 1u);
  EXPECT_EQ(manifest->items[0].path, "Photos/a");

  service->inject("GET", "/api/v1/storage/manifest", Fault::real().shaped(fake_service::BodyShape::DuplicateKey));
  manifest = fetch_manifest(*api, false, "");
  ASSERT_FALSE(manifest.has_value());
  const auto* invalid = manifest.error().get<ApiError::InvalidResponse>();
  ASSERT_NE(invalid, nullptr) << manifest.error().text();
  EXPECT_NE(invalid->message.find("duplicate field `items`"), std::string::npos) << invalid->message;
}

// ---------------------------------------------------------------------------
// Tombstones

TEST_F(DriveApi, TombstoneRemovesTheFile) {
  const std::string root = service->add_root(account, "Photos", "mirror");
  const std::string file = service->add_file(file_spec(root, "a", 1));
  ASSERT_EQ(failure_text(tombstone_file(*api, root, file, 1)), std::nullopt);
  EXPECT_TRUE(service->file(file)->deleted);
  auto manifest = fetch_manifest(*api, false, "");
  ASSERT_TRUE(manifest.has_value());
  EXPECT_TRUE(manifest->items.empty());
}

TEST_F(DriveApi, TombstoneRetriedAfterALostReplyIsTheSameRemoval) {
  const std::string root = service->add_root(account, "Photos", "mirror");
  const std::string file = service->add_file(file_spec(root, "a", 1));
  // The service removes the file, then the connection breaks inside the reply.
  service->inject("POST", "/api/v1/drive/files/{id}/tombstone", Fault::real().cut_after_bytes(4));
  ASSERT_EQ(failure_text(tombstone_file(*api, root, file, 1)), std::nullopt);
  const auto attempts = service->requests_to("POST", "/api/v1/drive/files/" + file + "/tombstone");
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].body, attempts[1].body);
  EXPECT_TRUE(service->file(file)->deleted);
  EXPECT_EQ(service->file(file)->revision, 2u);

  // A second call is a new removal with a new operation id: the file is gone.
  auto again = tombstone_file(*api, root, file, 1);
  ASSERT_FALSE(again.has_value());
  ASSERT_NE(again.error().get<ApiError::ServerResponse>(), nullptr) << again.error().text();
  EXPECT_EQ(again.error().get<ApiError::ServerResponse>()->status, 404);
  const auto all = service->requests_to("POST", "/api/v1/drive/files/" + file + "/tombstone");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_NE(all[2].body, all[0].body);
  EXPECT_EQ(nlohmann::json::parse(all[2].body)["expected_revision"],
            nlohmann::json::parse(all[0].body)["expected_revision"]);
}

TEST_F(DriveApi, TombstoneOfAStaleRevisionIsNotRetried) {
  const std::string root = service->add_root(account, "Photos", "mirror");
  const std::string file = service->add_file(file_spec(root, "a", 1));
  service->add_file_revision(file, 2, std::nullopt);
  auto result = tombstone_file(*api, root, file, 1);
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error().get<ApiError::ServerResponse>(), nullptr) << result.error().text();
  EXPECT_EQ(result.error().get<ApiError::ServerResponse>()->status, 409);
  EXPECT_EQ(count("POST", "/api/v1/drive/files/" + file + "/tombstone"), 1u);
  EXPECT_FALSE(service->file(file)->deleted);
}

// ---------------------------------------------------------------------------
// Root modes

TEST_F(DriveApi, RootModeChangesWhenTheExpectedModeHolds) {
  const std::string root = service->add_root(account, "Photos", "mirror");
  ASSERT_EQ(failure_text(set_root_mode(*api, root, SyncMode::Mirror, SyncMode::SyncVersions)), std::nullopt);
  EXPECT_EQ(service->root(root)->mode, "sync");

  auto stale = set_root_mode(*api, root, SyncMode::Mirror, SyncMode::Archive);
  ASSERT_FALSE(stale.has_value());
  ASSERT_NE(stale.error().get<ApiError::ServerResponse>(), nullptr) << stale.error().text();
  EXPECT_EQ(stale.error().get<ApiError::ServerResponse>()->status, 409);
  EXPECT_EQ(service->root(root)->mode, "sync");
}

TEST_F(DriveApi, SharedRootModeIsRefusedWithoutARequest) {
  const std::string local_refusal =
      "HTTP API POST /api/v1/drive/shared-sync: статус 403, Content-Type application/json, request_id=None; "
      "Режим общей папки задаёт владелец";
  struct Case {
    std::string root_id;
    bool sent;
  };
  const Case cases[] = {{"shared-" + foreign_shared_root("Family"), false}, {"shared-", false}, {"shared", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root_id);
    service->clear_requests();
    auto result = set_root_mode(*api, c.root_id, SyncMode::SyncVersions, SyncMode::Mirror);
    ASSERT_FALSE(result.has_value());
    const auto* response = result.error().get<ApiError::ServerResponse>();
    ASSERT_NE(response, nullptr) << result.error().text();
    EXPECT_EQ(service->requests().size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(response->status, 404);  // the double knows no root "shared"
    } else {
      EXPECT_EQ(result.error().text(), local_refusal);
      EXPECT_FALSE(result.error().is_transient());
    }
  }
}

TEST_F(DriveApi, DroppedRepliesMustStillBeJson) {
  const std::string root = service->add_root(account, "Photos", "mirror");
  struct Case {
    int status;
    std::string body;
    bool accepted;
  };
  const Case cases[] = {
      {200, "{}", true},    {200, "null", true}, {201, "[1]", true},
      {204, "", false},     {200, "", false},    {200, "<html>ok</html>", false},
      {200, "{} x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    service->inject("POST", "/api/v1/drive/sync-roots/{id}/mode", Fault::reply(c.status, c.body));
    auto result = set_root_mode(*api, root, SyncMode::Mirror, SyncMode::Mirror);
    if (c.accepted) {
      EXPECT_TRUE(result.has_value()) << result.error().text();
    } else {
      ASSERT_FALSE(result.has_value());
      const auto* invalid = result.error().get<ApiError::InvalidResponse>();
      ASSERT_NE(invalid, nullptr) << result.error().text();
      EXPECT_EQ(invalid->body, "тело ответа скрыто");
    }
  }
}

// ---------------------------------------------------------------------------
// Baseline verification

TEST_F(DriveApi, BaselineVerificationRunsUntilTheServiceIsDone) {
  const std::string root = service->add_root(account, "Photos", "mirror");
  service->add_file(file_spec(root, "a", 5, "plain", std::nullopt, "hello"));
  service->add_file(file_spec(root, "b", 3, "plain", std::nullopt, "abc"));
  service->script_baseline(root, {.polls_until_done = 2, .final_status = "done_with_repairs"});

  std::vector<std::string> statuses;
  auto reply = start_baseline_verification(*api, root, false, true);
  for (int polls = 0; reply && polls < 5; ++polls) {
    statuses.push_back((*reply)["status"].get<std::string>());
    if (statuses.back() != "running") break;
    reply = start_baseline_verification(*api, root, false, false);
  }
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(statuses, (std::vector<std::string>{"running", "running", "done_with_repairs"}));
  EXPECT_EQ((*reply)["files_total"], 2);
  EXPECT_EQ((*reply)["files_completed"], 2);
  EXPECT_EQ((*reply)["bytes_checked"], 8);
  // Restarting begins anew.
  reply = start_baseline_verification(*api, root, false, true);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["status"], "running");
  EXPECT_EQ((*reply)["files_completed"], 0);
}

TEST_F(DriveApi, BaselineVerificationRetriesTransientFailuresAndReportsOthers) {
  const std::string root = service->add_root(account, "Photos", "mirror");
  service->inject("POST", "/api/v1/drive/baseline-verification/{id}", {Fault::reply(502), Fault::reply(504)});
  auto reply = start_baseline_verification(*api, root, true, false);
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ((*reply)["area"], "encrypted");
  EXPECT_EQ(count("POST", "/api/v1/drive/baseline-verification/" + root), 3u);

  auto unknown = start_baseline_verification(*api, "0000", false, false);
  ASSERT_FALSE(unknown.has_value());
  ASSERT_NE(unknown.error().get<ApiError::ServerResponse>(), nullptr) << unknown.error().text();
  EXPECT_EQ(unknown.error().get<ApiError::ServerResponse>()->status, 404);
  EXPECT_EQ(count("POST", "/api/v1/drive/baseline-verification/0000"), 1u);
}

// ---------------------------------------------------------------------------
// Identifiers in paths

TEST_F(DriveApi, IdsNeverAddressAnotherResource) {
  // Ids are decoded by the double as one segment each; none of them names a
  // known root or file, so every request ends in a 404 of its own route.
  const std::string root = service->add_root(account, "Photos", "mirror");
  const std::string file = service->add_file(file_spec(root, "a", 1));
  struct Operation {
    std::string name;
    std::string before;  // the decoded path around the id
    std::string after;
    std::function<std::expected<void, ApiError>(const std::string& id)> run;
  };
  const Operation operations[] = {
      {"tombstone", "/api/v1/drive/files/", "/tombstone",
       [&](const std::string& id) { return tombstone_file(*api, root, id, 1); }},
      {"mode", "/api/v1/drive/sync-roots/", "/mode",
       [&](const std::string& id) { return set_root_mode(*api, id, SyncMode::Mirror, SyncMode::Archive); }},
      {"baseline", "/api/v1/drive/baseline-verification/", "",
       [&](const std::string& id) {
         auto r = start_baseline_verification(*api, id, false, true);
         return r ? std::expected<void, ApiError>() : std::unexpected(r.error());
       }},
      {"attach", "/api/v1/storage/roots/", "/devices",
       [&](const std::string& id) { return attach_root_device(*api, id, kPublicId, "/p"); }},
      {"shared attach", "/api/v1/drive/shared-sync/", "/devices",
       [&](const std::string& id) { return attach_root_device(*api, "shared-" + id, kPublicId, "/p"); }},
  };
  const std::string ids[] = {
      root + "/../../" + root,
      "../storage/roots",
      "a/b",
      "x?area=encrypted&restart=true",
      "x#frag",
      "%2e%2e",
      "a b+c",
      "..%2f..",
      "\xd1\x84",
      ".../",
  };
  for (const Operation& op : operations) {
    for (const std::string& id : ids) {
      SCOPED_TRACE(op.name + " " + id);
      service->clear_requests();
      auto result = op.run(id);
      ASSERT_FALSE(result.has_value());
      ASSERT_NE(result.error().get<ApiError::ServerResponse>(), nullptr) << result.error().text();
      EXPECT_EQ(result.error().get<ApiError::ServerResponse>()->status, 404);
      const auto log = service->requests();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].path, op.before + id + op.after);
      // Exactly one segment in place of the id, and no query of its own.
      const std::string raw = log[0].raw_path;
      ASSERT_TRUE(raw.starts_with(op.before) && raw.ends_with(op.after)) << raw;
      const std::string segment = raw.substr(op.before.size(), raw.size() - op.before.size() - op.after.size());
      EXPECT_EQ(segment.find_first_of("/?#"), std::string::npos) << segment;
      EXPECT_NE(segment, "..");
      if (op.name == "baseline") {
        EXPECT_EQ(log[0].query, "area=plain&restart=true");
      } else {
        EXPECT_EQ(log[0].query, std::nullopt);
      }
    }
  }
  // Nothing that the ids point around was touched.
  EXPECT_FALSE(service->file(file)->deleted);
  EXPECT_EQ(service->root(root)->mode, "mirror");
  EXPECT_TRUE(service->root(root)->devices.empty());
}

TEST_F(DriveApi, IdsThatCannotBeASegmentAreNeverSent) {
  for (const std::string id : {"", ".", ".."}) {
    SCOPED_TRACE("'" + id + "'");
    const std::function<std::expected<void, ApiError>()> runs[] = {
        [&] { return tombstone_file(*api, "r1", id, 1); },
        [&] { return set_root_mode(*api, id, SyncMode::Mirror, SyncMode::Archive); },
        [&] { return attach_root_device(*api, id, kPublicId, "/p"); },
        [&] { return attach_root_device(*api, "shared-" + id, kPublicId, "/p"); },
    };
    for (const auto& run : runs) {
      auto result = run();
      ASSERT_FALSE(result.has_value());
      const auto* http = result.error().get<ApiError::Http>();
      ASSERT_NE(http, nullptr) << result.error().text();
      EXPECT_EQ(http->error.kind(), http::HttpErrorKind::Builder);
      EXPECT_FALSE(result.error().is_transient());
    }
    auto baseline = start_baseline_verification(*api, id, false, false);
    ASSERT_FALSE(baseline.has_value());
    ASSERT_NE(baseline.error().get<ApiError::Http>(), nullptr) << baseline.error().text();
  }
  EXPECT_TRUE(service->requests().empty());
}

}  // namespace
}  // namespace tervox::transport::testing
