// All 48 commands through the dispatcher: each reaches its body with its
// arguments in their declared order, and refuses a missing, mistyped or
// bytes-borne argument with the exact text before the body runs. Names are
// matched exactly.

#include <gmock/gmock.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "tervox/foundation/ids.h"

namespace tervox::commands::testing {
namespace {

// A page argument: its key and what a number in its place is refused with.
struct Key {
  // Spelled as the page sends it, in camel case, and compared with the key quoted in the refusal.
  const char* key;
  // Holds just the reason, the part after the command's name; the test puts the common beginning
  // in front of it.
  const char* refused_five;
  // When set on a command's first key, the test skips the call with no arguments, because that
  // call would get through to the body.
  bool optional = false;  // absent or null gives the body none
};

// The reason names the type found and the type wanted, but not the value sent.
constexpr const char* kText = "invalid type: integer, expected a string";
// Same words as for a plain text: a passphrase or recovery code of the wrong type gets no special
// refusal.
constexpr const char* kSecret = "invalid type: integer, expected a string";
constexpr const char* kFlag = "invalid type: integer, expected a boolean";
// Checks the outer type alone; a list with a wrongly typed element is not tried.
constexpr const char* kTexts = "invalid type: integer, expected a sequence";

// One command: its keyed arguments in declared order, a well-typed call and
// what it answers ("!" before a rejection text; none: whatever the body
// answers). In the arguments and the answers "<dir>" stands for the
// installation's folder, "<email>" and "<password>" for its account.
struct Row {
  // Also used to build the expected refusals, so one misspelling shows up in several checks of the
  // row.
  const char* name;
  // The order matters: the front key must be the one reported when every value is wrong, and the
  // back key is the one spoilt alone. Empty marks a command whose payload is ignored.
  std::vector<Key> keys;
  // Kept as text so the placeholders can be filled in before it is parsed.
  const char* args;
  // None is for a result the table does not fix, as for download_update; the test then checks just
  // that the call got past its arguments.
  std::optional<std::string> answer;
};

// The status of a queue that has never run. Answers are compared as text, so the order of the
// members counts as well as their values, and a field added to the status must be added here in
// its place.
const std::string kInitialRuntime =
    R"({"paused":false,"running":false,"status":"idle","message":"Очередь пуста","current_job_id":null,)"
    R"("current_root_name":null,"completed_jobs":0,"total_jobs":0,"processed_files":0,"uploaded_files":0,)"
    R"("phase_status":"idle","last_network_error":null,"network_failures":0,"check_completed":0,"check_total":0,)"
    R"("check_bytes":0,"check_path":"","current_job_total_files":0,"current_job_completed_files":0,)"
    R"("current_job_completed_bytes":0,"current_job_total_bytes":0,"current_file":null,"current_file_bytes":0,)"
    R"("current_file_total_bytes":0,"active_workers":0,"queued_job_ids":[]})";
// The same for a full backup that was never started, again compared character by character.
const std::string kInitialBackup =
    R"({"running":false,"status":"idle","message":"Выберите диск для полной копии","target_path":null,)"
    R"("current_task":null,"completed_files":0,"total_files":0,"completed_bytes":0,"total_bytes":0})";

// Built once, on the first call. The answers describe the installation that Fresh makes: signed
// in, one mirror job "j1", two files. A change there changes rows here, for example the counts of
// scan_sync_job. The rows may stand in any order, since each gets its own installation.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // Accounts, keys and recovery.
      {"login",
       {{"request", "invalid type: integer, expected struct LoginRequest"}},
       R"({"request":{"email":"<email>","password":"<password>"}})",
       R"({"signed_in":true,"email":"<email>","requires_2fa":false,"methods":[]})"},
      {"confirm_login",
       {{"method", kText}, {"code", kText}},
       R"({"method":"totp","code":"123456"})",
       "!Начните вход заново"},
      {"logout", {}, "{}", "null"},
      {"session_status", {}, "{}", R"({"signed_in":true,"email":"<email>"})"},
      {"recover_master_key",
       {},
       "{}",
       R"({"ready":false,"requires_confirmation":true,"methods":["local-recovery","local-passphrase"]})"},
      {"confirm_master_key",
       {{"method", kText}, {"code", kText}},
       R"({"method":"totp","code":"123456"})",
       "!Запросите подтверждение повторно"},
      {"unlock_local_master_key",
       {{"method", kText}, {"secret", kSecret}},
       R"({"method":"other","secret":"s"})",
       "!Неизвестный способ восстановления"},
      {"prepare_e2e_recovery",
       {{"passphrase", kSecret}},
       R"({"passphrase":"fifteen-chars!!"})",
       "!Введите отдельную фразу шифрования длиной не менее 16 символов"},
      {"verify_e2e_recovery",
       {{"recoveryCode", kSecret}},
       R"({"recoveryCode":"code"})",
       "!Подготовьте восстановление заново"},
      // Queue and transfers. An empty ordered list wins over the job id.
      {"start_sync_sequence",
       {{"jobId", kText}, {"orderedJobIds", kTexts, true}},
       R"({"jobId":"j1","orderedJobIds":[]})",
       "!Нет папок для запуска"},
      {"stop_sync_sequence", {}, "{}", "null"},
      {"pause_sync_job", {{"jobId", kText}}, R"({"jobId":"j1"})", "!Пауза доступна для выполняемой папки"},
      {"resume_sync_job", {{"jobId", kText}}, R"({"jobId":"j1"})", "!Нет приостановленной передачи этой папки"},
      {"stop_sync_job", {{"jobId", kText}}, R"({"jobId":"j1"})", "null"},
      {"sync_runtime_status", {}, "{}", kInitialRuntime},
      {"run_archive_queue", {{"jobId", kText}}, R"({"jobId":"j1"})", "!Сначала подготовьте серверную папку"},
      // Jobs, folders and profile migration.
      {"sync_jobs",
       {},
       "{}",
       R"([{"last_error":null,"id":"j1","local_path":"<dir>/folders/j1","remote_root_id":null,"root_name":"Root-j1",)"
       R"("mode":"Mirror","encryption":"Plain","status":"idle","priority":"medium","total_bytes":0,)"
       R"("updated_at":"2026-01-01T00:00:00.000Z","last_sync_at":null}])"},
      {"add_job",
       {{"request", "invalid type: integer, expected struct AddJobRequest"}},
       R"({"request":{"id":"n1","device_id":"local-device","local_path":"<dir>/folders/j1","mode":"mirror",)"
       R"("encryption":"plain"}})",
       R"({"job_id":"j1","created":false})"},
      {"job_status", {{"jobId", kText}}, R"({"jobId":"j1"})", R"({"id":"j1","pending_operations":0})"},
      {"set_job_mode",
       {{"jobId", kText}, {"mode", kText}},
       R"({"jobId":"j1","mode":"sideways"})",
       "!Неизвестный режим"},
      {"set_job_priority", {{"jobId", kText}, {"priority", kText}}, R"({"jobId":"j1","priority":"high"})", "null"},
      {"delete_sync_job", {{"jobId", kText}}, R"({"jobId":"j1"})", "null"},
      {"clear_content_index", {{"jobId", kText}}, R"({"jobId":"j1"})", "null"},
      {"scan_sync_job",
       {{"jobId", kText}},
       R"({"jobId":"j1"})",
       R"({"current_files":2,"changed_files":2,"missing_files":0,"queued_uploads":2,"paused_reason":null})"},
      {"provision_sync_job", {{"jobId", kText}}, R"({"jobId":"missing"})", "!Задание не найдено"},
      {"pull_remote_changes",
       {{"jobId", kText}},
       R"({"jobId":"j1"})",
       "!Получение изменений доступно только для двусторонних папок"},
      {"create_snapshot",
       {{"request", "invalid type: integer, expected struct SnapshotRequest"}},
       R"({"request":{"job_ids":["j1"],"label":"l","operation_id":"op-1"}})",
       "!Сначала подготовьте хотя бы одну папку для сервера"},
      {"sync_conflicts", {{"jobId", kText}}, R"({"jobId":"j1"})", "[]"},
      {"resolve_sync_conflict",
       {{"jobId", kText}, {"path", kText}, {"choice", kText}},
       R"({"jobId":"j1","path":"f0.txt","choice":"local"})",
       "!Конфликт не найден"},
      {"confirm_sync_deletion",
       {{"jobId", kText}, {"path", kText}, {"fingerprint", kText}, {"approve", kFlag}},
       R"({"jobId":"j1","path":"f0.txt","fingerprint":"fp","approve":true})",
       "!Запрос удаления изменился. Откройте список заново"},
      {"import_bound_remote_jobs", {}, "{}", "0"},
      {"import_legacy_configuration", {}, "{}", "0"},
      {"profile_info",
       {},
       "{}",
       R"({"current_profile":"<dir>/data/drive.sqlite","previous_profile":"<dir>/com.tervox.drive/drive.sqlite",)"
       R"("previous_exists":false})"},
      {"choose_profile_database", {}, "{}", "null"},
      {"folder_children",
       {{"jobId", kText}, {"relativePath", kText}},
       R"({"jobId":"j1","relativePath":"f0.txt"})",
       "!Subfolder unavailable"},
      {"set_subfolder_mode",
       {{"jobId", kText}, {"relativePath", kText}, {"mode", kText}},
       R"({"jobId":"j1","relativePath":"","mode":"archive"})",
       "!Select a subfolder"},
      {"remote_roots", {}, "{}", "[]"},
      {"attach_remote_root",
       {{"request", "invalid type: integer, expected struct AttachRemoteRootRequest"}},
       R"({"request":{"root_id":"r","local_path":"<dir>/folders/j1","encryption":"plain"}})",
       "!Серверная папка не найдена у текущего аккаунта"},
      {"preview_profile_folders",
       {{"sourcePath", kText, true}},
       R"({"sourcePath":"<dir>/data/drive.sqlite"})",
       "!Это текущий пилотный профиль, а не прежний. Выберите com.tervox.drive/drive.sqlite."},
      {"import_profile_folders",
       {{"request", "invalid type: integer, expected struct ImportProfileRequest"}},
       R"({"request":{"source_path":"","fingerprint":"f","selected_ids":[]}})",
       "!Выберите папки для импорта"},
      // Full backup.
      {"start_full_backup",
       {{"request", "invalid type: integer, expected struct FullBackupRequest"}},
       R"({"request":{"target_path":"<dir>/nowhere","include_photos":true,"include_data":false}})",
       "!Выбранный диск или папка недоступны"},
      {"stop_full_backup", {}, "{}", "null"},
      {"full_backup_status", {}, "{}", kInitialBackup},
      {"choose_backup_folder", {}, "{}", "null"},
      // Application and update.
      {"app_version", {}, "{}", R"("0.7.7")"},
      {"choose_folder", {}, "{}", "null"},
      {"set_app_theme", {{"theme", kText}}, R"({"theme":"dark"})", "null"},
      {"download_update", {}, "{}", std::nullopt},
  };
  // The reference stays good because the table is static, so the test can keep a reference to a
  // row through its loop.
  return table;
}

// Replaces each occurrence, going from left to right. The text sought must not be empty: an empty
// one is found at every position, and the loop would not end.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement containing the sought text is
  // not replaced again. Turning "a" into "aa" in "ba" finds position 1, gives "baa" and continues
  // at 3, where nothing is left.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The service double is shared by the suite, while the installation and the account are made anew
// for each row through Fresh.
class CommandTableTest : public CommandTest {
 protected:
  // A fresh installation signed in to a fresh account (whose key is kept on
  // the account's own devices only), with one mirror job "j1" of two files.
  struct Fresh {
    explicit Fresh(fake_service::FakeService& service) : inst(service) {
      // The random part keeps the accounts apart on the shared double; with a fixed address, every
      // row would be using the same account.
      email = "table-" + new_random_id() + "@example.test";
      const std::string account = service.add_account(email, "pw-" + email);
      fake_service::AccountSecurity security;
      // The recover_master_key row depends on this kind of bundle: its expected methods are
      // local-recovery and local-passphrase, with no method that goes through the service.
      security.bundle = fake_service::CryptoBundleInfo{"zero_knowledge", "p", "r"};
      service.set_account_security(account, security);
      // Stores the session directly, without a login call, so no sign-in is under way. That is why
      // confirm_login is expected to ask for the login to be started again.
      inst.signed_in(service.sign_in(account));
      // The defaults of add_job give mirror mode and the files f0.txt and f1.txt. Hence
      // scan_sync_job counts two uploads, and pull_remote_changes refuses the job as not being
      // two-way.
      inst.add_job("j1");
    }
    // The arguments with the installation's folder and account filled in.
    std::string fill(std::string text) const {
      // For arguments, which need real paths: the folder goes in first, then the account.
      text = replaced(std::move(text), "<dir>", inst.app.dir.path.string());
      return account(std::move(text));
    }
    // Used alone for the expected answers. They keep "<dir>", because shown() has already turned
    // the real folder back into it; filling the folder in here would make the two sides differ.
    std::string account(std::string text) const {
      text = replaced(std::move(text), "<password>", "pw-" + email);
      return replaced(std::move(text), "<email>", email);
    }
    // The answer as the table writes it.
    std::string shown(const Answer& a) const {
      // The mark keeps a rejection from being taken for a result with the same text.
      const std::string text = a ? *a : "!" + a.error();
      // The folder differs between installations, so its path is replaced to make the answer
      // comparable with the fixed table.
      return replaced(text, inst.app.dir.path.string(), "<dir>");
    }
    // Belongs to this object, so its states and jobs end with the row that used them.
    Installation inst;
    std::string email;
  };
};

// Each row first makes the calls that must be refused and then the one that may change something,
// all on one installation. That order lets the last call start from the state the table assumes.
TEST_F(CommandTableTest, EveryCommandReachesItsBodyWithItsArgumentsInDeclaredOrder) {
  // An assertion that ends the test: with the wrong number of rows, the claim to cover every
  // command would not hold. A new command needs a row and a new number here.
  ASSERT_EQ(rows().size(), 48u);
  // Together with the count, distinct names show that no row stands in for another command by
  // being listed twice.
  std::set<std::string> names;
  for (const Row& row : rows()) {
    // Adds the command's name to any failure below, which otherwise would show just the line in
    // the loop.
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(names.insert(row.name).second) << "listed twice";
    // Made inside the loop because rows such as logout and delete_sync_job remove what others
    // need.
    Fresh fresh(*service_);
    const std::string cmd = row.name;
    // Begins with "!" because shown() marks rejections so. For job_status with the key jobId it
    // gives "!invalid args `jobId` for command `job_status`: " and then the reason.
    auto invalid = [&](const char* key, const std::string& reason) {
      return "!invalid args `" + std::string(key) + "` for command `" + cmd + "`: " + reason;
    };
    // An unknown name yields no answer at all; it is turned into a text of its own, so the
    // comparison can print it.
    auto answer_of = [&](Payload payload) {
      auto a = fresh.inst.call(cmd, std::move(payload));
      return a ? fresh.shown(*a) : "<no such command>";
    };
    // Filled in before parsing, so the path becomes part of a JSON string. The calls below change
    // copies and leave this value as it is.
    const nlohmann::json args = nlohmann::json::parse(fresh.fill(row.args));

    if (!row.keys.empty()) {
      // Refused before the body, so the installation stays as it was.
      const char* first = row.keys.front().key;
      if (!row.keys.front().optional) {
        EXPECT_EQ(answer_of(nlohmann::json::object()),
                  invalid(first, "command " + cmd + " missing required key " + first))
            << "nothing is defaulted";
      }
      // Also run when the first key is optional: bytes are not the same as an absent argument, and
      // preview_profile_folders has to refuse them too.
      EXPECT_EQ(answer_of(BytesPayload{"\x01\x02"}),
                invalid(first, "command " + cmd + " expected a value for key " + first +
                                   " but the IPC call used a bytes payload"));
      // Every argument is wrong at once, so the answer tells which one is looked at first. For
      // set_job_mode it must name jobId, though mode is a number as well.
      nlohmann::json all_five = nlohmann::json::object();
      for (const Key& k : row.keys) all_five[k.key] = 5;
      EXPECT_EQ(answer_of(all_five), invalid(first, row.keys.front().refused_five)) << "the first declared is reported";
      // Now the last argument alone is wrong. A refusal that names it shows that the ones before
      // it passed; for set_job_mode, jobId is good and mode is 5. With a single key, this repeats
      // the check of its type.
      nlohmann::json last_five = args;
      last_five[row.keys.back().key] = 5;
      EXPECT_EQ(answer_of(last_five), invalid(row.keys.back().key, row.keys.back().refused_five))
          << "the earlier arguments were taken";
    }

    // A member the command does not declare must be ignored, so the accepted call carries one.
    // This call comes after the refusals because it runs the body and may change the installation.
    nlohmann::json with_extra = args;
    with_extra["unusedMember"] = {1, 2};
    const std::string got = answer_of(with_extra);
    // Only the account is filled into the expected text; the folder stays a placeholder on both
    // sides.
    if (row.answer) {
      EXPECT_EQ(got, fresh.account(*row.answer));
    } else {
      // No fixed text to compare with, so the checks rule out a refused argument and a rejection
      // that begins with "task".
      EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr("invalid args"))) << got;
      EXPECT_THAT(got, ::testing::Not(::testing::StartsWith("!task"))) << got;
    }

    // A command with keys had its bytes payload refused above; one without keys must accept the
    // same kind of payload.
    if (row.keys.empty()) {
      // The payload of a command without keyed arguments is never looked at.
      Fresh other(*service_);
      // The byte 0xff is not valid JSON or UTF-8, so trying to parse it would fail. Both payloads
      // go to one new installation, so the command must also give the same answer twice in a row,
      // as logout does with null.
      for (Payload payload : {Payload(BytesPayload{"\xff"}), Payload()}) {
        const std::string again = other.shown(*other.inst.call(cmd, std::move(payload)));
        if (row.answer) {
          EXPECT_EQ(again, other.account(*row.answer)) << "bytes or no payload";
        } else {
          EXPECT_THAT(again, ::testing::Not(::testing::HasSubstr("invalid args"))) << again;
        }
      }
    }
  }
}

// Only the exact names are commands: a variant is not answered at all, and
// the caller (the shell) rejects it with "Command {} not found".
TEST_F(CommandTableTest, NamesAreMatchedExactly) {
  Installation inst(*service_);
  // Covers other case, a space at either end, a letter too few or too many, a plugin prefix and
  // the empty name. Folding case, trimming or matching by prefix in the lookup would let one of
  // them through.
  for (const char* name : {"Sync_jobs", "SYNC_JOBS", "sync_jobs ", " sync_jobs", "sync_job", "sync_jobss",
                           "plugin:sync_jobs", "plugin:app|version", ""}) {
    // Checked apart from the return value: a dispatcher that returned false but also answered
    // would give the caller two outcomes for one call.
    bool answered = false;
    Responder respond([&](Answer) { answered = true; });
    EXPECT_FALSE(invoke_handler(inst.handle, name, Payload{}, respond)) << '"' << name << '"';
    EXPECT_FALSE(answered) << name;
  }
  // The length is given because the constructor would otherwise stop at the NUL and make the valid
  // name. "sync_jobs" has 9 characters, so 10 takes in the NUL.
  const std::string with_nul("sync_jobs\0", 10);
  EXPECT_FALSE(inst.call(with_nul)) << "a NUL is part of the name";
  // The counterpart to the refusals: the exact name is known to the same installation, so they are
  // due to the spelling. An answer of either kind is enough here.
  EXPECT_TRUE(inst.call("sync_jobs"));
}

}  // namespace
}  // namespace tervox::commands::testing
