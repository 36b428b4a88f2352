/*
 * Exercises naming, adding, prioritising, deleting and counting sync jobs through the job
 * commands, then reads the rows back with plain SQL. The fixture gives each test its own
 * application, store and folder tree, so a test starts without jobs. Tests of refusals usually put
 * one valid job in place first and check afterwards that it is still there. Runtime flags and
 * poisoned locks are set directly to reach states that the commands alone would not produce.
 */
#include "tervox/jobs/job_lifecycle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "tervox/store/jobs.h"
#include "tervox/testing/app_state_fixture.h"

namespace tervox::jobs {
namespace {

using app_state::testing::TestApp;

// A backslash separates components as well, so "/mnt/a\b" gives "b", and repeated trailing
// separators are skipped. A path with no component, one ending in "." or "..", and one whose bytes
// are not valid UTF-8 give an error, not an empty name.
TEST(FolderDisplayNameTest, LastComponentOrNoName) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"/home/owner/Photos", "Photos"},
      {"/home/owner/Work/", "Work"},
      {"/home/owner/Work///", "Work"},
      {"Photos", "Photos"},
      {"/Фото/Лето", "Лето"},
      {"C:\\Data\\Photos", "Photos"},
      {"D:\\Work\\", "Work"},
      {"/mnt/a\\b", "b"},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"", std::nullopt},
      {"/home/..", std::nullopt},
      {"/home/.", std::nullopt},
      {"/home/\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) {
    // The assertions are shared by the whole table, so the trace is what tells which path failed.
    SCOPED_TRACE(c.path);
    auto name = folder_display_name(c.path);
    if (c.name) {
      ASSERT_TRUE(name) << name.error();
      EXPECT_EQ(*name, *c.name);
    } else {
      ASSERT_FALSE(name);
      EXPECT_EQ(name.error().text(), "Не удалось определить имя выбранной папки");
    }
  }
}

// The query helpers dereference the result at once, so they are for SQL that is known to succeed
// and to yield a value.
class JobCommandsTest : public ::testing::Test {
 protected:
  // Goes past a poisoned lock, so rows can still be checked after poison_for_test.
  store::StoreConnection& conn() { return **t_.app->store->lock_ignoring_poison(); }
  std::int64_t count(const std::string& sql) { return *conn().query_scalar<std::int64_t>(sql); }
  std::string text(const std::string& sql) { return *conn().query_scalar<std::string>(sql); }
  // `path` below this computer's folders ("/" stays the file system's root);
  // the folder is created.
  std::string at(const std::string& path) const {
    if (path == "/") return path;
    // Joined as text because `path` starts with "/": the path operator would take it as absolute
    // and drop the prefix, leading outside the test's own tree.
    std::string full = (t_.dir.path / "folders").string() + path;
    std::filesystem::create_directories(full);
    return full;
  }
  // "local-device" is the device a new store already has a row for; another id is refused by
  // add_job.
  AddJobRequest request(std::string id, const std::string& path, std::string mode = "mirror",
                        std::string encryption = "plain") const {
    return {std::move(id), "local-device", at(path), std::move(mode), std::move(encryption)};
  }

  TestApp t_;
};

TEST_F(JobCommandsTest, AddJobCreatesAnIdleJobNamedAfterItsFolder) {
  auto added = add_job(*t_.app, request("j1", "/data/Photos", "sync_versions", "encrypted"));
  ASSERT_TRUE(added) << added.error();
  // The flag tells a newly created job (true) from an existing one that answered for its folder
  // (false).
  EXPECT_EQ(*added, (AddJobResult{"j1", true}));
  // Joining the columns lets one comparison check the whole row. The last two are SQL truth
  // values: 1 for no remote root yet, and 1 for equal creation and update times.
  EXPECT_EQ(
      text("SELECT local_path||'|'||remote_root_name||'|'||mode||'|'||encryption||'|'||status||'|'||priority||'|'||"
           "(remote_root_id IS NULL)||'|'||(created_at=updated_at) FROM sync_jobs WHERE id='j1'"),
      at("/data/Photos") + "|Photos|sync_versions|encrypted|idle|medium|1|1");

  // The same folder again answers the first job and keeps its settings.
  auto again = add_job(*t_.app, request("j2", "/data/Photos", "archive", "plain"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (AddJobResult{"j1", false}));
  EXPECT_EQ(text("SELECT mode||encryption FROM sync_jobs WHERE id='j1'"), "sync_versionsencrypted");

  // A trailing separator is another folder text, but the same folder: no
  // second job of that folder and name.
  auto slash = add_job(*t_.app, request("j3", "/data/Photos/"));
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().text(), store::kNestedFolderText);
  EXPECT_EQ(count("SELECT count(*) FROM sync_jobs WHERE remote_root_name='Photos'"), 1);
}

// Each refused request runs beside one stored job with one indexed file, so a refusal that
// overwrote or removed either would show in the checks after it.
TEST_F(JobCommandsTest, AddJobRefusalsWriteNothing) {
  ASSERT_TRUE(add_job(*t_.app, request("taken", "/data/Docs")));
  // Replacing the job under the same id could leave the job count at 1; this row reveals such a
  // loss.
  ASSERT_TRUE(
      conn().execute("INSERT INTO file_nodes(id, job_id, relative_path, byte_size) VALUES('n1','taken','a',1)"));
  struct Case {
    const char* name;
    AddJobRequest request;
    std::string text;
  };
  // Building the table creates the folders, so no row fails merely because its folder is missing.
  // The second row has both a bad mode and a bad encryption and fixes which is reported first.
  // /DATA/docs is a separate directory on Linux, yet it is refused because folder overlap ignores
  // letter case.
  const Case cases[] = {
      {"mode in another case", request("x", "/data/X", "Mirror"), "Неизвестный режим синхронизации"},
      {"bad mode before bad encryption", request("x", "/data/X", "fast", "Plain"), "Неизвестный режим синхронизации"},
      {"bad encryption", request("x", "/data/X", "archive", "Plain"), "Неизвестный режим шифрования"},
      {"root folder", request("x", "/"), "Не удалось определить имя выбранной папки"},
      {"id of another folder's job", request("taken", "/data/Other"), "Задание с таким идентификатором уже существует"},
      {"id of a job of another device",
       {"taken", "other-device", at("/data/Docs"), "mirror", "plain"},
       "Задание с таким идентификатором уже существует"},
      {"device without a row",
       {"x", "other-device", at("/data/X"), "mirror", "plain"},
       "Устройство задания не найдено в локальной базе"},
      {"inside another job's folder", request("x", "/data/Docs/2024"), std::string(store::kNestedFolderText)},
      {"holding another job's folder", request("x", "/data"), std::string(store::kNestedFolderText)},
      {"another job's folder in another case", request("x", "/DATA/docs"), std::string(store::kNestedFolderText)},
      {"another folder of the same name", request("x", "/backup/Docs"), std::string(store::kServerNameTakenText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = add_job(*t_.app, c.request);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text(), c.text);
    EXPECT_EQ(count("SELECT count(*) FROM sync_jobs"), 1);
    // The existing job keeps its folder and its file index.
    EXPECT_EQ(text("SELECT local_path FROM sync_jobs WHERE id='taken'"), at("/data/Docs"));
    EXPECT_EQ(count("SELECT count(*) FROM file_nodes WHERE job_id='taken'"), 1);
  }

  t_.app->store->poison_for_test();
  // The request itself is valid, so the poisoned store is the only reason left for a refusal.
  auto poisoned = add_job(*t_.app, request("x", "/data/X"));
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().text(), "Локальная база занята");
}

// Only an absolute path of an existing folder this user can read becomes a
// job; anything else is refused naming the path, before the store is touched.
TEST_F(JobCommandsTest, AddJobRefusesWhatIsNotAReadableFolder) {
  ASSERT_TRUE(add_job(*t_.app, request("taken", "/data/Docs")));
  const std::string folder = at("/data/Photos");
  const std::string file = at("/data") + "/notes.txt";
  std::ofstream(file) << "x";
  const std::string gone = at("/data/Gone");
  // Created and then removed, so the parent exists and just the last component is missing.
  std::filesystem::remove(gone);
  const std::string link_to_file = at("/data") + "/link-to-file";
  std::filesystem::create_symlink(file, link_to_file);
  const std::string locked = at("/data/Locked");
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  struct Case {
    const char* name;
    std::string path;
  };
  // The relative path does lead to an existing folder and is refused only for not being absolute.
  // The NUL row passes the length 3, because a string built from the bare literal would end at the
  // NUL and leave the valid folder alone.
  std::vector<Case> cases = {
      {"empty", ""},
      {"relative path of an existing folder", std::filesystem::relative(folder).string()},
      {"missing folder", gone},
      {"a regular file", file},
      {"a link to a file", link_to_file},
      {"a URL", "https://drive.example/Photos"},
      {"a file URL of an existing folder", "file://" + folder},
      {"a NUL after an existing folder", folder + std::string("\0/x", 3)},
  };
  // The owner of every file (root) reads a folder without permissions.
  if (::geteuid() != 0) cases.push_back({"a folder without read permission", locked});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = add_job(*t_.app, {"x", "local-device", c.path, "mirror", "plain"});
    ASSERT_FALSE(added);
    // The message quotes the path as it was given, so the empty case reads «».
    EXPECT_EQ(added.error().text(),
              "Папка «" + c.path + "» недоступна: нужен полный путь к существующей папке, доступной для чтения");
    EXPECT_EQ(count("SELECT count(*) FROM sync_jobs"), 1);
  }
  // Gives the owner access again, so that the temporary tree can be walked when it is removed.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);

  // A link to a folder is that folder.
  const std::string link_to_folder = at("/data") + "/link-to-photos";
  std::filesystem::create_directory_symlink(folder, link_to_folder);
  auto linked = add_job(*t_.app, {"linked", "local-device", link_to_folder, "mirror", "plain"});
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(*linked, (AddJobResult{"linked", true}));
}

// A word that is not a priority is an error and keeps the old value, whereas an unknown job id
// succeeds without changing anything.
TEST_F(JobCommandsTest, PriorityMustBeKnownAndAnUnknownJobChangesNothing) {
  ASSERT_TRUE(add_job(*t_.app, request("j1", "/data/A")));
  ASSERT_TRUE(set_job_priority(*t_.app, "j1", "high"));
  EXPECT_EQ(text("SELECT priority FROM sync_jobs WHERE id='j1'"), "high");
  auto bad = set_job_priority(*t_.app, "j1", "urgent");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Unknown priority \"urgent\"");
  EXPECT_EQ(text("SELECT priority FROM sync_jobs WHERE id='j1'"), "high");
  EXPECT_TRUE(set_job_priority(*t_.app, "nobody", "low"));
}

// `maintenance_after` is true only where the row itself set the flag: a refused delete must not
// clear a guard that somebody else holds, but has to release one it took.
TEST_F(JobCommandsTest, DeleteNeedsTheFolderSettingsGuardAndAlwaysReleasesIt) {
  ASSERT_TRUE(add_job(*t_.app, request("j1", "/data/A")));
  runtime::SyncRuntime& rt = *t_.runtime;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string text;
    bool maintenance_after;
  };
  // The poisoned store must stay the last row. Its undo does nothing, so a later row would meet
  // the same refusal.
  const Case cases[] = {
      {"queue running", [&] { rt.state.lock_ignoring_poison()->running = true; },
       [&] { rt.state.lock_ignoring_poison()->running = false; }, "Stop transfers first", false},
      {"another change holds the guard", [&] { rt.maintenance = true; }, [&] { rt.maintenance = false; },
       "Folder settings are being updated", true},
      {"store poisoned", [&] { t_.app->store->poison_for_test(); }, [] {}, "Локальная база занята", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto deleted = delete_sync_job(*t_.app, rt, "j1");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().text(), c.text);
    // Read before the undo, because the second row's undo resets this very flag.
    EXPECT_EQ(rt.maintenance.load(), c.maintenance_after);
    c.undo();
  }
  EXPECT_EQ(count("SELECT count(*) FROM sync_jobs"), 1);
}

// The indexed file goes together with the job, and the guard is free again after success as well
// as after a refusal.
TEST_F(JobCommandsTest, DeleteRemovesTheJobAndClearsTheGuard) {
  ASSERT_TRUE(add_job(*t_.app, request("j1", "/data/A")));
  ASSERT_TRUE(conn().execute("INSERT INTO file_nodes(id, job_id, relative_path, byte_size) VALUES('n1','j1','a',1)"));
  ASSERT_TRUE(delete_sync_job(*t_.app, *t_.runtime, "j1"));
  EXPECT_EQ(count("SELECT count(*) FROM sync_jobs"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM file_nodes"), 0);
  EXPECT_FALSE(t_.runtime->maintenance.load());

  // This poisons the runtime's lock, not the store's, so the answer concerns the queue even though
  // the job is already gone.
  t_.runtime->state.poison_for_test();
  auto poisoned = delete_sync_job(*t_.app, *t_.runtime, "j1");
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().text(), "Queue unavailable");
}

TEST_F(JobCommandsTest, JobStatusCountsPendingAndRetryableOperations) {
  ASSERT_TRUE(add_job(*t_.app, request("j1", "/data/A")));
  // Two pending and one retryable operation make the expected 3; completed, cancelled and failed
  // ones do not count.
  const char* states[] = {"pending", "pending", "retryable", "completed", "cancelled", "failed"};
  int n = 0;
  for (const char* state : states) {
    // ?1 fills both the id and the idempotency key, so op1 to op6 stay distinct in both columns.
    ASSERT_TRUE(
        conn().execute("INSERT INTO operations(id, job_id, kind, state, idempotency_key, created_at, "
                       "updated_at) VALUES(?1, 'j1', 'upload', ?2, ?1, 't', 't')",
                       "op" + std::to_string(++n), state));
  }
  auto status = job_status(*t_.app, "j1");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (JobStatus{"j1", 3}));
  auto text_form = json::write_record(*status);
  ASSERT_TRUE(text_form);
  EXPECT_EQ(*text_form, R"({"id":"j1","pending_operations":3})");
  // An unknown job is answered with zero operations, not with an error.
  EXPECT_EQ(job_status(*t_.app, "nobody"), (JobStatus{"nobody", 0}));
}

}  // namespace
}  // namespace tervox::jobs
