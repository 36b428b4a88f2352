// pull_remote_changes against the service double over HTTPS.

#include "tervox/two_way_commands/pull.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tervox/jobs/job_lifecycle.h"
#include "tervox/jobs/job_mode.h"
#include "tervox/secrets/secret_store.h"
#include "tervox/store/jobs.h"
#include "tervox/testing/app_state_fixture.h"
#include "tervox/testing/service_fixture.h"

namespace tervox::two_way_commands {
namespace {

using app_state::testing::TestApp;

// Runs the whole command against the service double: `endpoint` holds its address and certificate
// authority, `home` the local store, secrets and folders.
class PullTest : public transport::testing::ServiceTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, since the lines below already use its service.
    ServiceTest::SetUp();
    endpoint.base_url = service->https_url();
    endpoint.client_settings.extra_ca_file = ca();
  }
  void sign_in() {
    // Puts a session straight into the credential store, so no sign-in request is needed.
    ASSERT_TRUE(secrets::secret_set(*home.credentials, secrets::kSessionEntry, session.session_text()));
  }
  std::expected<PullResult, CommandError> pull(std::string_view job) {
    return pull_remote_changes(*home.app, *home.secrets, endpoint, job);
  }
  void add(const std::string& id, const std::string& folder, const std::string& mode) {
    auto added = jobs::add_job(*home.app, {id, "local-device", home.folder(folder).string(), mode, "plain"});
    ASSERT_TRUE(added) << added.error();
  }

  account::AccountService endpoint;
  TestApp home;
};

TEST_F(PullTest, RefusalsComeBeforeAnyRequest) {
  // The job is unknown too, but the session is read before the job, so the missing sign-in is what
  // gets reported.
  EXPECT_EQ(pull("nobody").error().text(), "Сначала выполните вход в TERVOX");
  sign_in();
  add("two-way", "Both", "sync_versions");
  add("mirror", "Docs", "mirror");
  add("archive", "Old", "archive");
  service->clear_requests();

  // The job was added but not provisioned, so no server root is stored for it.
  EXPECT_EQ(pull("two-way").error().text(), "Нет server root");
  // A one-way folder never receives server deletions, moves or versions.
  ASSERT_TRUE(jobs::provision_sync_job(*home.app, *home.secrets, endpoint, "mirror"));
  service->clear_requests();
  // "archive" has no server root either, yet it gets the mode text because the mode is checked
  // before the root.
  for (const char* job : {"mirror", "archive"}) {
    EXPECT_EQ(pull(job).error().text(), "Получение изменений доступно только для двусторонних папок") << job;
  }
  {
    auto store = app_state::lock_store(*home.app).value();
    ASSERT_TRUE(store::set_job_status(*store, "two-way", store::SyncJobStatus::NeedsBinding).has_value());
  }
  // This job still has no root, but the binding check runs before the job is loaded and decides
  // the text.
  EXPECT_EQ(pull("two-way").error().text(),
            "Импортированы только настройки. Откройте «Папки сервера» и подтвердите сопоставление перед запуском.");
  // Provisioning did send requests, which were cleared above; the three refused pulls since then
  // sent none.
  EXPECT_TRUE(service->requests().empty());

  home.app->store->poison_for_test();
  EXPECT_EQ(pull("two-way").error().text(), "Локальная база занята");
}

TEST_F(PullTest, APullAppliesServerChangesAndCountsNoUploads) {
  sign_in();
  add("two-way", "Both", "sync_versions");
  ASSERT_TRUE(jobs::provision_sync_job(*home.app, *home.secrets, endpoint, "two-way"));
  std::string root_id;
  {
    auto store = app_state::lock_store(*home.app).value();
    // The outer `value` unwraps the store result, the inner one the optional root, which
    // provisioning has set.
    root_id = store::job_remote_root_id(*store, "two-way").value().value();
  }
  fake_service::FileSpec spec;
  spec.root_id = root_id;
  spec.path = "from-server.txt";
  spec.content = "server bytes";
  spec.size = spec.content->size();
  service->add_file(spec);
  std::ofstream(home.folder("Both") / "from-here.txt") << "local bytes";

  auto first = pull("two-way");
  ASSERT_TRUE(first.has_value()) << first.error();
  // One file went each way: 1 download, 0 moves and 0 deletions give 1.
  EXPECT_EQ(first->applied, 1u);  // the upload of from-here.txt is not counted
  EXPECT_EQ(first->conflicts, 0u);
  std::ifstream in(home.folder("Both") / "from-server.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "server bytes");

  auto second = pull("two-way");
  ASSERT_TRUE(second.has_value()) << second.error();
  // The first pull made both files part of the baseline, so nothing is left to apply.
  EXPECT_EQ(second->applied, 0u);
  // The cursor comes from the service, so the expected text takes it from the result instead of
  // fixing a number.
  EXPECT_EQ(json::write_record(*second).value(),
            R"({"applied":0,"conflicts":0,"cursor":)" + std::to_string(second->cursor) + "}");
}

}  // namespace
}  // namespace tervox::two_way_commands
