/*
 * Runs the import of folder settings from an earlier profile into the application's own job store,
 * through the preview and import commands. The fixture writes a real database where the
 * application looks by default and keeps a connection to it, so a test can change the old profile
 * between preview and import. A request carries the preview's source path and fingerprint with the
 * selected ids, and listing the current jobs afterwards shows what was written.
 */
#include <gtest/gtest.h>

#include "tervox/profile_import/commands.h"
#include "tervox/store/jobs.h"
#include "tervox/testing/app_state_fixture.h"

namespace tervox::profile_import {
namespace {

namespace fs = std::filesystem;
using app_state::testing::TestApp;

// A previous profile made by an earlier installation of the application: its
// own index database, with a subfolder job among its jobs.
class ProfileImport : public ::testing::Test {
 protected:
  // The path matches what previous_profile_database derives, a sibling of the data directory, so a
  // preview with no chosen file finds this database. A fatal failure here, also inside a helper,
  // keeps gtest from running the test body.
  void SetUp() override {
    old_db = app.dir.path / "com.tervox.drive" / "drive.sqlite";
    fs::create_directories(old_db.parent_path());
    auto conn = store::open_store(old_db);
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    old = std::make_unique<store::StoreConnection>(std::move(*conn));
    ASSERT_TRUE(
        store::upsert_device(*old, {"local-device", "old-public-id", "linux", "Tervox Sync", "desktop"}).has_value());
    // The preview sorts by id, so these come back as docs, docs-sub, music, photos, whatever the
    // order of adding: music is index 2 and photos index 3.
    add_old_job("docs", home("/Docs"), store::SyncMode::Mirror);
    add_old_job("docs-sub", home("/Docs/Reports"), store::SyncMode::Archive);
    add_old_job("photos", home("/Фото"), store::SyncMode::SyncVersions);
    add_old_job("music", home("/Music"), store::SyncMode::Mirror);
    // The partition row ties docs-sub to docs, but the preview reads sync_jobs alone and lists
    // both as plain folders.
    old_sql(
        "UPDATE sync_jobs SET remote_root_id='root-photos', priority='high' WHERE id='photos';"
        "INSERT INTO folder_partitions(parent_job_id, relative_path, child_job_id) "
        "VALUES ('docs', 'Reports', 'docs-sub');");
  }

  // `path` below the user's folders of this computer; the folder is created.
  std::string home(const std::string& path) const {
    // `path` has to start with '/': the strings are joined as text, since fs::path's `/` operator
    // would drop the base before an absolute path. A trailing '/' survives too.
    std::string full = (app.dir.path / "home").string() + path;
    fs::create_directories(full);
    return full;
  }

  void add_old_job(const std::string& id, const std::string& path, store::SyncMode mode) {
    store::SyncJob job{
        id, "local-device", path, "Root " + id, "2025-01-01T00:00:00.000Z", store::EncryptionMode::Plain, mode};
    auto saved = store::upsert_job(*old, job);
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
  }
  void old_sql(const std::string& sql) { ASSERT_TRUE(old->execute_batch(sql).has_value()); }

  std::vector<store::SyncJobSummary> current_jobs() {
    auto store = app_state::lock_store(*app.app).value();
    return store::list_jobs(*store).value();
  }

  std::expected<ImportResult, ProfileImportError> import(const ProfilePreview& preview, std::vector<std::string> ids) {
    return import_profile_folders(*app.app, *app.runtime, {preview.source_path, preview.fingerprint, std::move(ids)});
  }

  // Members are destroyed in reverse order, so the connection in `old` closes before `app` goes.
  TestApp app;
  fs::path old_db;
  std::unique_ptr<store::StoreConnection> old;
};

TEST_F(ProfileImport, ImportsWhatThePreviewShowedOnceAndSkipsPlacesAlreadyTaken) {
  {
    auto store = app_state::lock_store(*app.app).value();
    store::SyncJob present{"here",
                           "local-device",
                           home("/music/"),
                           "Music",
                           "2026-01-01T00:00:00.000Z",
                           store::EncryptionMode::Plain,
                           store::SyncMode::Mirror};
    ASSERT_TRUE(store::upsert_job(*store, present).has_value());
  }
  auto info = profile_info(*app.app).value();
  EXPECT_TRUE(info.previous_exists);
  EXPECT_EQ(info.previous_profile, old_db.string());

  auto preview = preview_profile_folders(*app.app, std::nullopt);
  ASSERT_TRUE(preview.has_value()) << preview.error();
  ASSERT_EQ(preview->folders.size(), 4u);
  EXPECT_EQ(preview->folders[0].id, "docs");
  EXPECT_EQ(preview->folders[1].id, "docs-sub");
  EXPECT_EQ(preview->folders[3].remote_root_id, "root-photos");
  EXPECT_EQ(preview->folders[3].priority, "high");
  EXPECT_EQ(preview->folders[3].mode, "sync_versions");

  // photos is named twice. Five ids give 3 imported and 1 skipped, so the repeat is dropped and
  // counts as neither.
  auto first = import(*preview, {"docs", "docs-sub", "photos", "music", "photos"});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, (ImportResult{3, 1}));  // "music" differs from "here" only in case and a trailing '/'

  auto jobs = current_jobs();
  ASSERT_EQ(jobs.size(), 4u);
  int imported = 0;
  for (const auto& job : jobs) {
    if (job.id == "here") continue;
    ++imported;
    EXPECT_TRUE(job.id.starts_with("profile-")) << job.id;
    EXPECT_EQ(job.id.size(), 8u + 32u);
    EXPECT_EQ(job.status, "needs_binding");
    // Old ids are not carried over, so the photos job is recognised by its path.
    if (job.local_path == home("/Фото")) {
      EXPECT_EQ(job.remote_root_id, "root-photos");
      EXPECT_EQ(job.priority, "high");
      EXPECT_EQ(job.mode, store::SyncMode::SyncVersions);
    }
  }
  EXPECT_EQ(imported, 3);

  // The same import again finds every place taken and writes nothing.
  auto again = import(*preview, {"docs", "docs-sub", "photos", "music"});
  ASSERT_TRUE(again.has_value()) << again.error();
  // The three jobs imported before now hold their places beside music, so all four are skipped.
  EXPECT_EQ(*again, (ImportResult{0, 4}));
  EXPECT_EQ(current_jobs().size(), 4u);
}

// A folder of the previous profile whose server folder name a job here has
// (for another folder and no server folder of its own yet) would share that
// job's server files: the import is refused and writes nothing.
TEST_F(ProfileImport, AServerFolderNameTakenHereRefusesTheWholeImport) {
  {
    // The path differs from the old photos folder, so the place is free; only the name clashes,
    // because add_old_job names that job "Root " + "photos".
    auto store = app_state::lock_store(*app.app).value();
    ASSERT_TRUE(
        store::upsert_job(*store, {"here", "local-device", "/elsewhere/Фото", "Root photos", "2026-01-01T00:00:00.000Z",
                                   store::EncryptionMode::Plain, store::SyncMode::Mirror}));
  }
  auto preview = preview_profile_folders(*app.app, std::nullopt).value();
  // docs has no clash of its own, yet the count stays at 1: one refused folder holds back the
  // others.
  auto imported = import(preview, {"docs", "photos"});
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().text(), store::kServerNameTakenText);
  EXPECT_EQ(current_jobs().size(), 1u);
}

// A selected folder that is not a folder this user can read here refuses
// the whole import, naming its place in the preview (not the path read from
// the old profile), and nothing is written.
TEST_F(ProfileImport, ASelectedFolderThatIsNotAReadableFolderRefusesTheWholeImport) {
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"missing folder", home("/Gone")},
      {"relative path of an existing folder", fs::relative(home("/Music")).string()},
      {"a Windows path", "C:\\Users\\u\\Music"},
  };
  // home() created this folder while the table was built, so it has to be removed again before the
  // loop.
  fs::remove(home("/Gone"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The edit comes before the preview, so the fingerprint matches and the import gets as far as
    // checking the folders.
    ASSERT_TRUE(old->execute("UPDATE sync_jobs SET local_path=?1 WHERE id='music'", c.path));
    auto preview = preview_profile_folders(*app.app, std::nullopt).value();
    ASSERT_EQ(preview.folders[2].id, "music");
    // music is second in this request but third in the preview, index 2, and the message says 3:
    // the number counts preview places from one.
    auto imported = import(preview, {"docs", "music", "photos"});
    ASSERT_FALSE(imported);
    EXPECT_EQ(
        imported.error().text(),
        "Старый профиль: папка записи 3 недоступна: нужен полный путь к существующей папке, доступной для чтения");
    EXPECT_TRUE(current_jobs().empty());
  }
}

TEST_F(ProfileImport, AChangeOfTheOldProfileSincePreviewRefusesTheWholeImport) {
  auto preview = preview_profile_folders(*app.app, old_db.string()).value();
  // Applied one at a time below. After the second, the mode is mirror again, so only the missing
  // music row can cause the second refusal.
  const std::vector<std::string> edits = {
      "UPDATE sync_jobs SET mode='archive' WHERE id='docs'",
      "UPDATE sync_jobs SET mode='mirror' WHERE id='docs'",  // back as it was: the same fingerprint again
      "DELETE FROM sync_jobs WHERE id='music'",
  };
  old_sql(edits[0]);
  EXPECT_EQ(import(preview, {"docs"}).error().text(),
            "Настройки прежнего профиля изменились. Повторите просмотр перед импортом.");
  old_sql(edits[1]);
  old_sql(edits[2]);
  // Only docs is selected, but the fingerprint covers the whole folder list, so losing music is
  // enough.
  EXPECT_EQ(import(preview, {"docs"}).error().text(),
            "Настройки прежнего профиля изменились. Повторите просмотр перед импортом.");
  EXPECT_TRUE(current_jobs().empty());

  auto fresh = preview_profile_folders(*app.app, old_db.string()).value();
  EXPECT_NE(fresh.fingerprint, preview.fingerprint);
  EXPECT_EQ(import(fresh, {"docs"}).value(), (ImportResult{1, 0}));
}

TEST_F(ProfileImport, SelectionsAndTheQueueAreCheckedBeforeAnythingIsWritten) {
  auto preview = preview_profile_folders(*app.app, std::nullopt).value();
  EXPECT_EQ(import(preview, {}).error().text(), "Выберите папки для импорта");
  // One id more than the 2000 folders a preview may hold. They are all the same id, so the limit
  // applies before repeats are dropped.
  EXPECT_EQ(import(preview, std::vector<std::string>(2001, "docs")).error().text(), "Выберите папки для импорта");
  EXPECT_EQ(import(preview, {"docs", "unknown"}).error().text(),
            "Список выбранных папок не совпадает с просмотренным профилем");
  // Checked before the old database is looked for.
  EXPECT_EQ(import_profile_folders(*app.app, *app.runtime, {"/nowhere/drive.sqlite", "f", {}}).error().text(),
            "Выберите папки для импорта");
  EXPECT_TRUE(current_jobs().empty());

  // The lock is a temporary that ends with the statement, so the import below can take it.
  app.runtime->state.lock().value()->running = true;
  EXPECT_EQ(import(preview, {"docs"}).error().text(), "Остановите очередь перед импортом настроек");
  // Cleared first, so the next refusal comes from the poisoned lock and not from a running queue.
  app.runtime->state.lock().value()->running = false;
  app.runtime->state.poison_for_test();
  EXPECT_EQ(import(preview, {"docs"}).error().text(), "Очередь недоступна");
  EXPECT_TRUE(current_jobs().empty());
}

TEST_F(ProfileImport, TheCurrentProfileIsNeverItsOwnPrevious) {
  const auto current = (app.data_dir() / "drive.sqlite").string();
  const std::string text = "Это текущий пилотный профиль, а не прежний. Выберите com.tervox.drive/drive.sqlite.";
  EXPECT_EQ(preview_profile_folders(*app.app, current).error().text(), text);
  // The fingerprint "f" matches no preview, yet the answer is about the path, so the path is
  // checked first.
  EXPECT_EQ(import_profile_folders(*app.app, *app.runtime, {current, "f", {"docs"}}).error().text(), text);
}

// The object form ignores the extra member `other`, the array form goes by position, and a missing
// member is an error rather than an empty list.
TEST_F(ProfileImport, RequestsReadInBothForms) {
  auto object = json::read_record<ImportProfileRequest>(
      R"({"source_path":"","fingerprint":"ab","selected_ids":["x","y"],"other":1})");
  ASSERT_TRUE(object.has_value()) << object.error().text();
  EXPECT_EQ(object->selected_ids, (std::vector<std::string>{"x", "y"}));
  auto array = json::read_record<ImportProfileRequest>(R"(["p","ab",["x"]])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->source_path, "p");
  auto missing = json::read_record<ImportProfileRequest>(R"({"source_path":"","fingerprint":"ab"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("missing field `selected_ids`"), std::string::npos);
  EXPECT_EQ(json::write_record(ImportResult{2, 1}).value(), R"({"imported":2,"skipped":1})");
}

}  // namespace
}  // namespace tervox::profile_import
