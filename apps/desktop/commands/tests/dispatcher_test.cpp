// How the dispatcher runs and answers calls: tasks and pools answering on the
// main thread, failing work, a poisoned store, the dialogs, the theme, and
// secrets kept out of every rejection.

#include <gmock/gmock.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "command_fixture.h"

namespace tervox::commands::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

class DispatcherTest : public CommandTest {
 protected:
  Installation inst{*service_};
};

// The seven task commands answer only once the main thread runs what they
// handed it, and their answers arrive on that thread.
TEST_F(DispatcherTest, TaskAnswersReachTheMainThread) {
  const std::string folder = inst.add_job("j1");
  std::filesystem::create_directory(std::filesystem::path(folder) / "Sub");
  const std::pair<const char*, const char*> tasks[] = {
      {"folder_children", R"({"jobId":"j1","relativePath":""})"},
      {"set_subfolder_mode", R"({"jobId":"j1","relativePath":"","mode":"archive"})"},
      {"remote_roots", "{}"},
      {"attach_remote_root", R"({"request":{"root_id":"r","local_path":"/nonexistent","encryption":"plain"}})"},
      {"preview_profile_folders", R"({"sourcePath":"/nonexistent/drive.sqlite"})"},
      {"import_profile_folders", R"({"request":{"source_path":"","fingerprint":"f","selected_ids":[]}})"},
      {"download_update", "{}"},
  };
  const auto main_thread = std::this_thread::get_id();
  for (const auto& [name, args] : tasks) {
    std::atomic<bool> answered{false};
    std::thread::id answered_on;
    Responder respond([&](Answer) {
      answered_on = std::this_thread::get_id();
      answered = true;
    });
    ASSERT_TRUE(invoke_handler(inst.handle, name, nlohmann::json::parse(args), respond)) << name;
    EXPECT_FALSE(answered.load()) << name << " answered before the main thread ran";
    ASSERT_TRUE(inst.handle.run_main_until([&] { return answered.load(); })) << name;
    EXPECT_EQ(answered_on, main_thread) << name;
  }
  EXPECT_EQ(inst.ok("folder_children", R"({"jobId":"j1","relativePath":""})"),
            R"([{"name":"Sub","relative_path":"Sub","bytes":null,"child_job_id":null,"mode":null}])");
}

// Many calls at once, synchronous ones among them: each is answered once.
TEST_F(DispatcherTest, OverlappingTasksAreEachAnsweredOnce) {
  inst.add_job("j1");
  std::atomic<int> answers{0};
  std::vector<std::string> texts(40);
  for (int i = 0; i < 40; ++i) {
    const char* name = i % 2 ? "folder_children" : "preview_profile_folders";
    const char* args = i % 2 ? R"({"jobId":"j1","relativePath":""})" : R"({"sourcePath":"/nonexistent/x.sqlite"})";
    Responder respond([&, i](Answer a) {
      texts[i] = a ? *a : a.error();
      ++answers;
    });
    ASSERT_TRUE(invoke_handler(inst.handle, name, nlohmann::json::parse(args), respond));
    EXPECT_EQ(inst.ok("app_version"), "\"0.7.7\"");
  }
  ASSERT_TRUE(inst.handle.run_main_until([&] { return answers.load() == 40; }));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(texts[i], i % 2 ? "[]" : texts[0]) << i;
  EXPECT_THAT(texts[0], HasSubstr("Старый drive.sqlite не найден"));
}

// Work that ends by an exception answers the failed-task text naming the
// task and the exception's message; later calls are served as before.
TEST_F(DispatcherTest, FailingWorkIsAnsweredAndLaterCallsAreServed) {
  inst.add_job("j1");
  inst.handle.fail_registry = true;
  const char* failing[][2] = {
      {"folder_children", R"({"jobId":"j1","relativePath":""})"},  // fails inside the task
      {"remote_roots", "{}"},                                      // fails on the blocking pool
      {"preview_profile_folders", "{}"},
  };
  for (const auto& [name, args] : failing) {
    EXPECT_THAT(inst.refused(name, args),
                MatchesRegex(R"(task [0-9]+ failed with message "the registry is not reachable")"))
        << name;
  }
  EXPECT_EQ(inst.refused("sync_jobs"), "command sync_jobs failed with message \"the registry is not reachable\"");
  inst.handle.fail_registry = false;
  EXPECT_EQ(inst.ok("folder_children", R"({"jobId":"j1","relativePath":""})"), "[]");
  EXPECT_THAT(inst.refused("remote_roots"), Not(HasSubstr("task")));
  EXPECT_THAT(inst.ok("sync_jobs"), HasSubstr(R"("id":"j1")"));
}

// A holder of the store lock that fails halfway poisons it: every later call
// of a command that needs the store answers the lock's text, the folder
// commands their English one, and the rest of the application goes on.
TEST_F(DispatcherTest, PoisonedStoreLockAnswersItsTextOnEveryLaterCall) {
  inst.add_job("j1");
  inst.signed_in(sign_in_session());
  // An older client's folder list in the working directory, so that its
  // import has something to write.
  const auto working = inst.app.dir.path / "work";
  std::filesystem::create_directories(working / "TervoxBackupV2");
  std::ofstream(working / "TervoxBackupV2" / "config_backup.ini") << "[BACKUP]\n"
                                                                  << inst.app.folder("old").string() << "\n";
  const auto previous_dir = std::filesystem::current_path();
  std::filesystem::current_path(working);
  try {
    auto guard = inst.app.app->store->lock();
    ASSERT_TRUE(guard);
    throw std::runtime_error("a holder failed halfway");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(inst.app.app->store->is_poisoned());

  const char* store_commands[][2] = {
      {"add_job",
       R"({"request":{"id":"n","device_id":"local-device","local_path":"/tmp","mode":"mirror","encryption":"plain"}})"},
      {"job_status", R"({"jobId":"j1"})"},
      {"set_job_mode", R"({"jobId":"j1","mode":"archive"})"},
      {"set_job_priority", R"({"jobId":"j1","priority":"high"})"},
      {"delete_sync_job", R"({"jobId":"j1"})"},
      {"scan_sync_job", R"({"jobId":"j1"})"},
      {"provision_sync_job", R"({"jobId":"j1"})"},
      {"pull_remote_changes", R"({"jobId":"j1"})"},
      {"create_snapshot", R"({"request":{"job_ids":["j1"],"label":"l","operation_id":"o"}})"},
      {"import_bound_remote_jobs", "{}"},
      {"import_legacy_configuration", "{}"},
      {"run_archive_queue", R"({"jobId":"j1"})"},
  };
  const char* folder_commands[][2] = {
      {"folder_children", R"({"jobId":"j1","relativePath":""})"},
      {"set_subfolder_mode", R"({"jobId":"j1","relativePath":"Sub","mode":"archive"})"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, args] : store_commands)
      EXPECT_EQ(inst.refused(name, args), "Локальная база занята") << name;
    for (const auto& [name, args] : folder_commands) EXPECT_EQ(inst.refused(name, args), "Local index is busy") << name;
    EXPECT_EQ(inst.refused("sync_jobs"), "Проверка выполняется; список папок обновится после неё");
    EXPECT_THAT(inst.ok("sync_runtime_status"), HasSubstr(R"("status":"idle")"));
    EXPECT_THAT(inst.ok("full_backup_status"), HasSubstr(R"("status":"idle")"));
    EXPECT_EQ(inst.ok("session_status"), R"({"signed_in":true,"email":"boundary@example.test"})");
  }
  std::filesystem::current_path(previous_dir);

  // The queue reads its job list through a connection of its own, so it
  // starts; the job then ends with the lock's text, which the page shows.
  EXPECT_EQ(inst.ok("start_sync_sequence", R"({"jobId":"j1"})"), "null");
  std::string status;
  for (int i = 0; i < 600 && status.find(R"("running":false)") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = inst.ok("sync_runtime_status");
  }
  EXPECT_THAT(status, HasSubstr(R"("running":false)"));
  EXPECT_THAT(status, HasSubstr(R"("message":"Ошибка «j1»: Локальная база занята")"));
}

// Each dialog answers the choice, or null when closed; asked again while it is
// open (its nested main loop serves calls) it answers null at once, while
// another dialog still opens.
TEST_F(DispatcherTest, DialogsAnswerTheChoiceOrNullAndAreNotOpenedTwice) {
  inst.handle.folder_dialog = [](std::string_view) { return std::optional<std::string>("/chosen/Папка"); };
  EXPECT_EQ(inst.ok("choose_folder"), R"("/chosen/Папка")");
  EXPECT_EQ(inst.ok("choose_backup_folder"), R"("/chosen/Папка")");
  inst.handle.file_dialog = [](std::string_view) { return std::optional<std::string>(); };
  EXPECT_EQ(inst.ok("choose_profile_database"), "null");
  ASSERT_EQ(inst.handle.dialogs_asked.size(), 3u);
  EXPECT_EQ(inst.handle.dialogs_asked[0].title, "");
  EXPECT_EQ(inst.handle.dialogs_asked[1].title, "Выберите диск или папку для полной копии");
  EXPECT_EQ(inst.handle.dialogs_asked[2].title, "Прежний профиль Tervox Sync: drive.sqlite");
  ASSERT_EQ(inst.handle.dialogs_asked[2].filters.size(), 1u);
  EXPECT_EQ(inst.handle.dialogs_asked[2].filters[0].name, "SQLite");
  EXPECT_EQ(inst.handle.dialogs_asked[2].filters[0].extensions, (std::vector<std::string>{"sqlite", "db"}));

  std::vector<std::string> inner;
  inst.handle.folder_dialog = [&](std::string_view title) {
    if (title.empty()) {
      inner.push_back(inst.ok("choose_folder"));
      inner.push_back(inst.ok("choose_backup_folder"));
    }
    return std::optional<std::string>(title.empty() ? "/outer" : "/backup");
  };
  EXPECT_EQ(inst.ok("choose_folder"), R"("/outer")");
  EXPECT_EQ(inner, (std::vector<std::string>{"null", R"("/backup")"}));
  EXPECT_EQ(inst.ok("choose_folder"), R"("/outer")") << "closing the dialog allows the next one";
}

// A body's failure reaches the page as the body wrote it: the system's
// message with its code, the marker that makes the page unlock the key.
TEST_F(DispatcherTest, BodyTextsReachThePageUnchanged) {
  inst.signed_in(sign_in_session());
  std::filesystem::remove_all(inst.add_job("gone"));
  EXPECT_EQ(inst.refused("folder_children", R"({"jobId":"gone","relativePath":""})"),
            "No such file or directory (os error 2)");
  inst.add_job("sealed");
  {
    auto store = app_state::lock_store(*inst.app.app);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->execute("UPDATE sync_jobs SET encryption='encrypted' WHERE id='sealed'"));
  }
  EXPECT_EQ(inst.refused("start_sync_sequence", R"({"jobId":"sealed"})"), "KEY_RECOVERY_REQUIRED");
  EXPECT_THAT(inst.ok("sync_runtime_status"), HasSubstr(R"("running":false)")) << "nothing was started";
}

TEST_F(DispatcherTest, ThemeTakesExactlyDarkOrLight) {
  EXPECT_EQ(inst.ok("set_app_theme", R"({"theme":"dark"})"), "null");
  EXPECT_EQ(inst.ok("set_app_theme", R"({"theme":"light"})"), "null");
  EXPECT_EQ(inst.handle.themes_set, (std::vector<desktop::Theme>{desktop::Theme::Dark, desktop::Theme::Light}));
  for (const char* bad : {R"({"theme":"Dark"})", R"({"theme":"system"})", R"({"theme":""})"})
    EXPECT_EQ(inst.refused("set_app_theme", bad), "Unknown theme") << bad;
  inst.handle.has_main_window = false;
  EXPECT_EQ(inst.refused("set_app_theme", R"({"theme":"dark"})"), "Main window unavailable");
  EXPECT_EQ(inst.refused("set_app_theme", R"({"theme":"blue"})"), "Unknown theme");
}

// A password, passphrase or recovery code sent with the wrong type is named
// by its type alone, and a refused sign-in does not repeat the password.
TEST_F(DispatcherTest, SecretsNeverReachARejectionText) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"request":{"email":"a@b","password":918273}})",
       "invalid args `request` for command `login`: invalid type: integer, expected a string"},
      {R"({"request":["a@b",918273.5]})",
       "invalid args `request` for command `login`: invalid type: floating point, expected a string"},
      {R"({"request":["a@b",true]})",
       "invalid args `request` for command `login`: invalid type: boolean, expected a string"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(inst.refused("login", args), want) << args;
  EXPECT_EQ(inst.refused("unlock_local_master_key", R"({"method":"recovery","secret":918273})"),
            "invalid args `secret` for command `unlock_local_master_key`: invalid type: integer, expected a string");
  EXPECT_EQ(inst.refused("prepare_e2e_recovery", R"({"passphrase":918273})"),
            "invalid args `passphrase` for command `prepare_e2e_recovery`: invalid type: integer, expected a string");
  EXPECT_EQ(inst.refused("verify_e2e_recovery", R"({"recoveryCode":[918273]})"),
            "invalid args `recoveryCode` for command `verify_e2e_recovery`: invalid type: sequence, expected a string");
  // Other texts keep the value: it is no secret.
  EXPECT_EQ(inst.refused("confirm_login", R"({"method":"totp","code":918273})"),
            "invalid args `code` for command `confirm_login`: invalid type: integer, expected a string");

  const std::string refused =
      inst.refused("login", R"({"request":{"email":"boundary@example.test","password":"Wr0ng-Secret-918273"}})");
  EXPECT_THAT(refused, Not(HasSubstr("918273")));
  EXPECT_THAT(refused, Not(HasSubstr("<resolved")));
}

}  // namespace
}  // namespace tervox::commands::testing
