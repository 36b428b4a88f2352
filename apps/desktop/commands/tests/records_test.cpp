// The request records as the page sends them (object and array forms,
// aliases, repeats, lengths, missing fields) and the exact JSON of every
// result record.

#include "tervox/jobs/records.h"

#include <gmock/gmock.h>

#include "command_fixture.h"
#include "tervox/account/master_key.h"
#include "tervox/account/recovery_code.h"
#include "tervox/account/sign_in.h"
#include "tervox/backup/commands.h"
#include "tervox/commands/results.h"
#include "tervox/folder_tree/folder_tree.h"
#include "tervox/profile_import/commands.h"
#include "tervox/runtime/sync_runtime.h"
#include "tervox/two_way/state_store.h"
#include "tervox/two_way_commands/job_maintenance.h"
#include "tervox/two_way_commands/pull.h"
#include "tervox/updater/update_command.h"

namespace tervox::commands::testing {
namespace {

// Shared ground for the table tests below. googletest builds a new fixture for each test, so what
// one test leaves in the store or the runtime does not reach the next; within a test, the calls
// share one installation and see each other's effects.
class RecordsTest : public CommandTest {
 protected:
  // The session and the job `j1` have to exist before any command runs: the rows count on bodies
  // that get as far as their own checks, and several expected texts describe `j1` or its folder.
  void SetUp() override {
    inst.signed_in(sign_in_session());
    folder = inst.add_job("j1");
  }
  // Turns the outcome of a call into one comparable string, so that a table row needs a single
  // expected text: an unknown command gives the fixed marker, a success its JSON, a rejection "!"
  // and the reason. Without the "!" a rejection and a success with the same words would compare
  // equal.
  std::string answer(std::string_view name, std::string args) {
    // The temporary directory is known only at run time, so rows write `<dir>` where they need it.
    // The search restarts from the beginning after each replacement and ends when no marker is
    // left. The path is put into the JSON text as it is, with no escaping.
    for (std::size_t at = args.find("<dir>"); at != std::string::npos; at = args.find("<dir>"))
      args.replace(at, 5, inst.app.dir.path.string());
    // Two layers are unpacked here: the outer one is empty when no command has this name, the
    // inner one holds either the answer text or the error.
    auto a = inst.call_text(name, args);
    if (!a) return "<no such command>";
    return *a ? **a : "!" + a->error();
  }

  Installation inst{*service_};
  std::string folder;
};

// Each case: command, its arguments as the page's JSON text, and the answer
// ("!" before a rejection). A record that reads reaches its body, whose own
// answer shows which fields it received.
TEST_F(RecordsTest, RequestRecordsAcceptBothFormsAndRefuseTheFirstFault) {
  // What a completed sign-in answers. Rows that expect it show that both fields were read into the
  // right places, since swapped or lost ones would not sign in.
  const std::string signed_in =
      R"({"signed_in":true,"email":"boundary@example.test","requires_2fa":false,"methods":[]})";
  // These prefixes are what a rejection from reading the record starts with: the argument's key
  // and the command. The texts further down without such a prefix come from the command's body, so
  // the prefix tells which of the two stages refused.
  const std::string login_refused = "!invalid args `request` for command `login`: ";
  const std::string add_refused = "!invalid args `request` for command `add_job`: ";
  const std::string snapshot_refused = "!invalid args `request` for command `create_snapshot`: ";
  const std::string attach_refused = "!invalid args `request` for command `attach_remote_root`: ";
  const std::string backup_refused = "!invalid args `request` for command `start_full_backup`: ";
  const std::string import_refused = "!invalid args `request` for command `import_profile_folders`: ";
  // Here the record was read and the folder exists, but the account has no such root. The row with
  // `<dir>/none` gets the folder's refusal although its root `r` is just as unknown, so the folder
  // is checked before the root.
  const std::string no_root = "!Серверная папка не найдена у текущего аккаунта";
  // The answer for a readable backup request whose target does not exist. With both copy choices
  // false the same missing target gives the text about the choices instead, so that check comes
  // before the one on the target.
  const std::string no_target = "!Выбранный диск или папка недоступны";
  // `want` is a `std::string` because most rows join a prefix and a tail at run time; the other
  // two members point at literals.
  struct Case {
    const char* command;
    const char* args;
    std::string want;
  };
  // Rules to keep when adding a row. Arrays are read by position and need the full length: too
  // short names the struct and its size, too long says "fewer elements". Unknown keys are skipped,
  // which is why `Email` does no harm and `encryptedContainers` with 7 is not even type-checked.
  // An alias and its field name are two different JSON keys, so both reach the record: `rootId`
  // "r" then `root_id` 5 is a duplicate before the 5 is looked at, while `rootId` 5 fails on its
  // type first. Of several missing fields the first declared is named.
  const Case cases[] = {
      // LoginRequest.
      {"login", "{}", login_refused + "command login missing required key request"},
      {"login", R"({"request":null})", login_refused + "invalid type: null, expected struct LoginRequest"},
      {"login", R"({"request":{}})", login_refused + "missing field `email`"},
      {"login", R"({"request":{"email":"a"}})", login_refused + "missing field `password`"},
      {"login", R"({"request":{"password":1,"email":2}})", login_refused + "invalid type: integer, expected a string"},
      {"login", R"({"request":{"email":null,"password":"p"}})",
       login_refused + "invalid type: null, expected a string"},
      {"login", R"({"request":{"email":1.5,"password":"p"}})",
       login_refused + "invalid type: floating point, expected a string"},
      {"login", R"({"request":["a"]})",
       login_refused + "invalid length 1, expected struct LoginRequest with 2 elements"},
      {"login", R"({"request":["a","b","c"]})", login_refused + "invalid length 3, expected fewer elements in array"},
      {"login", R"({"request":{"Email":"x","email":"boundary@example.test","password":"boundary-password"}})",
       signed_in},
      {"login", R"({"request":["boundary@example.test","boundary-password"]})", signed_in},
      // A key repeated in the text keeps its last value: the argument
      // object is built before the record is read.
      {"login",
       R"({"request":{"email":"first@example.test","email":"boundary@example.test","password":"boundary-password"}})",
       signed_in},
      // AddJobRequest: no camelCase keys.
      {"add_job", R"({"request":5})", add_refused + "invalid type: integer, expected struct AddJobRequest"},
      {"add_job", R"({"request":["a","b","c","d"]})",
       add_refused + "invalid length 4, expected struct AddJobRequest with 5 elements"},
      {"add_job",
       R"({"request":{"id":"n","deviceId":"local-device","local_path":"<dir>","mode":"mirror","encryption":"plain"}})",
       add_refused + "missing field `device_id`"},
      {"add_job", R"({"request":{"encryption":"plain"}})", add_refused + "missing field `id`"},
      {"add_job", R"({"request":["n2","local-device","<dir>/folders/j1","mirror","plain","x"]})",
       add_refused + "invalid length 6, expected fewer elements in array"},
      {"add_job", R"({"request":["n2","local-device","<dir>/folders/j1","mirror","plain"]})",
       R"({"job_id":"j1","created":false})"},
      {"add_job", R"({"request":["n2","local-device","<dir>/folders/new","mirror","lukewarm"]})",
       "!Неизвестный режим шифрования"},
      // SnapshotRequest.
      {"create_snapshot", R"({"request":{"job_ids":7,"label":"l","operation_id":"o"}})",
       snapshot_refused + "invalid type: integer, expected a sequence"},
      {"create_snapshot", R"({"request":{"job_ids":["a",5],"label":"l","operation_id":"o"}})",
       snapshot_refused + "invalid type: integer, expected a string"},
      {"create_snapshot", R"({"request":{"operation_id":"o"}})", snapshot_refused + "missing field `job_ids`"},
      {"create_snapshot", R"({"request":{"job_ids":[],"operation_id":"o"}})",
       snapshot_refused + "missing field `label`"},
      {"create_snapshot", R"({"request":{"job_ids":[],"label":"l","operation_id":"o"}})",
       "!Сначала подготовьте хотя бы одну папку для сервера"},
      // AttachRemoteRootRequest: camelCase aliases of its first two fields.
      {"attach_remote_root", R"({"request":{"rootId":"r","localPath":"<dir>/folders/j1","encryption":"plain"}})",
       no_root},
      {"attach_remote_root", R"({"request":["r","<dir>/folders/j1","plain"]})", no_root},
      {"attach_remote_root", R"({"request":{"rootId":"r","root_id":5,"localPath":"p","encryption":"plain"}})",
       attach_refused + "duplicate field `root_id`"},
      {"attach_remote_root", R"({"request":{"rootId":5,"root_id":"r","localPath":"p","encryption":"plain"}})",
       attach_refused + "invalid type: integer, expected a string"},
      {"attach_remote_root", R"({"request":{"root_id":"r","localPath":"p"}})",
       attach_refused + "missing field `encryption`"},
      {"attach_remote_root", R"({"request":{"root_id":"r","localPath":"<dir>/none","encryption":"plain"}})",
       "!Выбранная папка недоступна"},
      // FullBackupRequest: the fourth field may be left out in both forms.
      {"start_full_backup", R"({"request":["<dir>/none",true,false]})", no_target},
      {"start_full_backup", R"({"request":["<dir>/none",false,false]})",
       "!Выберите «Копировать фото» или «Копировать данные"},
      {"start_full_backup", R"({"request":["p",true,false,false,1]})",
       backup_refused + "invalid length 5, expected fewer elements in array"},
      {"start_full_backup", R"({"request":["p"]})",
       backup_refused + "invalid length 1, expected struct FullBackupRequest with 4 elements"},
      {"start_full_backup", R"({"request":{"target_path":"p","include_photos":true}})",
       backup_refused + "missing field `include_data`"},
      {"start_full_backup", R"({"request":{"target_path":"p","include_photos":1,"include_data":true}})",
       backup_refused + "invalid type: integer, expected a boolean"},
      {"start_full_backup", R"({"request":{"targetPath":"<dir>/none","includePhotos":false,"includeData":true}})",
       no_target},
      {"start_full_backup",
       R"({"request":{"targetPath":"p","target_path":"q","include_photos":true,"include_data":true}})",
       backup_refused + "duplicate field `target_path`"},
      {"start_full_backup",
       R"({"request":{"target_path":"p","include_photos":true,"include_data":true,"encrypted_containers":"yes"}})",
       backup_refused + "invalid type: string, expected a boolean"},
      {"start_full_backup",
       R"({"request":{"target_path":"<dir>/none","include_photos":true,"include_data":true,"encryptedContainers":7}})",
       no_target},
      // ImportProfileRequest.
      {"import_profile_folders", R"({"request":{"source_path":"x","fingerprint":"f"}})",
       import_refused + "missing field `selected_ids`"},
      {"import_profile_folders", R"({"request":{"sourcePath":"x","fingerprint":"f","selected_ids":[]}})",
       import_refused + "missing field `source_path`"},
      {"import_profile_folders", R"({"request":["x","f",["a",false]]})",
       import_refused + "invalid type: boolean, expected a string"},
      {"import_profile_folders", R"({"request":["","f",[],1]})",
       import_refused + "invalid length 4, expected fewer elements in array"},
      {"import_profile_folders", R"({"request":["","f",[]]})", "!Выберите папки для импорта"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. They run in table
  // order on one installation, and none of them adds a job: each ends in a refusal, a sign-in, or
  // the existing `j1`, which `add_job` answers for the folder it already covers, with `created`
  // false, instead of the requested id `n2`. A row that did add something would change the ground
  // for those after it.
  for (const Case& c : cases) EXPECT_EQ(answer(c.command, c.args), c.want) << c.command << " " << c.args;
}

// The exact texts of the keyed arguments outside records.
TEST_F(RecordsTest, KeyedArgumentTextsAreExact) {
  struct Case {
    const char* command;
    const char* args;
    std::string want;
  };
  // Arguments that are no object, such as `["j1"]` or `"j1"`, count as an object without the key,
  // so the missing key is reported and not a wrong type. An optional argument treats null and
  // absence alike, yet a value of the wrong type is still refused, down to a single list element.
  // Surplus keys are ignored. `job_status` does not refuse an id it has no job for: it echoes the
  // id, escaped again, with 0 pending operations. Words like `neither` or a path like `../x` are
  // well-typed strings, so the body refuses them.
  const Case cases[] = {
      {"pause_sync_job", "{}",
       "!invalid args `jobId` for command `pause_sync_job`: command pause_sync_job missing required key jobId"},
      {"pause_sync_job", R"({"jobId":5})",
       "!invalid args `jobId` for command `pause_sync_job`: invalid type: integer, expected a string"},
      {"pause_sync_job", R"({"jobId":"j1","other":1})", "!Пауза доступна для выполняемой папки"},
      {"pause_sync_job", R"(["j1"])",
       "!invalid args `jobId` for command `pause_sync_job`: command pause_sync_job missing required key jobId"},
      {"pause_sync_job", R"("j1")",
       "!invalid args `jobId` for command `pause_sync_job`: command pause_sync_job missing required key jobId"},
      {"job_status", R"({"jobId":"a","jobId":"j1"})", R"({"id":"j1","pending_operations":0})"},
      {"job_status", R"({"jobId":"Задание \"1\"\n"})", R"({"id":"Задание \"1\"\n","pending_operations":0})"},
      {"start_sync_sequence", R"({"jobId":"missing"})", "!Папка не найдена"},
      {"start_sync_sequence", R"({"jobId":"missing","orderedJobIds":null})", "!Папка не найдена"},
      {"start_sync_sequence", R"({"jobId":"j1","orderedJobIds":"j1"})",
       "!invalid args `orderedJobIds` for command `start_sync_sequence`: invalid type: string, expected a "
       "sequence"},
      {"start_sync_sequence", R"({"jobId":"j1","orderedJobIds":["j1",7]})",
       "!invalid args `orderedJobIds` for command `start_sync_sequence`: invalid type: integer, expected a string"},
      {"start_sync_sequence", R"({"orderedJobIds":[]})",
       "!invalid args `jobId` for command `start_sync_sequence`: command start_sync_sequence missing required key "
       "jobId"},
      {"preview_profile_folders", R"({"sourcePath":null})", "!Старый drive.sqlite не найден. Выберите файл вручную."},
      {"preview_profile_folders", "{}", "!Старый drive.sqlite не найден. Выберите файл вручную."},
      {"preview_profile_folders", R"({"sourcePath":true})",
       "!invalid args `sourcePath` for command `preview_profile_folders`: invalid type: boolean, expected a "
       "string"},
      {"confirm_sync_deletion", R"({"jobId":"j1","path":"p","fingerprint":"f","approve":"true"})",
       "!invalid args `approve` for command `confirm_sync_deletion`: invalid type: string, expected a "
       "boolean"},
      // Two keys missing: the first in declared order is named.
      {"resolve_sync_conflict", R"({"choice":"local"})",
       "!invalid args `jobId` for command `resolve_sync_conflict`: command resolve_sync_conflict missing required key "
       "jobId"},
      {"resolve_sync_conflict", R"({"jobId":"j1"})",
       "!invalid args `path` for command `resolve_sync_conflict`: command resolve_sync_conflict missing required key "
       "path"},
      {"resolve_sync_conflict", R"({"jobId":"j1","path":"p","choice":"neither"})", "!Неизвестное решение конфликта"},
      {"folder_children", R"({"jobId":"j1","relativePath":"../x"})", "!Invalid subfolder path"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.command, c.args), c.want) << c.command << " " << c.args;
}

// While a running queue is paused the snapshot says "paused" and still names
// the phase.
TEST_F(RecordsTest, PausedQueueKeepsItsPhase) {
  {
    // The state is set by hand, with no queue started, so nothing else changes it during the test.
    // The inner scope gives the lock back before the status command reads the same state on this
    // thread.
    auto state = inst.app.runtime->state.lock();
    ASSERT_TRUE(state);
    (*state)->running = true;
    (*state)->status = "syncing";
    (*state)->message = "Синхронизация\nпапки";
  }
  // Pausing acts on the control object and leaves the state's own `status` at "syncing". The
  // answer combines the two: "paused" from the control goes into `status`, and the stored word
  // moves to `phase_status`.
  inst.app.runtime->control.pause();
  const std::string status = answer("sync_runtime_status", "{}");
  // The expected text is a raw literal, so its `\n` is a backslash and an n: the real line feed in
  // the message has to arrive as a JSON escape.
  EXPECT_THAT(status, ::testing::StartsWith(
                          R"({"paused":true,"running":true,"status":"paused","message":"Синхронизация\nпапки",)"));
  EXPECT_THAT(status, ::testing::HasSubstr(R"("phase_status":"syncing")"));
  // The hand-made run is undone before the fixture is torn down, so that the runtime is neither
  // paused nor marked as running by then.
  inst.app.runtime->control.resume();
  auto state = inst.app.runtime->state.lock();
  (*state)->running = false;
}

// The page's poll over several jobs while one of them uploads: the exact
// text of both answers. Two jobs share their updated_at and two running
// uploads their updated_at: the list keeps the older job first, and the
// shown file is the running upload created first. Texts in Cyrillic, with
// a quotation mark, a backslash and a line feed, and a byte that is not
// UTF-8 (shown as U+FFFD).
TEST_F(RecordsTest, ThePollsAnswersAreExact) {
  {
    // The lock is held for this block only. The polls further down read the same store, so it must
    // be free again by then.
    auto store = app_state::lock_store(*inst.app.app);
    ASSERT_TRUE(store);
    auto& conn = **store;
    // Adds one job through the store's own function. The record takes the encryption before the
    // mode, the reverse of this lambda's parameters. A failed ASSERT in here leaves only the
    // lambda, not the test.
    auto job = [&](const char* id, const char* path, const char* root, store::SyncMode mode,
                   store::EncryptionMode encryption) {
      ASSERT_TRUE(store::upsert_job(conn, {id, "local-device", path, root, "t", encryption, mode}));
    };
    // The order of these calls matters: `j2` and `j3` get the same `updated_at` below, and the
    // list then has to show the one added first.
    job("j2", "/home/user/Документы", "Документы", store::SyncMode::SyncVersions, store::EncryptionMode::Encrypted);
    job("j3", "/home/user/Фото 2026", "Фото", store::SyncMode::Mirror, store::EncryptionMode::Plain);
    job("j4", R"(C:\Users\Пётр)", "Пётр \"домашний\"", store::SyncMode::Archive, store::EncryptionMode::Plain);
    // Errors are recorded before the updates below. Recording one also sets the status to "error",
    // as the answer shows for `j4`; the later update puts `j2` back to "ready" while its error
    // text stays, so the list must show an error beside a good status.
    ASSERT_TRUE(store::set_job_error(conn, "j2", "Исходная папка недоступна: \"нет доступа\"\nповторите"));
    ASSERT_TRUE(store::set_job_error(conn, "j4", "Нет сети"));
    // `j2` takes its size from the cache row, 12345. `j3` has no such row, so its files are added
    // up: 1000 + 50 + 3000 = 4050. `j4` has neither and shows 0. The operations cover the cases of
    // the progress figures: `o2` reports more progress (80) than its total (50), `o3` has no file
    // node, `o4` is finished and `o5` has not begun.
    const char* rows[] = {
        "UPDATE sync_jobs SET status='ready', remote_root_id='root-2', priority='high', "
        "updated_at='2026-02-01T10:00:00.000Z', last_sync_at='2026-02-01T10:00:00.000Z' WHERE id='j2'",
        "UPDATE sync_jobs SET status='synchronizing', remote_root_id='root-3', priority='low', "
        "updated_at='2026-02-01T10:00:00.000Z' WHERE id='j3'",
        "UPDATE sync_jobs SET updated_at='desktop' WHERE id='j4'",
        "INSERT INTO folder_size_cache(job_id, path, bytes, file_count) VALUES('j2', '', 12345, 3)",
        "INSERT INTO file_nodes(id, job_id, relative_path, byte_size) VALUES"
        "('n1', 'j3', 'Отпуск/море.jpg', 1000), ('n2', 'j3', 'b.bin', 50), ('n3', 'j3', 'c.txt', 3000)",
        "INSERT INTO operations(id, job_id, file_node_id, kind, state, idempotency_key, progress_bytes, "
        "total_bytes, created_at, updated_at) VALUES"
        "('o1', 'j3', 'n1', 'upload', 'running', 'k1', 400, 1000, 'c1', 'u2'),"
        "('o2', 'j3', 'n2', 'upload', 'running', 'k2', 80, 50, 'c2', 'u2'),"
        "('o3', 'j3', NULL, 'upload', 'running', 'k3', 7, 9, 'c0', 'u1'),"
        "('o4', 'j3', 'n3', 'upload', 'completed', 'k4', 3000, 3000, 'c3', 'u3'),"
        "('o5', 'j3', 'n3', 'upload', 'pending', 'k5', 0, 500, 'c4', 'u0')",
    };
    // Stops at the first statement that fails and prints it, since the expected texts mean nothing
    // with half of the rows in place.
    for (const char* sql : rows) ASSERT_TRUE(conn.execute(sql)) << sql;
  }
  {
    // The runtime's half of the status. `current_job_id` ties it to the operations of `j3` in the
    // store; the file name and its byte counts come from there, while the counters set here are
    // passed on as they stand.
    auto state = inst.app.runtime->state.lock();
    ASSERT_TRUE(state);
    auto& s = **state;
    s.running = true;
    s.status = "syncing";
    s.message = "Синхронизация «Фото»";
    s.current_job_id = "j3";
    s.current_root_name = "Фото";
    s.completed_jobs = 1;
    s.total_jobs = 3;
    s.processed_files = 5;
    s.current_job_total_files = 4;
    s.current_job_total_bytes = 10000;
    // This base is taken off the bytes the store counts for the job, so it lowers the shown figure
    // instead of adding to it; the expected status below depends on that.
    s.completed_bytes_base = 1000;
    s.active_workers = 2;
    s.queued_job_ids = {"j1", "j2"};
  }
  // The inverse of the replacement in `answer`: the real directory becomes `<dir>` again, so that
  // the path of `j1` can be compared with a fixed text. The loop ends because the marker does not
  // contain the directory.
  auto in_dir = [&](std::string text) {
    const std::string dir = inst.app.dir.path.string();
    for (std::size_t at = text.find(dir); at != std::string::npos; at = text.find(dir))
      text.replace(at, dir.size(), "<dir>");
    return text;
  };
  // `current_job_completed_bytes` is 2450: 3000 from the finished `o4`, 400 from `o1` and 50 from
  // `o2`, whose 80 is held to its total, minus the base of 1000. The 7 bytes of `o3` are not in
  // it. The shown file is that of `o1`: it ties with `o2` on `u2` and was created first, at `c1`.
  // `o3` was created even earlier, but its update is older and it has no file to name.
  const std::string status =
      R"({"paused":false,"running":true,"status":"syncing","message":"Синхронизация «Фото»",)"
      R"("current_job_id":"j3","current_root_name":"Фото","completed_jobs":1,"total_jobs":3,)"
      R"("processed_files":5,"uploaded_files":0,"phase_status":"syncing","last_network_error":null,)"
      R"("network_failures":0,"check_completed":0,"check_total":0,"check_bytes":0,"check_path":"",)"
      R"("current_job_total_files":4,"current_job_completed_files":0,"current_job_completed_bytes":2450,)"
      R"("current_job_total_bytes":10000,"current_file":"Отпуск/море.jpg","current_file_bytes":400,)"
      R"("current_file_total_bytes":1000,"active_workers":2,"queued_job_ids":["j1","j2"]})";
  // The newest `updated_at` comes first, compared as text: "desktop" sorts above the dates because
  // a letter is greater than a digit, so `j4` leads. `j2` and `j3` tie and keep their order of
  // creation, and `j1` with its January date is last. Modes and encryptions appear here as
  // `SyncVersions` or `Plain`, not in the lower-case spelling that requests use.
  const std::string jobs =
      R"([{"last_error":"Нет сети","id":"j4","local_path":"C:\\Users\\Пётр","remote_root_id":null,)"
      R"("root_name":"Пётр \"домашний\"","mode":"Archive","encryption":"Plain","status":"error",)"
      R"("priority":"medium","total_bytes":0,"updated_at":"desktop","last_sync_at":null},)"
      R"({"last_error":"Исходная папка недоступна: \"нет доступа\"\nповторите","id":"j2",)"
      R"("local_path":"/home/user/Документы","remote_root_id":"root-2","root_name":"Документы",)"
      R"("mode":"SyncVersions","encryption":"Encrypted","status":"ready","priority":"high",)"
      R"("total_bytes":12345,"updated_at":"2026-02-01T10:00:00.000Z",)"
      R"("last_sync_at":"2026-02-01T10:00:00.000Z"},{"last_error":null,"id":"j3",)"
      R"("local_path":"/home/user/Фото 2026","remote_root_id":"root-3","root_name":"Фото","mode":"Mirror",)"
      R"("encryption":"Plain","status":"synchronizing","priority":"low","total_bytes":4050,)"
      R"("updated_at":"2026-02-01T10:00:00.000Z","last_sync_at":null},{"last_error":null,"id":"j1",)"
      R"("local_path":"<dir>/folders/j1","remote_root_id":null,"root_name":"Root-j1","mode":"Mirror",)"
      R"("encryption":"Plain","status":"idle","priority":"medium","total_bytes":0,)"
      R"("updated_at":"2026-01-01T00:00:00.000Z","last_sync_at":null}])";
  // Both answers are compared as whole strings, so a changed key order, a missing null or a
  // different escape fails the test even where the parsed JSON would be equal.
  EXPECT_EQ(answer("sync_runtime_status", "{}"), status);
  EXPECT_EQ(in_dir(answer("sync_jobs", "{}")), jobs);

  {
    // Bytes that are not UTF-8 are put into stored texts: 0xFF occurs nowhere in UTF-8, and 0xD0
    // opens a two-byte character whose second byte is absent. The updates leave `updated_at`
    // alone, so the order of the list stays the same.
    auto store = app_state::lock_store(*inst.app.app);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->execute("UPDATE file_nodes SET relative_path='плохой \xff байт' WHERE id='n1'"));
    ASSERT_TRUE((*store)->execute("UPDATE sync_jobs SET remote_root_name='Фото \xd0' WHERE id='j3'"));
  }
  // Derives the new expectation from the old one, which also checks that nothing else in the
  // answer moved. It changes the first match only, and `from` has to occur: `find` would otherwise
  // give `npos` and `replace` would throw.
  auto replaced = [](std::string text, std::string_view from, std::string_view to) {
    return text.replace(text.find(from), from.size(), to);
  };
  // The three bytes EF BF BD are U+FFFD in UTF-8. Only the file name differs; `current_root_name`
  // stays intact although the stored root name was damaged too, because it comes from the runtime
  // state.
  EXPECT_EQ(answer("sync_runtime_status", "{}"),
            replaced(status, "\"Отпуск/море.jpg\"", "\"плохой \xEF\xBF\xBD байт\""));
  // The list takes `root_name` from the `remote_root_name` column. The cut-off byte becomes a
  // single U+FFFD and the other jobs are written as before.
  EXPECT_EQ(in_dir(answer("sync_jobs", "{}")),
            replaced(jobs, "\"root_name\":\"Фото\"", "\"root_name\":\"Фото \xEF\xBF\xBD\""));
  auto state = inst.app.runtime->state.lock();
  (*state)->running = false;
}

// Every result record: keys in declared order, each present, null for an
// absent value.
TEST(ResultRecords, AreWrittenWithTheirKeysInDeclaredOrder) {
  // Members are filled by position, and the numbers run from 1 to 15 without a repeat, so two
  // swapped counters would show up in the text. A member added in the middle of the struct shifts
  // the values after it and needs a change here as well.
  runtime::SyncRuntimeStatus queue{true, true,      "paused", "m",    "job", "root", 1,  2,           3,
                                   4,    "syncing", "net",    5,      6,     7,      8,  "p",         9,
                                   10,   11,        12,       "file", 13,    14,     15, {"q1", "q2"}};
  EXPECT_EQ(write_result(queue),
            R"({"paused":true,"running":true,"status":"paused","message":"m","current_job_id":"job",)"
            R"("current_root_name":"root","completed_jobs":1,"total_jobs":2,"processed_files":3,"uploaded_files":4,)"
            R"("phase_status":"syncing","last_network_error":"net","network_failures":5,"check_completed":6,)"
            R"("check_total":7,"check_bytes":8,"check_path":"p","current_job_total_files":9,)"
            R"("current_job_completed_files":10,"current_job_completed_bytes":11,"current_job_total_bytes":12,)"
            R"("current_file":"file","current_file_bytes":13,"current_file_total_bytes":14,"active_workers":15,)"
            R"("queued_job_ids":["q1","q2"]})");
  // The largest 64-bit value has to come out with all its digits; going through a signed integer
  // or a double would alter it.
  app_state::FullBackupStatus backup{true, "copying", "m", "/t", "Фото", 1, 2, 3, UINT64_MAX};
  EXPECT_EQ(write_result(backup),
            R"({"running":true,"status":"copying","message":"m","target_path":"/t","current_task":"Фото",)"
            R"("completed_files":1,"total_files":2,"completed_bytes":3,"total_bytes":18446744073709551615})");

  EXPECT_EQ(write_result(account::LoginResult{false, "a@b", true, {"totp", "email"}}),
            R"({"signed_in":false,"email":"a@b","requires_2fa":true,"methods":["totp","email"]})");
  // An absent email is written as null and its key stays, so the page can tell "no value" from a
  // field it does not know.
  EXPECT_EQ(write_result(account::SessionStatus{true, std::nullopt}), R"({"signed_in":true,"email":null})");
  EXPECT_EQ(write_result(account::KeyAccessResult{true, false, {}}),
            R"({"ready":true,"requires_confirmation":false,"methods":[]})");
  // The code is held in a `SecretString`, and this record writes its contents in full rather than
  // a masked form.
  EXPECT_EQ(write_result(account::RecoveryCodeResult{secrets::SecretString("code-43"), "acc"}),
            R"({"recovery_code":"code-43","owner":"acc"})");
  // The two rows are opposites: the first leaves each optional member empty, the second fills them
  // all, so both ways of writing each one are covered. `last_error` leads the object although it
  // is not what identifies the job.
  EXPECT_EQ(write_result(std::vector<jobs::SyncJobView>{
                {std::nullopt, "j", "/p", std::nullopt, "R", "SyncVersions", "Encrypted", "ready", "low", 7, "u",
                 std::nullopt},
                {"boom", "k", "/q", "r1", "S", "Mirror", "Plain", "error", "high", 0, "v", "w"}}),
            R"([{"last_error":null,"id":"j","local_path":"/p","remote_root_id":null,"root_name":"R",)"
            R"("mode":"SyncVersions","encryption":"Encrypted","status":"ready","priority":"low","total_bytes":7,)"
            R"("updated_at":"u","last_sync_at":null},{"last_error":"boom","id":"k","local_path":"/q",)"
            R"("remote_root_id":"r1","root_name":"S","mode":"Mirror","encryption":"Plain","status":"error",)"
            R"("priority":"high","total_bytes":0,"updated_at":"v","last_sync_at":"w"}])");
  EXPECT_EQ(write_result(jobs::AddJobResult{"j", true}), R"({"job_id":"j","created":true})");
  EXPECT_EQ(write_result(jobs::JobStatus{"j", 3}), R"({"id":"j","pending_operations":3})");
  EXPECT_EQ(write_result(two_way_commands::ScanSummary{1, 2, 3, 4, "review"}),
            R"({"current_files":1,"changed_files":2,"missing_files":3,"queued_uploads":4,"paused_reason":"review"})");
  EXPECT_EQ(write_result(two_way_commands::PullResult{0, 2, 9}), R"({"applied":0,"conflicts":2,"cursor":9})");
  // The rows differ in which optional member is set, a remote copy or a deletion fingerprint; the
  // other one is still written, as null.
  EXPECT_EQ(write_result(std::vector<two_way::SyncConflictItem>{{"a", "r", "a.copy", std::nullopt},
                                                                {"b", "d", std::nullopt, "fp"}}),
            R"([{"path":"a","reason":"r","remote_copy":"a.copy","deletion_fingerprint":null},)"
            R"({"path":"b","reason":"d","remote_copy":null,"deletion_fingerprint":"fp"}])");
  EXPECT_EQ(write_result(jobs::RemoteRootInfo{"shared-1", "N", "sync", 2, true, std::nullopt}),
            R"({"id":"shared-1","name":"N","mode":"sync","device_count":2,"current_device_bound":true,)"
            R"("last_sync_at":null})");
  // A size of 0 and an unknown size must stay apart: folder `B` shows 0, folder `A` shows null.
  EXPECT_EQ(write_result(std::vector<folder_tree::FolderChild>{{"A", "x/A", std::nullopt, std::nullopt, std::nullopt},
                                                               {"B", "x/B", 0, "c", "sync_versions"}}),
            R"([{"name":"A","relative_path":"x/A","bytes":null,"child_job_id":null,"mode":null},)"
            R"({"name":"B","relative_path":"x/B","bytes":0,"child_job_id":"c","mode":"sync_versions"}])");
  EXPECT_EQ(write_result(profile_import::ProfileInfo{"/c", "/p", true}),
            R"({"current_profile":"/c","previous_profile":"/p","previous_exists":true})");
  // A list of records inside a record follows the same rule: the nested folder has its own keys in
  // declared order and a null for its missing root.
  EXPECT_EQ(write_result(profile_import::ProfilePreview{
                "/old", "ab", {{"i", "/l", std::nullopt, "R", "mirror", "plain", "medium"}}}),
            R"({"source_path":"/old","fingerprint":"ab","folders":[{"id":"i","local_path":"/l",)"
            R"("remote_root_id":null,"root_name":"R","mode":"mirror","encryption":"plain","priority":"medium"}]})");
  EXPECT_EQ(write_result(profile_import::ImportResult{2, 1}), R"({"imported":2,"skipped":1})");
  EXPECT_EQ(write_result(backup::BackupStarted{"/b"}), R"({"target_path":"/b"})");
  EXPECT_EQ(write_result(updater::UpdateStatus{"pending", "0.7.8", "m"}),
            R"({"status":"pending","version":"0.7.8","message":"m"})");
  // Results that are no records are written bare, with no object around them: a number as its
  // digits, an empty optional as null, an empty list as `[]`.
  EXPECT_EQ(write_result(std::uint64_t{42}), "42");
  EXPECT_EQ(write_result(std::optional<std::string>()), "null");
  EXPECT_EQ(write_result(std::vector<std::string>{}), "[]");
}

// Only the quotation mark, the backslash and the characters below U+0020 are
// escaped; a byte that is not UTF-8 becomes U+FFFD instead of failing.
TEST(ResultRecords, EscapeOnlyWhatJsonRequires) {
  EXPECT_EQ(write_result(std::string("a\"b\\c/d\b\f\n\r\t\x01\x1f\x7f Ёж ✓")),
            "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001f\x7f Ёж ✓\"");
  // One bad byte gives one replacement character, and the text on both sides of it is kept.
  EXPECT_EQ(write_result(std::string("bad \xff byte")), "\"bad \xEF\xBF\xBD byte\"");
}

}  // namespace
}  // namespace tervox::commands::testing
