// The job commands that reach the service, against the service double over
// HTTPS: two installations (two data directories, two device ids) of one
// account, as two computers of one user.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tervox/jobs/job_lifecycle.h"
#include "tervox/jobs/job_mode.h"
#include "tervox/jobs/remote_roots.h"
#include "tervox/jobs/snapshots.h"
#include "tervox/secrets/secret_store.h"
#include "tervox/store/jobs.h"
#include "tervox/testing/app_state_fixture.h"
#include "tervox/testing/control_names.h"
#include "tervox/testing/service_fixture.h"
#include "tervox/transport/drive_api.h"

namespace tervox::jobs {
namespace {

using app_state::testing::TestApp;
using fake_service::RootInfo;

// One service double serves two installations signed in to the same account. In the attach tests
// `home` owns the root and `laptop` joins it, so both stores can be compared with what the service
// holds.
class JobsServiceTest : public transport::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The base set-up has to run first, since these lines use its service, its CA file and its
    // session.
    endpoint.base_url = service->https_url();
    endpoint.client_settings.extra_ca_file = ca();
    sign_in(home);
    sign_in(laptop);
  }

  // Puts the session into one installation's credential store. An installation that a test creates
  // for itself has no session until this is called or it shares another's credentials.
  void sign_in(TestApp& t) {
    ASSERT_TRUE(secrets::secret_set(*t.credentials, secrets::kSessionEntry, session.session_text()));
  }

  static store::StoreConnection& conn(TestApp& t) { return **t.app->store->lock_ignoring_poison(); }
  // A failed query is reported with its SQL and yields an empty string, so the test goes on;
  // count() dereferences its result at once and suits only queries that must succeed.
  static std::string text(TestApp& t, const std::string& sql) {
    auto value = conn(t).query_scalar<std::string>(sql);
    EXPECT_TRUE(value) << sql;
    return value ? *value : std::string();
  }
  static std::int64_t count(TestApp& t, const std::string& sql) { return *conn(t).query_scalar<std::int64_t>(sql); }

  // A job of `t` for a new folder `name`, added and given its own server root.
  std::string provisioned(TestApp& t, const std::string& name, const std::string& mode = "mirror") {
    // The id follows from the folder name, "Photos" giving "job-Photos", so tests can use a name
    // once per installation.
    const std::string id = "job-" + name;
    auto added = add_job(*t.app, {id, "local-device", t.folder(name).string(), mode, "encrypted"});
    // EXPECT is needed here because the ASSERT macros return without a value and do not compile in
    // a function that returns one.
    EXPECT_TRUE(added) << added.error();
    auto provision = provision_sync_job(*t.app, *t.secrets, endpoint, id);
    EXPECT_TRUE(provision) << provision.error();
    return id;
  }
  // Reads the root id from the local store, not from the service, so it is meant for jobs that are
  // already bound.
  std::string root_of(TestApp& t, const std::string& job_id) {
    return text(t, "SELECT remote_root_id FROM sync_jobs WHERE id='" + job_id + "'");
  }
  // Tests clear the request log before the step they examine, so that the provisioning done
  // earlier does not count.
  std::size_t sent(std::string_view method, std::string_view path) const {
    return service->requests_to(method, path).size();
  }
  std::size_t sent_any() const { return service->requests().size(); }
  // The root belongs to another account and is shared with the signed-in one, which knows it as
  // "shared-" plus the owner's root id. Commands recognise a shared root by that form of the id,
  // so callers must pass on the returned text and not the bare root id.
  std::string shared_root_of_friend(const std::string& name, const std::string& mode) {
    const std::string other = service->add_account("friend@example.test", "pw");
    const std::string root = service->add_root(other, name, mode);
    service->share_root(root, session.account_id);
    return "shared-" + root;
  }

  account::AccountService endpoint;
  TestApp home;
  TestApp laptop;
};

// Follows one root through its whole life. Each step builds on the state left by the one before:
// home creates the root, the laptop attaches, the mode changes on the laptop and then on home, and
// finally the laptop's job goes.
TEST_F(JobsServiceTest, AddProvisionAttachChangeModeAndDeleteAcrossTwoComputers) {
  // Home adds a folder and gives it its own server root.
  const std::string home_job = provisioned(home, "Photos");
  const std::string root_id = root_of(home, home_job);
  auto roots = service->roots_of(session.account_id);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].id, root_id);
  EXPECT_EQ(roots[0].name, "Photos");
  EXPECT_EQ(roots[0].mode, "mirror");
  ASSERT_EQ(roots[0].devices.size(), 1u);
  EXPECT_EQ(roots[0].devices[0].device_public_id, home.app->device_public_id);
  EXPECT_EQ(roots[0].devices[0].local_path, home.folder("Photos").string());
  EXPECT_EQ(roots[0].devices[0].platform, "linux");
  // The service gives the device an id of its own, apart from the public id checked above.
  // Provisioning must store it, since snapshots are later sent under that id.
  EXPECT_EQ(text(home, "SELECT server_device_id FROM devices WHERE id='local-device'"), roots[0].devices[0].device_id);
  auto activities = service->activities();
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_EQ(activities[0].action, "folder_connected");
  EXPECT_EQ(activities[0].root_id, root_id);
  EXPECT_EQ(activities[0].message, "Папка подключена к устройству Tervox Sync");

  // A repeated provisioning (a retry, a double click) leaves the one root.
  service->clear_requests();
  ASSERT_TRUE(provision_sync_job(*home.app, *home.secrets, endpoint, home_job));
  // The job already has its root, so the command succeeds from the store alone, without a request.
  EXPECT_EQ(sent_any(), 0u);
  EXPECT_EQ(service->roots_of(session.account_id).size(), 1u);

  // The laptop sees the root as not yet its own and attaches it.
  auto listed = remote_roots(*laptop.app, *laptop.secrets, endpoint);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  // The count of 1 is home's entry, and `false` says that the laptop has none. Its own last sync
  // time is therefore empty.
  EXPECT_EQ((*listed)[0], (RemoteRootInfo{root_id, "Photos", "mirror", 1, false, std::nullopt}));
  // The local folder is named differently from the root, so the row below shows that the job takes
  // the root's name and not the folder's.
  const std::string laptop_folder = laptop.folder("Фото").string();
  auto attached = attach_remote_root(*laptop.app, *laptop.secrets, *laptop.runtime, endpoint,
                                     {root_id, laptop_folder, "encrypted"});
  ASSERT_TRUE(attached) << attached.error();
  // No job held the folder or the root, so a new one was made, with an id built from the root id.
  EXPECT_EQ(*attached, "remote-" + root_id);
  EXPECT_EQ(text(laptop,
                 "SELECT local_path||'|'||remote_root_name||'|'||mode||'|'||encryption||'|'||status||'|'||"
                 "remote_root_id FROM sync_jobs"),
            laptop_folder + "|Photos|mirror|encrypted|idle|" + root_id);
  ASSERT_EQ(service->root(root_id)->devices.size(), 2u);
  // The second entry is the laptop's; attaching registers a device under the attach command's own
  // device name.
  EXPECT_EQ(service->root(root_id)->devices[1].name, "Tervox Sync Pilot");
  // Listed again because the binding flag and the device count come from the service, not from the
  // laptop's store.
  listed = remote_roots(*laptop.app, *laptop.secrets, endpoint);
  ASSERT_TRUE(listed);
  EXPECT_TRUE((*listed)[0].current_device_bound);
  EXPECT_EQ((*listed)[0].device_count, 2u);

  // The laptop changes the mode: the service first, then the store.
  service->clear_requests();
  // Sets the flag so that its reset to 0 can be seen; a value that was 0 from the start would
  // prove nothing.
  ASSERT_TRUE(conn(laptop).execute("UPDATE sync_jobs SET first_baseline_complete=1"));
  auto changed = set_job_mode(*laptop.app, *laptop.secrets, *laptop.runtime, endpoint, *attached, "archive");
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(service->root(root_id)->mode, "archive");
  EXPECT_EQ(sent("POST", "/api/v1/drive/sync-roots/" + root_id + "/mode"), 1u);
  // A new mode also makes the job ready and clears the completed baseline.
  EXPECT_EQ(text(laptop, "SELECT mode||'|'||status||'|'||first_baseline_complete FROM sync_jobs"), "archive|ready|0");
  EXPECT_FALSE(laptop.runtime->maintenance.load());

  // Home follows: the service already has the mode, only the store changes.
  service->clear_requests();
  // Home's store still says mirror while the service already says archive. The command lists the
  // roots once, finds the wanted mode there and sends no POST.
  ASSERT_TRUE(set_job_mode(*home.app, *home.secrets, *home.runtime, endpoint, home_job, "archive"));
  EXPECT_EQ(sent("POST", "/api/v1/drive/sync-roots/" + root_id + "/mode"), 0u);
  EXPECT_EQ(sent("GET", "/api/v1/storage/roots"), 1u);
  EXPECT_EQ(text(home, "SELECT mode FROM sync_jobs"), "archive");

  // Removing the laptop's job leaves the server's root and the home job.
  ASSERT_TRUE(delete_sync_job(*laptop.app, *laptop.runtime, *attached));
  EXPECT_EQ(count(laptop, "SELECT count(*) FROM sync_jobs"), 0);
  EXPECT_TRUE(service->root(root_id).has_value());
  EXPECT_EQ(count(home, "SELECT count(*) FROM sync_jobs"), 1);
}

// A guest can attach to a shared root but not change its mode, whose choice belongs to the owner.
TEST_F(JobsServiceTest, ASharedRootRefusesAModeChange) {
  const std::string shared = shared_root_of_friend("Общая", "sync");
  const std::string folder = laptop.folder("Shared").string();
  // The content of a shared folder is plain whatever the request says.
  auto attached = attach_remote_root(*laptop.app, *laptop.secrets, *laptop.runtime, endpoint, {shared, folder, ""});
  ASSERT_TRUE(attached) << attached.error();
  // The root's mode "sync" is stored as sync_versions, and the empty encryption text is not parsed
  // because the root is shared.
  EXPECT_EQ(text(laptop, "SELECT mode||'|'||encryption FROM sync_jobs"), "sync_versions|plain");

  service->clear_requests();
  auto refused = set_job_mode(*laptop.app, *laptop.secrets, *laptop.runtime, endpoint, *attached, "mirror");
  ASSERT_FALSE(refused);
  // The text carries status 403 although no POST to the mode path was sent, as the count below
  // shows. The store keeps the old mode, and the guard is free again.
  EXPECT_NE(refused.error().text().find("статус 403"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().text().find("Режим общей папки задаёт владелец"), std::string::npos) << refused.error();
  EXPECT_EQ(sent("POST", "/api/v1/drive/sync-roots/" + shared + "/mode"), 0u);
  EXPECT_EQ(text(laptop, "SELECT mode FROM sync_jobs"), "sync_versions");
  EXPECT_FALSE(laptop.runtime->maintenance.load());
}

// The mode of an unbound job is a local matter. A bound job has to agree with the service, and it
// cannot do so while it needs binding.
TEST_F(JobsServiceTest, ModeChangeRefusalsAndUnboundJobs) {
  ASSERT_TRUE(add_job(*home.app, {"free", "local-device", home.folder("Free").string(), "mirror", "plain"}));
  // An unbound job changes mode without any request.
  ASSERT_TRUE(set_job_mode(*home.app, *home.secrets, *home.runtime, endpoint, "free", "sync_versions"));
  EXPECT_EQ(sent_any(), 0u);
  // A mode change on an idle job makes it ready, whether or not it is bound.
  EXPECT_EQ(text(home, "SELECT mode||'|'||status FROM sync_jobs WHERE id='free'"), "sync_versions|ready");

  const std::string bound = provisioned(home, "Bound");
  ASSERT_TRUE(conn(home).execute("UPDATE sync_jobs SET status='needs_binding' WHERE id=?1", bound));
  // Provisioning has just sent requests; clearing them makes the zero after the loop speak for the
  // refusals alone.
  service->clear_requests();
  struct Case {
    const char* name;
    std::string job;
    std::string mode;
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string text;
  };
  runtime::SyncRuntime& rt = *home.runtime;
  // The rows use the unbound job where possible, so the reason under test is the only obstacle.
  // The last row needs the bound job, because an unbound one with the same status is allowed to
  // change, as the end of the test shows.
  const Case cases[] = {
      {"mode in another case", "free", "Mirror", [] {}, [] {}, "Неизвестный режим"},
      {"unknown job", "nobody", "mirror", [] {}, [] {}, "Папка не найдена"},
      {"queue running", "free", "mirror", [&] { rt.state.lock_ignoring_poison()->running = true; },
       [&] { rt.state.lock_ignoring_poison()->running = false; }, "Stop transfers first"},
      {"bound job that needs binding", bound, "archive", [] {}, [] {}, std::string(store::kNeedsBindingText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto changed = set_job_mode(*home.app, *home.secrets, rt, endpoint, c.job, c.mode);
    // Undone before the assertions, so a row that fails cannot leave the queue marked as running.
    c.undo();
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text(), c.text);
    // Whatever the reason for the refusal, the folder settings guard must be free afterwards, or
    // later changes would be refused as well.
    EXPECT_FALSE(rt.maintenance.load());
  }
  EXPECT_EQ(sent_any(), 0u);
  // An unbound job that needs binding still changes its local mode and keeps the status.
  ASSERT_TRUE(conn(home).execute("UPDATE sync_jobs SET status='needs_binding' WHERE id='free'"));
  ASSERT_TRUE(set_job_mode(*home.app, *home.secrets, rt, endpoint, "free", "archive"));
  // The first change in this test turned the idle job ready; here needs_binding stays, since a
  // mode change does not settle the missing binding.
  EXPECT_EQ(text(home, "SELECT mode||'|'||status FROM sync_jobs WHERE id='free'"), "archive|needs_binding");
}

// These refusals are found in the store or in the missing session, before the service is
// contacted, so one count at the end covers them all.
TEST_F(JobsServiceTest, ProvisioningRefusalsMakeNoRequest) {
  ASSERT_TRUE(add_job(*home.app, {"imported", "local-device", home.folder("Imp").string(), "mirror", "plain"}));
  // Stands for an imported job. It has no root either, but provisioning must not give it a new one
  // while it needs binding.
  ASSERT_TRUE(conn(home).execute("UPDATE sync_jobs SET status='needs_binding'"));
  auto unknown = provision_sync_job(*home.app, *home.secrets, endpoint, "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Задание не найдено");
  auto unbound = provision_sync_job(*home.app, *home.secrets, endpoint, "imported");
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().text(), store::kNeedsBindingText);

  // This installation was not signed in. Its job is otherwise fit to provision, which leaves the
  // session as the only obstacle.
  TestApp signed_out;
  ASSERT_TRUE(add_job(*signed_out.app, {"j", "local-device", signed_out.folder("A").string(), "mirror", "plain"}));
  auto no_session = provision_sync_job(*signed_out.app, *signed_out.secrets, endpoint, "j");
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().text(), "Сначала выполните вход в TERVOX");
  EXPECT_EQ(sent_any(), 0u);
}

// Mended: a folder whose name held a line feed or another control character
// was added and made a server folder of that name, and DEL, the C1 controls
// and U+2028/U+2029 still passed. Each is refused when added and, for a job
// an earlier version stored, when provisioned; the service is never asked.
TEST_F(JobsServiceTest, AFolderNameWithAControlCharacterMakesNoServerFolder) {
  // The extra cases add positions to the shared list: a control character at the end, at the start
  // and in the middle of a name. In "x\x1fy" the escape ends before "y", which is not a
  // hexadecimal digit.
  std::vector<tervox::testing::NamedText> cases = tervox::testing::names_with_control_characters();
  cases.push_back({"carriage return at the end", "Docs\r"});
  cases.push_back({"tab at the start", "\tPhotos"});
  cases.push_back({"unit separator", "x\x1fy"});
  int n = 0;
  for (const auto& [what, name] : cases) {
    SCOPED_TRACE(what);
    const std::string id = "job-" + std::to_string(++n);
    auto added = add_job(*home.app, {id, "local-device", home.folder(name).string(), "mirror", "plain"});
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text(), "Недопустимый путь синхронизации");
    EXPECT_EQ(count(home, "SELECT count(*) FROM sync_jobs"), 0);
    // The refused add stored nothing, so provisioning does not find the job at all; its own name
    // check is tested with the row written below.
    auto provision = provision_sync_job(*home.app, *home.secrets, endpoint, id);
    ASSERT_FALSE(provision);
    EXPECT_EQ(provision.error().text(), "Задание не найдено");

    // A job of that name already in the store.
    ASSERT_TRUE(store::upsert_job(
        conn(home), store::SyncJob{id, "local-device", home.folder(name).string(), name, "2024-01-01T00:00:00.000Z",
                                   store::EncryptionMode::Plain, store::SyncMode::Mirror}));
    provision = provision_sync_job(*home.app, *home.secrets, endpoint, id);
    ASSERT_FALSE(provision);
    EXPECT_EQ(provision.error().text(), "Недопустимый путь синхронизации");
    // The refused job must also stay unbound; a root id here would mean that a server folder had
    // been made for it.
    EXPECT_EQ(count(home, "SELECT count(*) FROM sync_jobs WHERE remote_root_id IS NOT NULL"), 0);
    // Removed so that the count of zero jobs near the top of the loop holds for the next name.
    ASSERT_TRUE(store::delete_job(conn(home), id));
  }
  EXPECT_TRUE(service->roots_of(session.account_id).empty());
  // Counted before the valid folder below is provisioned, since that does send requests.
  EXPECT_EQ(sent_any(), 0u);
  // The name rule leaves other names alone.
  provisioned(home, "Отчёт: финал");
  ASSERT_EQ(service->roots_of(session.account_id).size(), 1u);
  EXPECT_EQ(service->roots_of(session.account_id)[0].name, "Отчёт: финал");
}

TEST_F(JobsServiceTest, ARejectedRootCreationLeavesTheJobUnbound) {
  ASSERT_TRUE(add_job(*home.app, {"j", "local-device", home.folder("A").string(), "mirror", "plain"}));
  // The fault answers one attempt to create the root; the second attempt below gets through to the
  // service double.
  service->inject("POST", "/api/v1/storage/roots", fake_service::Fault::reply(400));
  auto failed = provision_sync_job(*home.app, *home.secrets, endpoint, "j");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("статус 400"), std::string::npos) << failed.error();
  // The job and its empty root id survive the failure, which is what makes a plain retry possible.
  EXPECT_EQ(count(home, "SELECT count(*) FROM sync_jobs WHERE remote_root_id IS NULL"), 1);
  // The next attempt creates the root.
  ASSERT_TRUE(provision_sync_job(*home.app, *home.secrets, endpoint, "j"));
  EXPECT_EQ(service->roots_of(session.account_id).size(), 1u);
}

// Four roots are set up and three are listed, in the service's order with the shared one last. The
// inactive root is the one left out.
TEST_F(JobsServiceTest, RemoteRootsShowActiveRootsAndThisDevicesEntry) {
  const std::string own = provisioned(home, "Docs");
  const std::string own_root = root_of(home, own);
  const std::string inactive = service->add_root(session.account_id, "Old", "backup");
  service->update_root(inactive, [](RootInfo& r) { r.is_active = false; });
  const std::string crowded = service->add_root(session.account_id, "Crowded", "Sync");
  service->update_root(crowded, [&](RootInfo& r) {
    // Three entries belong to other devices, so the root shows a count of 3 and still is not bound
    // to this one.
    for (int i = 0; i < 3; ++i) {
      fake_service::RootDeviceEntry entry;
      entry.device_id = "d" + std::to_string(i);
      entry.device_public_id = "pub" + std::to_string(i);
      r.devices.push_back(entry);
    }
  });
  service->update_root(own_root, [&](RootInfo& r) {
    // A disabled entry still marks the root as bound and still supplies the last sync time,
    // because the listing tests only that the entry exists.
    r.devices[0].enabled = false;
    r.devices[0].last_sync_at = "2026-12-01T10:00:00.000Z";
  });
  const std::string shared = shared_root_of_friend("Общая", "mirror");

  auto listed = remote_roots(*home.app, *home.secrets, endpoint);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0], (RemoteRootInfo{own_root, "Docs", "mirror", 1, true, "2026-12-01T10:00:00.000Z"}));
  // The mode text is passed on as the service gave it: "Sync" keeps its capital letter and is not
  // mapped to a store mode here.
  EXPECT_EQ((*listed)[1], (RemoteRootInfo{crowded, "Crowded", "Sync", 3, false, std::nullopt}));
  EXPECT_EQ((*listed)[2].id, shared);
  auto json_text = json::write_record((*listed)[1]);
  ASSERT_TRUE(json_text);
  // An empty last sync time is written as an explicit null and not left out.
  EXPECT_EQ(*json_text, R"({"id":")" + crowded +
                            R"(","name":"Crowded","mode":"Sync","device_count":3,"current_device_bound":false,)"
                            R"("last_sync_at":null})");
}

// Five roots carry an entry of this device: Docs, the shared one, Old, Off and Gone. Off is
// disabled and the folder of Gone does not exist, which leaves the expected 3.
TEST_F(JobsServiceTest, BoundRootImportCreatesReadyJobsForFoldersOfThisDevice) {
  const std::string home_job = provisioned(home, "Docs");
  const std::string docs_root = root_of(home, home_job);
  const std::string shared = shared_root_of_friend("Общая", "sync");
  // The home device is attached to the shared root, to an inactive root and,
  // disabled, to a third; one root names a folder that does not exist here.
  auto home_attach = [&](const std::string& root, const std::string& folder) {
    // Speaks to the service directly, so the device is attached without a job appearing in home's
    // store. The same public id is used, because import looks the device up by it.
    transport::DeviceIdentity device{home.app->device_public_id, "Tervox Sync", "linux"};
    auto client = transport::new_api_client(endpoint.base_url, session.session_text(), endpoint.client_settings);
    ASSERT_TRUE(client);
    ASSERT_TRUE(transport::attach_device_to_root(*client, device, root, folder));
  };
  home_attach(shared, home.folder("Shared").string());
  const std::string inactive = service->add_root(session.account_id, "Old", "backup");
  home_attach(inactive, home.folder("Old").string());
  // Import looks at the device's entry and not at the root's active flag, so this root still
  // becomes a job although remote_roots would not list it.
  service->update_root(inactive, [](RootInfo& r) { r.is_active = false; });
  const std::string disabled = service->add_root(session.account_id, "Off", "mirror");
  home_attach(disabled, home.folder("Off").string());
  // Here the device's entry is disabled while the root itself stays active, and that is enough for
  // import to skip it.
  service->update_root(disabled, [](RootInfo& r) { r.devices[0].enabled = false; });
  const std::string gone = service->add_root(session.account_id, "Gone", "mirror");
  // The path is recorded on the service without the folder being made, so the check for a usable
  // folder turns it down.
  home_attach(gone, (home.dir.path / "missing").string());

  // The same computer after a reinstall: a new data directory, the same device id.
  TestApp restored;
  // Sharing the credentials gives the new installation home's session and device id. The secret
  // state is rebuilt on them before open() runs, and the assertion below confirms that the id
  // carried over; with another id, import would find no entries.
  restored.credentials = home.credentials;
  restored.secrets = std::make_shared<secrets::SecretState>(restored.credentials);
  restored.open();
  ASSERT_EQ(restored.app->device_public_id, home.app->device_public_id);

  auto imported = import_bound_remote_jobs(*restored.app, *restored.secrets, endpoint);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(*imported, 3u);
  // The subquery sorts by name, so the joined rows come as Docs, Old and then the Cyrillic name.
  // They also show the mapping: "backup" becomes full_backup and "sync" becomes sync_versions,
  // while only the shared root is plain.
  EXPECT_EQ(text(restored,
                 "SELECT group_concat(id||'|'||remote_root_name||'|'||mode||'|'||encryption||'|'||status||'|'"
                 "||remote_root_id, ';') FROM (SELECT * FROM sync_jobs ORDER BY remote_root_name)"),
            "remote-" + docs_root + "|Docs|mirror|encrypted|ready|" + docs_root + ";remote-" + inactive +
                "|Old|full_backup|encrypted|ready|" + inactive + ";remote-" + shared +
                "|Общая|sync_versions|plain|ready|" + shared);
  // The restored store began without the service's device id; binding the imported jobs has to
  // bring it back.
  EXPECT_FALSE(text(restored, "SELECT server_device_id FROM devices WHERE id='local-device'").empty());

  // A second import finds the folders taken.
  auto again = import_bound_remote_jobs(*restored.app, *restored.secrets, endpoint);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

// The stored job has the very id that import would build for the root, but another folder. An
// upsert would move it to the Docs folder while its file rows still described the old one, so
// import skips the root and reports 0.
TEST_F(JobsServiceTest, BoundRootImportNeverRepointsAJobOfAnotherFolder) {
  const std::string home_job = provisioned(home, "Docs");
  const std::string root_id = root_of(home, home_job);
  TestApp restored;
  restored.credentials = home.credentials;
  restored.secrets = std::make_shared<secrets::SecretState>(restored.credentials);
  restored.open();
  // "remote-<root>" already stands for another folder, with its own files.
  const std::string other = restored.folder("Elsewhere").string();
  ASSERT_TRUE(store::upsert_job(conn(restored),
                                {"remote-" + root_id, "local-device", other, "Elsewhere", "2026-01-01T00:00:00.000Z",
                                 store::EncryptionMode::Encrypted, store::SyncMode::Mirror}));
  ASSERT_TRUE(conn(restored).execute(
      "INSERT INTO file_nodes(id, job_id, relative_path, byte_size) VALUES('n1', ?1, 'a.txt', 1)",
      "remote-" + root_id));
  auto imported = import_bound_remote_jobs(*restored.app, *restored.secrets, endpoint);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(*imported, 0u);
  // The status confirms that nothing was written: an imported job would be ready, and this one is
  // still idle.
  EXPECT_EQ(text(restored, "SELECT local_path||'|'||status FROM sync_jobs"), other + "|idle");
}

// If a job already holds the folder, attaching binds that job under its own id and creates no
// second one beside it.
TEST_F(JobsServiceTest, AttachBindsTheJobThatHoldsTheFolderInPlace) {
  const std::string root_id = root_of(home, provisioned(home, "Photos"));
  const std::string folder = laptop.folder("Photos").string();
  ASSERT_TRUE(add_job(*laptop.app, {"mine", "local-device", folder, "mirror", "encrypted"}));
  // The request has a trailing separator and the stored path has none. They match by normalized
  // key, and the row below shows that the stored spelling is kept.
  auto attached =
      attach_remote_root(*laptop.app, *laptop.secrets, *laptop.runtime, endpoint, {root_id, folder + "/", "encrypted"});
  ASSERT_TRUE(attached) << attached.error();
  EXPECT_EQ(*attached, "mine");
  EXPECT_EQ(text(laptop, "SELECT local_path||'|'||status||'|'||remote_root_id FROM sync_jobs"),
            folder + "|idle|" + root_id);
  // The same attachment again rebinds the same job.
  auto again =
      attach_remote_root(*laptop.app, *laptop.secrets, *laptop.runtime, endpoint, {root_id, folder, "encrypted"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "mine");
  EXPECT_EQ(count(laptop, "SELECT count(*) FROM sync_jobs"), 1);
  // One entry for home and one for the laptop: attaching the same device again adds no third.
  EXPECT_EQ(service->root(root_id)->devices.size(), 2u);
}

// Each row starts from an empty job table, arranges at most one job and expects a refusal that
// leaves the number of jobs as it was.
TEST_F(JobsServiceTest, AttachRefusalsChangeNothingOnEitherSide) {
  const std::string root_id = root_of(home, provisioned(home, "Photos"));
  const std::string other_root = service->add_root(session.account_id, "Other", "mirror");
  const std::string inactive = service->add_root(session.account_id, "Old", "mirror");
  service->update_root(inactive, [](RootInfo& r) { r.is_active = false; });
  const std::string folder = laptop.folder("Photos").string();
  const std::string file = (laptop.dir.path / "file.txt").string();
  std::ofstream(file) << "x";

  // Returns a closure, so the job is written when its row runs and not while the table is built;
  // otherwise the clearing at the start of each round would remove it.
  auto job = [&](const std::string& id, const std::string& path, std::optional<std::string> root,
                 store::SyncMode mode = store::SyncMode::Mirror,
                 store::EncryptionMode encryption = store::EncryptionMode::Encrypted) {
    // Copies the arguments, whose references would dangle by the time the row runs; `this` gives
    // access to the laptop.
    return [=, this] {
      ASSERT_TRUE(store::upsert_job(conn(laptop),
                                    {id, "local-device", path, "Saved", "2026-01-01T00:00:00.000Z", encryption, mode}));
      if (root) {
        ASSERT_TRUE(store::set_job_remote_root(conn(laptop), id, *root));
      }
    };
  };
  runtime::SyncRuntime& rt = *laptop.runtime;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    AttachRemoteRootRequest request;
    std::string text;
  };
  // The rows follow the order of the checks in attach_remote_root: queue, folder, encryption,
  // root, mapping and job id. The job in the last row is unbound and lies in another folder, so it
  // passes the mapping checks and is found by its id alone.
  const Case cases[] = {
      {"queue running",
       [&] { rt.state.lock_ignoring_poison()->running = true; },
       {root_id, folder, "encrypted"},
       "Остановите очередь перед сопоставлением папок"},
      {"missing folder", [] {}, {root_id, folder + "-missing", "encrypted"}, "Выбранная папка недоступна"},
      {"a file", [] {}, {root_id, file, "encrypted"}, "Выбранная папка недоступна"},
      {"relative path",
       [] {},
       {root_id, std::filesystem::relative(folder).string(), "encrypted"},
       "Выбранная папка недоступна"},
      {"a URL", [] {}, {root_id, "file://" + folder, "encrypted"}, "Выбранная папка недоступна"},
      {"encryption in another case", [] {}, {root_id, folder, "Plain"}, "Неизвестный режим шифрования"},
      {"inactive root", [] {}, {inactive, folder, "plain"}, "Серверная папка не найдена у текущего аккаунта"},
      {"unknown root", [] {}, {"no-such-root", folder, "plain"}, "Серверная папка не найдена у текущего аккаунта"},
      {"folder mapped to another root",
       job("a", folder, other_root),
       {root_id, folder, "encrypted"},
       std::string(kFolderMappedElsewhereText)},
      {"root mapped to another folder",
       job("b", laptop.folder("Else").string(), root_id),
       {root_id, folder, "encrypted"},
       std::string(kRootMappedElsewhereText)},
      {"other content mode",
       job("c", folder, std::nullopt, store::SyncMode::Mirror, store::EncryptionMode::Plain),
       {root_id, folder, "encrypted"},
       std::string(kEncryptionDiffersText)},
      {"other job mode",
       job("d", folder, root_id, store::SyncMode::Archive),
       {root_id, folder, "encrypted"},
       std::string(kModeDiffersText)},
      {"remote- id taken by an unrelated job",
       job("remote-" + root_id, laptop.folder("Else").string(), std::nullopt),
       {root_id, folder, "encrypted"},
       std::string(kJobIdConflictText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn(laptop).execute("DELETE FROM sync_jobs"));
    c.arrange();
    // Counted after the arrangement, so the job that a row adds is part of the starting state.
    const auto jobs_before = count(laptop, "SELECT count(*) FROM sync_jobs");
    auto attached = attach_remote_root(*laptop.app, *laptop.secrets, rt, endpoint, c.request);
    // Only the first row sets this flag, but resetting it for each row is simpler, and the later
    // rows need an idle queue to reach their own refusal.
    rt.state.lock_ignoring_poison()->running = false;
    ASSERT_FALSE(attached);
    EXPECT_EQ(attached.error().text(), c.text);
    EXPECT_EQ(count(laptop, "SELECT count(*) FROM sync_jobs"), jobs_before);
    // Looks for a job that was bound in spite of the refusal. Jobs b and d are left out because
    // their own arrangement binds them to this root.
    EXPECT_EQ(count(laptop, "SELECT count(*) FROM sync_jobs WHERE status='idle' AND remote_root_id='" + root_id +
                                "' AND id NOT IN ('b','d')"),
              0);
  }
  // Only the check after the service call can meet the taken "remote-" id.
  EXPECT_EQ(service->root(root_id)->devices.size(), 2u);
  // Job "a" names this root in the laptop's store only, so the service has no device entry for it.
  EXPECT_EQ(service->root(other_root)->devices.size(), 0u);
}

// Without the second check, the folder would end up with jobs for two roots: the mapping was free
// when attach first looked.
TEST_F(JobsServiceTest, AttachChecksTheMappingAgainAfterTheServiceCall) {
  const std::string root_id = root_of(home, provisioned(home, "Photos"));
  const std::string other_root = service->add_root(session.account_id, "Other", "mirror");
  const std::string folder = laptop.folder("Photos").string();
  // While the device is being attached, another command maps the folder to
  // another root (the store lock is free during the service call).
  service->add_route(
      "POST", "/api/v1/storage/roots/{id}/devices", [&](const transport::testing::RouteCall&, httplib::Response& res) {
        // This lock succeeds only because attach released the store before its service call; the
        // assertion below would fail if it were still held.
        auto store = app_state::lock_store(*laptop.app);
        ASSERT_TRUE(store);
        ASSERT_TRUE(store::upsert_job(**store, {"late", "local-device", folder, "Photos", "2026-01-01T00:00:00.000Z",
                                                store::EncryptionMode::Encrypted, store::SyncMode::Mirror}));
        ASSERT_TRUE(store::set_job_remote_root(**store, "late", other_root));
        // The reply has to count as success, since an error would end attach before it reached the
        // second check.
        res.set_content(R"({"ok":true})", "application/json");
      });
  auto attached =
      attach_remote_root(*laptop.app, *laptop.secrets, *laptop.runtime, endpoint, {root_id, folder, "encrypted"});
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().text(), kFolderMappedElsewhereText);
  // The job written during the call is left alone, and attach adds none of its own.
  EXPECT_EQ(text(laptop, "SELECT group_concat(id) FROM sync_jobs"), "late");
}

// The service names a job's files by "<server folder name>/<path>": a second
// job of a taken name would read and write the first one's files, and a job
// inside another job's folder would send its files twice. Adding, attaching
// and importing such a job is refused before anything is sent or written.
TEST_F(JobsServiceTest, NoJobSharesAServerFolderNameOrAFolderWithAnother) {
  const std::string first = provisioned(home, "same");
  const std::string first_root = root_of(home, first);
  // Shares only the last component with the first job's folder, so just the server name clashes.
  // The inner folder is the opposite case: its name is free, but it lies inside the first job's
  // folder.
  const std::filesystem::path other_same = home.dir.path / "other" / "same";
  const std::filesystem::path inner = home.folder("same") / "inner";
  std::filesystem::create_directories(other_same);
  std::filesystem::create_directories(inner);
  // Another computer made a server folder of the same name, and one named
  // like the inner folder.
  const std::string second_root = service->add_root(session.account_id, "same", "mirror");
  const std::string inner_root = service->add_root(session.account_id, "inner", "mirror");
  // The jobs and the number of requests are noted here, after provisioning, and compared once the
  // refusals have run.
  const std::string jobs_before = text(home, "SELECT group_concat(id||'|'||local_path) FROM sync_jobs");
  const std::size_t sent_before = sent_any();

  // `call` gives adding and attaching one result type, a job id or an error, so one loop can check
  // both.
  struct Case {
    const char* name;
    std::function<std::expected<std::string, JobsError>()> call;
    std::string_view text;
  };
  const auto add = [&](const std::string& id, const std::filesystem::path& folder) {
    // `id` and `folder` are copied because the closure runs after the arguments they refer to are
    // gone; the rest lives as long as the test.
    return [&, id, folder]() -> std::expected<std::string, JobsError> {
      auto r = add_job(*home.app, {id, "local-device", folder.string(), "mirror", "encrypted"});
      if (!r) return std::unexpected(r.error());
      return r->job_id;
    };
  };
  // The row "d" asks for the directory that holds the fixture's folders, so the first job's folder
  // lies inside it.
  const Case cases[] = {
      {"add: the same name elsewhere", add("b", other_same), store::kServerNameTakenText},
      {"add: inside another job's folder", add("c", inner), store::kNestedFolderText},
      {"add: holding another job's folder", add("d", home.dir.path / "folders"), store::kNestedFolderText},
      {"attach: a root of the taken name",
       [&] {
         return attach_remote_root(*home.app, *home.secrets, *home.runtime, endpoint,
                                   {second_root, other_same.string(), "encrypted"});
       },
       store::kServerNameTakenText},
      {"attach: inside another job's folder",
       [&] {
         return attach_remote_root(*home.app, *home.secrets, *home.runtime, endpoint,
                                   {inner_root, inner.string(), "encrypted"});
       },
       store::kNestedFolderText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = c.call();
    ASSERT_FALSE(made) << *made;
    EXPECT_EQ(made.error().text(), c.text);
    EXPECT_EQ(text(home, "SELECT group_concat(id||'|'||local_path) FROM sync_jobs"), jobs_before);
  }
  // Both attaches were stopped by the check before the service call, so neither root gained a
  // device.
  EXPECT_EQ(service->root(second_root)->devices.size(), 0u);
  EXPECT_EQ(service->root(inner_root)->devices.size(), 0u);
  // Nothing was asked of the service but the root listings of the attaches.
  const auto requests = service->requests();
  for (std::size_t i = sent_before; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "GET") << requests[i].path;
  }

  // This device attached to the second root on the service (as another
  // installation of it did): the import of its bound roots is refused too.
  auto client = transport::new_api_client(endpoint.base_url, session.session_text(), endpoint.client_settings);
  ASSERT_TRUE(client);
  transport::DeviceIdentity device{home.app->device_public_id, "Tervox Sync", "linux"};
  // Goes to the service directly, because attach_remote_root has just refused this mapping.
  ASSERT_TRUE(transport::attach_device_to_root(*client, device, second_root, other_same.string()));
  // The first root is skipped, as its folder already has a job. The second one's folder is free,
  // but its name is taken, and that refuses the import as a whole.
  auto imported = import_bound_remote_jobs(*home.app, *home.secrets, endpoint);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().text(), store::kServerNameTakenText);
  EXPECT_EQ(text(home, "SELECT group_concat(id||'|'||local_path) FROM sync_jobs"), jobs_before);
  // The first job must also keep its root; the folder list above would not reveal a changed
  // binding.
  EXPECT_EQ(root_of(home, first), first_root);
}

// Job ids are turned into the distinct roots behind them: b, a and a2 give two roots, because a2
// is bound to the same root as a.
TEST_F(JobsServiceTest, SnapshotsNameTheBoundRootsOfJobsOnce) {
  // Signed in, but without any provisioned folder, so the store has no server device id to send a
  // snapshot under.
  TestApp fresh;
  sign_in(fresh);
  auto not_prepared = create_snapshot(*fresh.app, *fresh.secrets, endpoint, {{}, "nightly", "op-0"});
  ASSERT_FALSE(not_prepared);
  EXPECT_EQ(not_prepared.error().text(), "Сначала подготовьте хотя бы одну папку для сервера");

  const std::string a = provisioned(home, "A");
  const std::string b = provisioned(home, "B");
  ASSERT_TRUE(add_job(*home.app, {"a2", "local-device", home.folder("A2").string(), "mirror", "plain"}));
  // Bound through the store alone, since neither provisioning nor attaching would put a second
  // folder on one root.
  ASSERT_TRUE(store::set_job_remote_root(conn(home), "a2", root_of(home, a)));
  ASSERT_TRUE(add_job(*home.app, {"unbound", "local-device", home.folder("U").string(), "mirror", "plain"}));
  service->clear_requests();

  // An empty list, a bound job next to an unbound one, and an unknown job. The second shows that
  // one job without a root refuses the whole snapshot, so no partial one is made.
  for (const std::vector<std::string>& jobs : {std::vector<std::string>{}, {a, "unbound"}, {"nobody"}}) {
    auto refused = create_snapshot(*home.app, *home.secrets, endpoint, {jobs, "nightly", "op-1"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "У выбранной папки нет server root");
  }
  // The refusals come from the store, before the snapshot is posted.
  EXPECT_EQ(sent_any(), 0u);

  auto made = create_snapshot(*home.app, *home.secrets, endpoint, {{b, a, "a2"}, "nightly", "op-2"});
  ASSERT_TRUE(made) << made.error();
  auto snapshots = service->snapshots();
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].id, *made);
  auto expected_roots = std::vector<std::string>{root_of(home, a), root_of(home, b)};
  // The service chooses the root ids, so which one is smaller is not known beforehand. The
  // snapshot carries them sorted and not in the order of the request, which named b first.
  std::sort(expected_roots.begin(), expected_roots.end());
  EXPECT_EQ(snapshots[0].root_ids, expected_roots);
  EXPECT_EQ(snapshots[0].label, "nightly");
  EXPECT_EQ(snapshots[0].operation_id, "op-2");
  // The device is named by the id the service gave it, not by its public id.
  EXPECT_EQ(snapshots[0].device_id, text(home, "SELECT server_device_id FROM devices WHERE id='local-device'"));
}

// A record can be read from an object or from an array of its fields in order. An extra key such
// as "x" is ignored, but a missing field or a wrong type is an error.
TEST(JobRecordsTest, RequestsReadStrictlyInBothForms) {
  auto object = json::read_record<AddJobRequest>(
      R"({"id":"j","device_id":"local-device","local_path":"/a","mode":"mirror","encryption":"plain","x":1})");
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, (AddJobRequest{"j", "local-device", "/a", "mirror", "plain"}));
  struct Case {
    const char* json;
    const char* text;
  };
  // The array lacks its fifth element. In the last row `deviceId` is not a known spelling for this
  // record, so `device_id` counts as missing.
  const Case add_cases[] = {
      {R"(5)", "invalid type: integer, expected struct AddJobRequest at line 1 column 1"},
      {R"(["j","local-device","/a","mirror"])", "invalid length 4, expected struct AddJobRequest with 5 elements"},
      {R"({"id":"j","deviceId":"d","local_path":"/a","mode":"m","encryption":"e"})", "missing field `device_id`"},
  };
  for (const auto& c : add_cases) {
    SCOPED_TRACE(c.json);
    auto read = json::read_record<AddJobRequest>(c.json);
    ASSERT_FALSE(read);
    // Compares only the beginning, so the message may go on after the expected text.
    EXPECT_EQ(read.error().text().substr(0, std::string_view(c.text).size()), c.text);
  }
  // Unlike AddJobRequest, this record accepts the camel-case spellings of its fields as well.
  auto attach = json::read_record<AttachRemoteRootRequest>(R"({"rootId":"r","localPath":"/a","encryption":"plain"})");
  ASSERT_TRUE(attach);
  EXPECT_EQ(*attach, (AttachRemoteRootRequest{"r", "/a", "plain"}));
  // Both spellings stand for one field, so giving both is a duplicate even though the values
  // agree, and the error names the snake-case form.
  auto both =
      json::read_record<AttachRemoteRootRequest>(R"({"root_id":"r","rootId":"r","local_path":"/a","encryption":"p"})");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "duplicate field `root_id`");
  // In the array form the position decides: job ids first, then the label, then the operation id.
  auto snapshot = json::read_record<SnapshotRequest>(R"([["a","b"],"label","op"])");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot, (SnapshotRequest{{"a", "b"}, "label", "op"}));
}

}  // namespace
}  // namespace tervox::jobs
