// Snapshots, activity and file versions of the backup drive client against
// the service double over HTTPS.

#include "tervox/transport/backup_drive_api.h"

#include <gtest/gtest.h>

#include "drive_fixture.h"
#include "tervox/testing/service_fixture.h"

namespace tervox::transport::testing {
namespace {

class BackupDriveApi : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    account = session.account_id;
    drive = std::make_unique<DriveClient>(
        new_drive_client(service->https_url(), session.session_text(), {.extra_ca_file = ca(), .stall_limit = {}})
            .value());
  }

  void expect_drive_headers(const LoggedRequest& r) const {
    EXPECT_EQ(r.header("Cookie"), session.cookie_header());
    EXPECT_EQ(r.header("User-Agent"), "Tervox-Sync/0.7.4");
    EXPECT_EQ(r.header("Accept"), "application/json");
  }

  std::string account;
  std::unique_ptr<DriveClient> drive;
};

constexpr char kSnapshots[] = "/api/v1/drive/snapshots";
constexpr char kActivity[] = "/api/v1/drive/activity";

TEST_F(BackupDriveApi, SnapshotSendsItsBodyInOrderAndAnswersTheId) {
  const std::string a = service->add_root(account, "A", "mirror");
  const std::string b = service->add_root(account, "B", "sync");
  struct Case {
    std::string operation_id;
    std::vector<std::string> root_ids;
    std::string body;
  };
  const Case cases[] = {
      {"op-1",
       {b, a},
       R"({"operation_id":"op-1","device_id":"dev-1","root_ids":[")" + b + R"(",")" + a +
           R"("],"label":"Ночная копия"})"},
      {"op-2", {}, R"({"operation_id":"op-2","device_id":"dev-1","root_ids":[],"label":"Ночная копия"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation_id);
    service->clear_requests();
    auto id = post_snapshot(*drive, c.operation_id, "dev-1", c.root_ids, "Ночная копия");
    ASSERT_TRUE(id.has_value()) << id.error().text();
    const auto log = service->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method + " " + log[0].target, std::string("POST ") + kSnapshots);
    EXPECT_EQ(log[0].body, c.body);
    EXPECT_EQ(log[0].header("Content-Type"), "application/json");
    expect_drive_headers(log[0]);
    EXPECT_EQ(*id, service->snapshots().back().id);
    EXPECT_EQ(service->snapshots().back().root_ids, c.root_ids);
  }
  EXPECT_EQ(service->snapshots().size(), 2u);
}

TEST_F(BackupDriveApi, SnapshotIsRetriedWhileTransientAndFailsWithTheTransportText) {
  service->inject("POST", kSnapshots, Fault::reply(503).repeated(2));
  auto id = post_snapshot(*drive, "op-1", "dev-1", {}, "label");
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_EQ(service->requests_to("POST", kSnapshots).size(), 3u);
  EXPECT_GE(clock.total_slept(), std::chrono::seconds(3));  // back-off of 1 s and 2 s
  // The same operation id again names the same snapshot.
  auto again = post_snapshot(*drive, "op-1", "dev-1", {}, "label");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(service->snapshots().size(), 1u);

  struct Case {
    std::string name;
    fake_service::Fault fault;
    std::string text_start;
    std::size_t requests;
  };
  const Case cases[] = {
      {"not found", Fault::reply(404, R"({"error":"unknown_root"})"), "Ошибка HTTP-транспорта: ", 1},
      {"another record", Fault::reply(200, R"({"id":"s1"})"),
       "Некорректный ответ сервера: missing field `snapshot_id` at line 1 column 11", 1},
      {"not JSON", Fault::reply(200, "<html>"), "Некорректный ответ сервера: ", 1},
      {"cut body", Fault::real().cut_after_bytes(3).forever(), "Чтение HTTP-ответа: ", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->clear_requests();
    service->clear_faults();
    service->inject("POST", kSnapshots, c.fault);
    auto failed = post_snapshot(*drive, "op-" + c.name, "dev-1", {}, "label");
    ASSERT_FALSE(failed.has_value());
    const auto* message = failed.error().get<DriveApiError::Message>();
    ASSERT_NE(message, nullptr) << failed.error().text();
    EXPECT_TRUE(message->text.starts_with(c.text_start)) << message->text;
    EXPECT_EQ(failed.error().text(), message->text);
    EXPECT_EQ(service->requests_to("POST", kSnapshots).size(), c.requests);
  }
}

TEST_F(BackupDriveApi, ActivityWritesAbsentIdsAsNullAndIsSentOnce) {
  const std::string root = service->add_root(account, "A", "mirror");
  struct Case {
    std::optional<std::string_view> root_id;
    std::optional<std::string_view> device_id;
    std::string body;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt,
       R"({"root_id":null,"device_id":null,"action":"sync_cycle","status":"success","message":"Папка \"A\""})"},
      {root, "dev-1",
       R"({"root_id":")" + root +
           R"(","device_id":"dev-1","action":"sync_cycle","status":"success","message":"Папка \"A\""})"},
  };
  for (const Case& c : cases) {
    service->clear_requests();
    auto result = post_activity(*drive, c.root_id, c.device_id, "sync_cycle", "success", "Папка \"A\"");
    ASSERT_TRUE(result.has_value()) << result.error().text();
    const auto log = service->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method + " " + log[0].target, std::string("POST ") + kActivity);
    EXPECT_EQ(log[0].body, c.body);
    expect_drive_headers(log[0]);
    ASSERT_FALSE(service->activities().empty());
    EXPECT_EQ(service->activities().back().root_id, c.root_id);
    EXPECT_EQ(service->activities().back().device_id, c.device_id);
  }

  // Any reply that is not a failure status counts, whatever its body.
  service->inject("POST", kActivity, Fault::reply(200, "not json", "text/plain"));
  EXPECT_TRUE(post_activity(*drive, std::nullopt, std::nullopt, "a", "s", "m").has_value());

  for (const int status : {500, 503, 404}) {
    SCOPED_TRACE(status);
    service->clear_requests();
    service->inject("POST", kActivity, Fault::reply(status));
    auto failed = post_activity(*drive, std::nullopt, std::nullopt, "a", "s", "m");
    ASSERT_FALSE(failed.has_value());
    const auto* http = failed.error().get<DriveApiError::Http>();
    ASSERT_NE(http, nullptr) << failed.error().text();
    EXPECT_EQ(http->error.kind(), http::HttpErrorKind::Status);
    EXPECT_EQ(http->error.status(), status);
    EXPECT_TRUE(failed.error().text().starts_with("Ошибка HTTP-транспорта: ")) << failed.error().text();
    EXPECT_EQ(service->requests_to("POST", kActivity).size(), 1u);
  }
}

TEST_F(BackupDriveApi, VersionsAreListedNewestFirst) {
  const std::string root = service->add_root(account, "A", "mirror");
  const std::string file = service->add_file(file_spec(root, "doc.txt", 4));
  service->add_file_revision(file, 9, "h2");
  service->add_file_revision(file, 12, "h3");

  auto versions = list_versions(*drive, file);
  ASSERT_TRUE(versions.has_value()) << versions.error().text();
  const auto log = service->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method + " " + log[0].target, "GET /api/v1/drive/files/" + file + "/versions");
  EXPECT_EQ(log[0].body, "");
  expect_drive_headers(log[0]);

  const auto expected = service->file(file)->versions;
  ASSERT_EQ(versions->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& want = expected[2 - i];
    EXPECT_EQ((*versions)[i], (DriveFileVersion{want.id, want.root_id, want.revision, want.path, want.original_size,
                                                want.stored_size, want.created_at}));
  }
  EXPECT_EQ((*versions)[0].revision, 3u);
  EXPECT_EQ((*versions)[0].original_size, 12u);
}

TEST_F(BackupDriveApi, VersionsOfAnUnknownOrHostileIdFailAtOnce) {
  const std::string root = service->add_root(account, "A", "mirror");
  const std::string file = service->add_file(file_spec(root, "doc.txt", 4));
  const std::string ids[] = {"missing", file + "/../" + file, "../files/" + file, file + "?x=1", file + "#x"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    service->clear_requests();
    auto versions = list_versions(*drive, id);
    ASSERT_FALSE(versions.has_value());
    const auto* message = versions.error().get<DriveApiError::Message>();
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->text.starts_with("Ошибка HTTP-транспорта: ")) << message->text;
    const auto log = service->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].path, "/api/v1/drive/files/" + id + "/versions");
    EXPECT_EQ(log[0].query, std::nullopt);
  }
  auto dots = list_versions(*drive, "..");
  ASSERT_FALSE(dots.has_value());
  EXPECT_TRUE(dots.error().text().starts_with("Ошибка HTTP-транспорта: ")) << dots.error().text();
  EXPECT_EQ(service->requests().size(), 1u);  // nothing more was sent

  service->inject("GET", "/api/v1/drive/files/{id}/versions", Fault::reply(503));
  auto retried = list_versions(*drive, file);
  ASSERT_TRUE(retried.has_value()) << retried.error().text();
  EXPECT_EQ(retried->size(), 1u);
}

}  // namespace
}  // namespace tervox::transport::testing
