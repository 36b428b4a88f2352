// Splitting a subfolder off as a job of its own, against the service double
// over HTTPS, on real folders of a test installation.

#include "tervox/folder_tree/subfolder_mode.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tervox/folder_tree/folder_tree.h"
#include "tervox/foundation/ids.h"
#include "tervox/jobs/job_lifecycle.h"
#include "tervox/jobs/job_mode.h"
#include "tervox/secrets/secret_store.h"
#include "tervox/store/jobs.h"
#include "tervox/sync_engine/job_gate.h"
#include "tervox/testing/app_state_fixture.h"
#include "tervox/testing/control_names.h"
#include "tervox/testing/service_fixture.h"

namespace tervox::folder_tree {
namespace {

namespace fs = std::filesystem;
using app_state::testing::TestApp;

TEST(SubfolderJobName, CutsTheBaseOnACharacterBoundary) {
  EXPECT_EQ(subfolder_job_name("Архив", "2024/Отчёты", "5f0c2a9e00112233445566778899aabb"),
            "Архив - 2024 - Отчёты - 5f0c2a9e");
  const std::string id(32, 'a');
  struct Case {
    std::string parent;
    const char* relative;
    std::size_t base_bytes;  // of the kept base "<parent> - <relative>"
  };
  const Case cases[] = {
      {std::string(216, 'x'), "y", 220},  // exactly 220 bytes stays whole
      {std::string(217, 'x'), "y", 220},  // 221: the last character goes
      {std::string(216, 'x'), "я", 219},  // a two-byte character across the limit goes whole
      {std::string(300, 'x'), "y", 220},
  };
  for (const Case& c : cases) {
    const std::string name = subfolder_job_name(c.parent, c.relative, id);
    EXPECT_EQ(name.size(), c.base_bytes + 11) << c.parent.size() << " " << c.relative;
    EXPECT_TRUE(name.ends_with(" - aaaaaaaa"));
    EXPECT_LE(name.size(), 231u);
  }
  EXPECT_EQ(subfolder_display_name("a/b/c"), "a - b - c");
  EXPECT_TRUE(is_shared_root_id(std::string("shared-1")));
  EXPECT_FALSE(is_shared_root_id(std::nullopt));
  EXPECT_FALSE(is_shared_root_id(std::string("root-shared-")));
}

class SubfolderModeTest : public transport::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    endpoint.base_url = service->https_url();
    endpoint.client_settings.extra_ca_file = ca();
    ASSERT_TRUE(secrets::secret_set(*home.credentials, secrets::kSessionEntry, session.session_text()));
    docs = home.folder("Docs");
    fs::create_directories(docs / "2024" / "Отчёты");
    fs::create_directories(docs / "Photos");
    std::ofstream(docs / "2024" / "Отчёты" / "q1.txt") << "q1";
    std::ofstream(docs / "top.txt") << "top";
    auto added = jobs::add_job(*home.app, {"parent", "local-device", docs.string(), "mirror", "encrypted"});
    ASSERT_TRUE(added) << added.error();
    auto provisioned = jobs::provision_sync_job(*home.app, *home.secrets, endpoint, "parent");
    ASSERT_TRUE(provisioned) << provisioned.error();
  }

  std::expected<std::string, FolderTreeError> split(std::string_view relative, std::string_view mode) {
    return set_subfolder_mode(*home.app, *home.secrets, *home.runtime, endpoint, "parent", relative, mode);
  }
  store::StoreConnection& conn() { return **home.app->store->lock_ignoring_poison(); }
  std::int64_t count(const std::string& sql) { return conn().query_scalar<std::int64_t>(sql).value(); }

  account::AccountService endpoint;
  TestApp home;
  fs::path docs;
};

TEST_F(SubfolderModeTest, SplitsTheSubfolderOffWithItsOwnServerFolderAndPartition) {
  // The parent's scan queued the subfolder's file and measured its folders.
  ASSERT_TRUE(sync_engine::job_gate(conn(), "parent").has_value());
  ASSERT_EQ(count("SELECT count(*) FROM operations WHERE job_id='parent' AND state='pending'"), 2);
  ASSERT_TRUE(conn()
                  .execute("INSERT INTO folder_size_cache(job_id, path, bytes, file_count) "
                           "VALUES ('parent', '2024', 2, 1)")
                  .has_value());
  const std::size_t roots_before = service->roots_of(session.account_id).size();

  auto split_id = split("2024/Отчёты", "archive");
  ASSERT_TRUE(split_id.has_value()) << split_id.error();
  EXPECT_TRUE(is_random_id(*split_id));

  auto child = store::load_job(conn(), *split_id).value();
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->local_path, (fs::canonical(docs) / "2024" / "Отчёты").string());
  EXPECT_EQ(child->mode, store::SyncMode::Archive);
  EXPECT_EQ(child->encryption, store::EncryptionMode::Encrypted);
  EXPECT_EQ(child->remote_root_name, "Docs - 2024 - Отчёты - " + split_id->substr(0, 8));

  auto roots = service->roots_of(session.account_id);
  ASSERT_EQ(roots.size(), roots_before + 1);
  EXPECT_EQ(roots.back().name, child->remote_root_name);
  EXPECT_EQ(roots.back().mode, "archive");
  ASSERT_EQ(roots.back().devices.size(), 1u);
  EXPECT_EQ(roots.back().devices[0].local_path, child->local_path);
  EXPECT_EQ(store::job_remote_root_id(conn(), *split_id).value(), roots.back().id);

  // The parent hands the subtree over: its waiting upload there is
  // cancelled, its sizes are dropped, and the tree shows the child.
  EXPECT_EQ(count("SELECT count(*) FROM operations WHERE job_id='parent' AND state='cancelled' "
                  "AND error='Delegated to subfolder job'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM operations WHERE job_id='parent' AND state='pending'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM folder_size_cache WHERE job_id='parent'"), 0);
  auto listed = folder_children(*home.app, "parent", "2024");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].child_job_id, *split_id);
  EXPECT_EQ((*listed)[0].mode, "archive");
  EXPECT_FALSE(home.runtime->maintenance.load());

  // Assignments that would make two jobs own one file are refused. (A job
  // inside another one's folder can no longer be added; it stands here for
  // one saved before that was refused.)
  ASSERT_TRUE(
      store::upsert_job(conn(), {"other-case", "local-device", (fs::canonical(docs) / "photos").string(), "photos",
                                 "2026-01-01T00:00:00.000Z", store::EncryptionMode::Plain, store::SyncMode::Mirror}));
  struct Check {
    const char* relative;
    std::string expected;
  };
  const Check checks[] = {
      {"2024/Отчёты", "This path overlaps an existing folder job"},  // the same folder again
      {"2024", "This path overlaps an existing folder job"},         // a folder holding the child
      {"Photos", "This path overlaps an existing folder job"},       // a job's folder in another case
  };
  for (const Check& c : checks) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(split(c.relative, "sync_versions").error().text(), c.expected);
  }

  // The child's mode changes like any job's, on the service first.
  auto changed = jobs::set_job_mode(*home.app, *home.secrets, *home.runtime, endpoint, *split_id, "sync_versions");
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_EQ(service->root(roots.back().id)->mode, "sync");
  listed = folder_children(*home.app, "parent", "2024");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)[0].mode, "sync_versions");

  // Removing the child gives the folder back to the parent.
  ASSERT_TRUE(jobs::delete_sync_job(*home.app, *home.runtime, *split_id).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM folder_partitions"), 0);
  listed = folder_children(*home.app, "parent", "2024");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)[0].child_job_id, std::nullopt);
}

TEST_F(SubfolderModeTest, RefusalsSendNothingAndLeaveTheGuardClear) {
  // A job of its own already sits at "Photos" (saved before a folder inside
  // another job's folder was refused).
  ASSERT_TRUE(
      store::upsert_job(conn(), {"photos", "local-device", (fs::canonical(docs) / "Photos").string(), "Photos",
                                 "2026-01-01T00:00:00.000Z", store::EncryptionMode::Plain, store::SyncMode::Mirror}));
  fs::create_directories(docs / "Docs-link-target");
  fs::create_directory_symlink(docs / "Docs-link-target", docs / "ln");
  struct Case {
    const char* relative;
    const char* mode;
    std::string expected;
  };
  const Case cases[] = {
      {"2024", "Archive", "Invalid subfolder mode"},
      {"2024", "archive ", "Invalid subfolder mode"},
      {"2024", "mirror", "Invalid subfolder mode"},
      {"2024", "full_backup", "Invalid subfolder mode"},
      {"", "nonsense", "Invalid subfolder mode"},
      {"", "archive", "Select a subfolder"},
      {"../outside", "archive", "Invalid subfolder path"},
      {"ln", "archive", "Linked folders are not supported"},
      {"top.txt", "archive", "Subfolder unavailable"},
      {"Photos", "archive", "This path overlaps an existing folder job"},
  };
  const std::size_t sent_before = service->requests().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.relative) + " / " + c.mode);
    EXPECT_EQ(split(c.relative, c.mode).error().text(), c.expected);
    EXPECT_FALSE(home.runtime->maintenance.load());
  }
  EXPECT_EQ(service->requests().size(), sent_before);

  home.runtime->state.lock().value()->running = true;
  EXPECT_EQ(split("2024", "nonsense").error().text(), "Stop transfers first");
  EXPECT_FALSE(home.runtime->maintenance.load());
  home.runtime->state.lock().value()->running = false;

  home.runtime->maintenance.store(true);  // another settings change holds the guard
  EXPECT_EQ(split("2024", "archive").error().text(), "Folder settings are being updated");
  home.runtime->maintenance.store(false);

  // A parent bound to a root another account shares: refused before any path check.
  ASSERT_TRUE(conn().execute("UPDATE sync_jobs SET remote_root_id='shared-abc' WHERE id='parent'").has_value());
  EXPECT_EQ(split("../bad", "archive").error().text(), "Shared folder modes are controlled by their owner");
  EXPECT_EQ(service->requests().size(), sent_before);
}

// Mended: a subfolder whose name held a line feed became the server folder
// "Docs - sub<LF>folder - ...". A name with any control character is refused
// with nothing made: no request, no job, no partition.
TEST_F(SubfolderModeTest, ASubfolderNameWithAControlCharacterMakesNoServerFolder) {
  std::vector<std::string> relatives;
  for (const auto& c : tervox::testing::names_with_control_characters()) relatives.push_back(c.text);
  relatives.push_back("2024/sub\nfolder");
  const std::size_t sent_before = service->requests().size();
  const std::size_t roots_before = service->roots_of(session.account_id).size();
  for (const std::string& relative : relatives) {
    SCOPED_TRACE(relative);
    fs::create_directories(docs / relative);
    const auto split_id = split(relative, "archive");
    ASSERT_FALSE(split_id);
    EXPECT_EQ(split_id.error().text(), "Недопустимый путь синхронизации");
    EXPECT_FALSE(home.runtime->maintenance.load());
  }
  EXPECT_EQ(service->requests().size(), sent_before);
  EXPECT_EQ(service->roots_of(session.account_id).size(), roots_before);
  EXPECT_EQ(count("SELECT count(*) FROM sync_jobs"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM folder_partitions"), 0);

  // The same bytes inside other characters pass.
  for (const auto& c : tervox::testing::names_without_control_characters()) {
    SCOPED_TRACE(c.what);
    fs::create_directories(docs / c.text);
    const auto split_id = split(c.text, "archive");
    ASSERT_TRUE(split_id) << split_id.error();
    EXPECT_EQ(store::load_job(conn(), *split_id).value()->remote_root_name,
              "Docs - " + c.text + " - " + split_id->substr(0, 8));
  }
}

TEST_F(SubfolderModeTest, AFailedServiceCallWritesNothingLocally) {
  service->inject("POST", "/api/v1/storage/roots", fake_service::Fault::reply(400));
  EXPECT_FALSE(split("2024", "archive").has_value());
  EXPECT_EQ(count("SELECT count(*) FROM sync_jobs"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM folder_partitions"), 0);
  EXPECT_FALSE(home.runtime->maintenance.load());
}

}  // namespace
}  // namespace tervox::folder_tree
