/*
 * Runs backups against the service double and checks the copied bytes, the resume after a stop or
 * a kill, the refusals and the reported status. BackupRunTest calls the runner on the test's own
 * thread, while BackupCommandsTest starts it through the commands and polls the status until the
 * worker ends. Injected faults slow, hold or replace replies, so a test can act in the middle of a
 * copy. The service's request log then shows what was really fetched, which is how a resume is
 * told from a fresh copy.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <optional>
#include <random>
#include <thread>

#include "backup_fixture.h"
#include "tervox/backup/commands.h"
#include "tervox/backup/runner.h"
#include "tervox/backup/service.h"
#include "tervox/testing/app_state_fixture.h"

// POSIX leaves the declaration of this variable to the program. posix_spawn needs it to hand the
// environment on to the child.
extern char** environ;

namespace tervox::backup {
namespace {

using app_state::FullBackupRuntime;
using app_state::FullBackupStatus;
using testing::BackupServiceTest;
using testing::copied_files;
using testing::random_bytes;
using testing::read_file;
using testing::write_file;
using fake_service::FaultEvent;
using transport::testing::Fault;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The fields are photos, data and containers in that order, so this means photos and data, with
// encrypted files saved decrypted instead of as containers.
constexpr BackupChoices kEverything{true, true, false};

// The bound of the waits below: each waits for the event itself, and only a
// hang reaches the bound, however slow and loaded the machine.
constexpr auto kHangDetector = std::chrono::minutes(3);

class BackupRunTest : public BackupServiceTest {
 protected:
  // Runs a whole backup on the calling thread and then writes its outcome into the status, which
  // the tests read afterwards. Without a runtime argument the member is used, so counters and the
  // cancel flag carry over between runs unless the test replaces or resets it.
  std::expected<void, BackupError> run(const fs::path& folder, BackupChoices choices = kEverything,
                                       std::shared_ptr<FullBackupRuntime> rt = nullptr) {
    if (!rt) rt = runtime;
    // The override holds for this thread until the function returns, which is enough because the
    // run is called directly below.
    const BackupBaseOverride base(service->https_url());
    auto result = run_full_backup(rt, session.session_text(), folder, choices);
    finish_backup_status(*rt, result);
    return result;
  }
  // The copy is made while the temporary lock is still held, so the fields belong to one moment.
  FullBackupStatus status() { return **runtime->status.lock(); }
  // Downloads the double answered since the last clear, with the bytes it was asked for.
  std::vector<fake_service::LoggedRequest> file_downloads() const {
    std::vector<fake_service::LoggedRequest> out;
    for (const auto& r : service->requests()) {
      // A photo's id is part of its path, hence the prefix match. Data files share one path and
      // differ in their query. Listing requests match neither and are left out.
      if (r.path.starts_with("/api/v1/photo-library/files/") || r.path == "/api/v1/drive/backup-container") {
        out.push_back(r);
      }
    }
    return out;
  }
  fs::path folder(const std::string& name) {
    const fs::path f = scratch / name;
    fs::create_directories(f);
    return f;
  }

  // Shared with helper threads, which set the cancel flag or read the status while a run is going
  // on.
  std::shared_ptr<FullBackupRuntime> runtime = std::make_shared<FullBackupRuntime>();
};

TEST_F(BackupRunTest, ABackupOfTheAccountIsByteForByteItsContentAndAResumeTransfersNothing) {
  add_small_account();
  const fs::path dir = folder("decrypted");
  auto done = run(dir);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(copied_files(dir), expected_decrypted());
  FullBackupStatus s = status();
  EXPECT_EQ(s.status, "completed");
  EXPECT_EQ(s.message, "Полная резервная копия завершена");
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.current_task, std::nullopt);
  // Three photos, three plain files and one encrypted file.
  EXPECT_EQ(s.total_files, 7u);
  EXPECT_EQ(s.completed_files, 7u);
  EXPECT_EQ(s.completed_bytes, s.total_bytes);
  // The 5 is the length of "hello" and the 0 is the empty file. The encrypted file counts with its
  // 90000 plain bytes, since it is saved decrypted.
  EXPECT_EQ(s.total_bytes, 70000u + 150000 + 3000 + 5 + 200000 + 0 + 90000);
  EXPECT_TRUE(fs::is_regular_file(dir / ".tervox-backup-plan.json"));

  // From here on the log holds requests of the second run alone.
  service->clear_requests();
  const std::string plan = read_file(dir / ".tervox-backup-plan.json");
  runtime = std::make_shared<FullBackupRuntime>();  // a new start: counters from zero
  auto again = run(dir);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(file_downloads().empty());
  // The resume does not list the data again; the saved plan already names the files, and the next
  // check shows that the plan is not rewritten with other content.
  EXPECT_TRUE(service->requests_to("GET", "/api/v1/storage/manifest").empty());
  EXPECT_EQ(read_file(dir / ".tervox-backup-plan.json"), plan);
  s = status();
  EXPECT_EQ(s.status, "completed");
  // Files found complete are counted too, so a resume without transfers still reaches the full
  // totals from zero.
  EXPECT_EQ(s.completed_files, 7u);
  EXPECT_EQ(s.completed_bytes, s.total_bytes);
}

TEST_F(BackupRunTest, ContainersAreCopiedAsStoredAndOpenWithTheAccountsKey) {
  add_small_account();
  const fs::path dir = folder("containers");
  // No photos; data with encrypted files as containers.
  auto done = run(dir, BackupChoices{false, true, true});
  ASSERT_TRUE(done) << done.error();
  // A container gets its own folder and an added ".tervox" suffix, so it cannot be taken for the
  // plain file.
  const fs::path copy = dir / "Данные/Шифрованные контейнеры/Docs/secret/plan.txt.tervox";
  EXPECT_EQ(read_file(copy), containers.at("Docs/secret/plan.txt"));
  const fs::path opened = scratch / "opened";
  auto decrypted = tervox_file::decrypt_file(copy, opened, key());
  ASSERT_TRUE(decrypted) << decrypted.error().text();
  EXPECT_EQ(read_file(opened), random_bytes(90000, 5));
  // Parts that were not chosen, or not used by these choices, leave no empty folder behind.
  EXPECT_FALSE(fs::exists(dir / "Фото"));
  EXPECT_FALSE(fs::exists(dir / "Данные/Расшифрованные"));
  // Here the encrypted file counts with the size of its stored container, not with its 90000 plain
  // bytes.
  EXPECT_EQ(status().total_bytes, 5u + 200000 + containers.at("Docs/secret/plan.txt").size());
}

TEST_F(BackupRunTest, AStopInThePhotoPhaseThenAResumeFetchesOnlyWhatIsMissing) {
  add_photo("one.jpg", random_bytes(100000, 11));
  add_photo("two.jpg", random_bytes(400000, 12));
  add_photo("three.jpg", random_bytes(50000, 13));
  add_plain("doc.txt", "data");
  const fs::path dir = folder("stopped");
  // The faults are used in order: one.jpg arrives at normal speed and two.jpg slowly in pieces of
  // 16384 bytes, which leaves time to stop the run while its part file grows.
  service->inject("GET", "/api/v1/photo-library/files/{id}/download",
                  {Fault::real(), Fault::real().slow_body(16384, 20ms)});
  std::thread stopper([&] {
    const auto give_up = std::chrono::steady_clock::now() + kHangDetector;
    while (!fs::exists(dir / "Фото/two.jpg.part") && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    // Waiting for the first bytes makes sure the part file holds something, so the resume has an
    // offset above zero to ask for.
    while (fs::exists(dir / "Фото/two.jpg.part") && fs::file_size(dir / "Фото/two.jpg.part") == 0) {
      std::this_thread::sleep_for(1ms);
    }
    runtime->cancel = true;
  });
  auto stopped = run(dir);
  // Joined before the first assertion: a failed ASSERT leaves the test, and destroying a thread
  // that is still joinable ends the whole process.
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), kCopyStoppedText);
  FullBackupStatus s = status();
  // A stop is an error in the result of the run, but the status shows it as a pause.
  EXPECT_EQ(s.status, "paused");
  EXPECT_EQ(s.message, "Копирование остановлено. Частичная копия сохранена");
  EXPECT_EQ(s.completed_files, 1u);
  EXPECT_FALSE(fs::exists(dir / "Данные"));  // the data phase was skipped
  // Taken before the resume changes the file. If 32768 bytes were kept, the first download below
  // must ask for "bytes=32768-".
  const auto kept = fs::file_size(dir / "Фото/two.jpg.part");

  service->clear_requests();
  service->clear_faults();
  // The same runtime is used again and the stopper left its flag set.
  runtime->cancel = false;
  auto resumed = run(dir);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(copied_files(dir), (std::map<std::string, std::string>{{"Фото/one.jpg", random_bytes(100000, 11)},
                                                                   {"Фото/two.jpg", random_bytes(400000, 12)},
                                                                   {"Фото/three.jpg", random_bytes(50000, 13)},
                                                                   {"Данные/Без шифрования/Docs/doc.txt", "data"}}));
  const auto downloads = file_downloads();
  ASSERT_EQ(downloads.size(), 3u);  // two.jpg resumed, three.jpg, doc.txt; one.jpg is complete
  EXPECT_EQ(downloads[0].header("Range").value_or(""), "bytes=" + std::to_string(kept) + "-");
}

TEST_F(BackupRunTest, APlanOfAnotherAccountOrOtherChoicesIsRefusedAndLeftAsItIs) {
  add_small_account();
  const fs::path dir = folder("plans");
  // This run supplies a valid plan, which the cases below alter or combine with other choices.
  ASSERT_TRUE(run(dir));
  const std::string plan = read_file(dir / ".tervox-backup-plan.json");
  struct Case {
    std::string name;
    std::string plan;
    BackupChoices choices;
    std::string error;
  };
  std::string foreign = plan;
  // Nothing but the owner changes, so the refusal can come from the owner check alone.
  foreign.replace(foreign.find(session.account_id), session.account_id.size(), "someone-else");
  // The last plan names a different owner as well, yet the missing key is what gets reported: the
  // plan is read completely before its owner is compared.
  const Case cases[] = {
      {"another account", foreign, kEverything, std::string(kOtherAccountText)},
      {"photos switched off", plan, BackupChoices{false, true, false}, std::string(kOtherChoicesText)},
      {"containers switched on", plan, BackupChoices{true, true, true}, std::string(kOtherChoicesText)},
      {"a plan without one of its keys", R"({"owner_id":"x"})", kEverything, "missing field `include_photos`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case puts its own plan in place, so the result does not depend on the case before it.
    write_file(dir / ".tervox-backup-plan.json", c.plan);
    service->clear_requests();
    auto got = run(dir, c.choices);
    ASSERT_FALSE(got);
    // The prefix is enough, since the text for a missing key may go on with further details.
    EXPECT_THAT(got.error().text(), ::testing::StartsWith(c.error));
    EXPECT_EQ(status().status, "error");
    EXPECT_EQ(status().message, got.error().text());
    EXPECT_TRUE(file_downloads().empty());
    // A refused plan must stay byte for byte, or the folder could no longer be resumed with the
    // right account and choices.
    EXPECT_EQ(read_file(dir / ".tervox-backup-plan.json"), c.plan);
  }
}

TEST_F(BackupRunTest, A503DuringACopyShowsTheWaitAndThenTheEarlierStatus) {
  add_plain("doc.txt", random_bytes(1000, 21));
  const fs::path dir = folder("waits");
  const std::pair<std::string, std::string> before{"copying", "Копируем данные Drive…"};
  const std::pair<std::string, std::string> waiting{
      "waiting_connection", "Ожидаем связь: попытка 1, повтор через 1 с. Частичная копия сохранена"};
  const auto current = [&] {
    const FullBackupStatus s = **runtime->status.lock();
    return std::pair(s.status, s.message);
  };
  // The status as the copy's first request reaches the service (it is
  // answered 503), and the status the retry brings back while its answer is
  // held: the copy asks whether to go on while it waits for the answer.
  std::optional<std::pair<std::string, std::string>> at_first;
  std::optional<std::pair<std::string, std::string>> during_retry;
  // The hook is told of more events than the arrival; the others must not overwrite the recorded
  // status.
  const auto first = [&](FaultEvent event) {
    if (event == FaultEvent::Arrived) at_first = current();
  };
  // This hook holds back the answer to the retry until the status leaves the waiting text. What it
  // records was therefore set before any byte of the file arrived. At the deadline it records the
  // waiting text itself, and the comparison below fails.
  const auto retried = [&](FaultEvent event) {
    if (event != FaultEvent::Arrived) return;
    const auto give_up = std::chrono::steady_clock::now() + kHangDetector;
    while (current() == waiting && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    during_retry = current();
  };
  service->inject("GET", "/api/v1/drive/backup-container",
                  {Fault::reply(503).hooked(first), Fault::real().hooked(retried)});
  // The wait between them lasts its announced second.
  std::atomic<bool> done{false};
  std::vector<std::pair<std::string, std::string>> seen;
  std::thread watcher([&] {
    for (bool last = false; !last;) {
      // The flag is read before the status. If it is already set, the sample that follows is taken
      // after the run has ended, so the final status is sure to be in `seen`.
      last = done.load();
      const FullBackupStatus s = **runtime->status.lock();
      // A status is stored when it differs from the one before, so the list is the sequence of
      // changes and not one entry per sample.
      if (seen.empty() || seen.back() != std::pair(s.status, s.message)) seen.emplace_back(s.status, s.message);
      std::this_thread::sleep_for(2ms);
    }
  });
  auto got = run(dir, BackupChoices{false, true, false});
  done = true;
  watcher.join();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(at_first, before);
  // The waiting status lasts about a second and the watcher samples every few milliseconds, so it
  // is not missed.
  EXPECT_THAT(seen, ::testing::Contains(waiting));
  EXPECT_EQ(during_retry, before);  // restored before the copied file's message
  EXPECT_EQ(seen.back().first, "completed");
}

TEST_F(BackupRunTest, BadServerPathsAreRefusedAndNothingIsWrittenOutsideTheFolder) {
  const fs::path dir = folder("paths");
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
    std::string local;  // the accepted path below "Фото"
  };
  const std::string bad(kBadServerPathText);
  const std::string invalid = "Недопустимый путь синхронизации";
  // Two texts are expected. Paths that climb, are absolute, name a share or a drive, are blank or
  // start with "./" get the first one. Paths that begin well but hold a bad part get the second:
  // an empty or "." part, a trailing space, a reserved device name or a forbidden character.
  const Case cases[] = {
      {"../escape.jpg", bad, ""},
      {"a/../../escape.jpg", bad, ""},
      {"/etc/passwd", bad, ""},
      {"//server/share/x.jpg", bad, ""},
      {"\\\\server\\share\\x.jpg", bad, ""},
      {"C:/x.jpg", bad, ""},
      {"c:x.jpg", bad, ""},
      {"", bad, ""},
      {"   ", bad, ""},
      {"./x.jpg", bad, ""},
      {"a//b.jpg", invalid, ""},
      {"a/./b.jpg", invalid, ""},
      {"a/b.jpg ", invalid, ""},
      {"a/con.jpg", invalid, ""},
      {"a/b?.jpg", invalid, ""},
      {"2024\\img.jpg", "", "2024/img.jpg"},
      {"2024/Ёлка.jpg", "", "2024/Ёлка.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = sanitize_backup_path(dir, kPhotoFolder, c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      // The accepted path is built on the resolved folder, so the expected one is resolved as
      // well; otherwise a link above the temporary folder would make them differ.
      EXPECT_EQ(*got, fs::canonical(dir) / "Фото" / c.local);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  // A link inside the folder is refused too.
  fs::create_directories(dir / "Фото");
  // The link leads to an existing folder, so the refusal comes from its being a link and not from
  // a missing target.
  fs::create_directory_symlink(scratch, dir / "Фото" / "link");
  auto linked = sanitize_backup_path(dir, kPhotoFolder, "link/x.jpg");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "Ссылка внутри синхронизируемой папки; применение остановлено");

  // Through a run: the photo with a climbing path ends the run before any byte is fetched.
  add_photo("../../escape.jpg", "outside");
  // Two levels below scratch, so an escape would still land where the test can see it. Seen from
  // "run/inner/Фото" the path leads to "run/escape.jpg", and seen from "run/inner" it leads to
  // "escape.jpg" in scratch. Both places are checked.
  const fs::path run_dir = folder("run") / "inner";
  fs::create_directories(run_dir);
  auto got = run(run_dir, BackupChoices{true, false, false});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), bad);
  EXPECT_FALSE(fs::exists(scratch / "escape.jpg"));
  EXPECT_FALSE(fs::exists(scratch / "run" / "escape.jpg"));
  EXPECT_TRUE(file_downloads().empty());
}

TEST_F(BackupRunTest, AFolderSwappedForALinkAfterTheCheckLeadsNoCopyOutside) {
  const std::string id = service->add_photo(session.account_id, "a/x.jpg", "photo bytes");
  const fs::path dir = folder("swap");
  const fs::path outside = folder("outside");
  fs::create_directories(dir / "Фото/a");
  // Opened while "a" is still a real folder. The rename and the link that follow put a different
  // target under the same path before the copy starts.
  auto destination = open_backup_destination(dir, kPhotoFolder, "a/x.jpg");
  ASSERT_TRUE(destination) << destination.error();
  fs::rename(dir / "Фото/a", dir / "Фото/a-moved");
  fs::create_directory_symlink(outside, dir / "Фото/a");

  auto client = backup_http_client();
  ASSERT_TRUE(client);
  const BackupBaseOverride base(service->https_url());
  auto request = photo_download_request(*client, session.session_text(), id);
  ASSERT_TRUE(request);
  // 11 is the length of "photo bytes".
  auto copied = copy_backup_file(*request, *destination, 11, std::nullopt, *runtime);
  ASSERT_TRUE(copied) << copied.error();
  // The bytes follow the folder that was opened, now under its new name, and not the path, which
  // leads outside by this time.
  EXPECT_EQ(read_file(dir / "Фото/a-moved/x.jpg"), "photo bytes");
  EXPECT_TRUE(fs::is_empty(outside));
  // A destination opened now is refused at the link.
  auto again = open_backup_destination(dir, kPhotoFolder, "a/y.jpg");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Ссылка внутри синхронизируемой папки; применение остановлено");
}

// A copy that fails shows the system's text, never the path through the
// folder the run holds open.
TEST_F(BackupRunTest, AFailedCopyShowsTheSystemsTextAndNoHeldFolderPath) {
  add_photo("a/x.jpg", "photo bytes");
  const fs::path dir = folder("named");
  // A folder stands where the copy keeps a side file of its download, so opening that file fails
  // with the system error for a directory.
  fs::create_directories(dir / "Фото/a/x.jpg.part.json");
  auto got = run(dir, BackupChoices{true, false, false});
  ASSERT_FALSE(got);
  // The whole text is compared, so a path added before or after it would fail here.
  EXPECT_EQ(got.error().text(), "Is a directory (os error 21)");
  EXPECT_NE(status().message.find(got.error().text()), std::string::npos) << status().message;
  EXPECT_EQ(status().message.find("/proc/self/fd"), std::string::npos) << status().message;
}

TEST_F(BackupRunTest, PhotoIdsAreOneEncodedPathSegment) {
  add_photo("ok.jpg", "x");
  auto client = backup_http_client();
  ASSERT_TRUE(client);
  const BackupBaseOverride base(service->https_url());
  auto request = photo_download_request(*client, "s", "a/b?c");
  ASSERT_TRUE(request);
  // The slash and the question mark of the id are encoded, so neither starts a new segment or a
  // query.
  EXPECT_EQ(request->url_text(), service->https_url() + "/api/v1/photo-library/files/a%2Fb%3Fc/download");
  // An empty segment or a dot segment would make the address point at another resource, so these
  // ids give an error and no request.
  for (const char* id : {"", ".", ".."}) EXPECT_FALSE(photo_download_request(*client, "s", id)) << id;
}

TEST_F(BackupRunTest, ListingsPageAndFilterAndReportTheirTexts) {
  // More photos than one page holds: the second request starts at 250 and brings the remaining 10.
  for (int i = 0; i < 260; ++i) add_photo("p" + std::to_string(i) + ".jpg", "x");
  add_plain("a.txt", "a");
  auto client = backup_http_client();
  ASSERT_TRUE(client);
  const BackupBaseOverride base(service->https_url());
  auto photos = list_photo_items(*client, session.session_text());
  ASSERT_TRUE(photos) << photos.error();
  EXPECT_EQ(photos->size(), 260u);
  EXPECT_EQ(service->requests_to("GET", "/api/v1/photo-library/backup-manifest")[1].query_value("offset"), "250");

  // The next offset equals the one just asked for and the list is not done, so following it would
  // never end. The listing must give its error instead.
  service->inject("GET", "/api/v1/photo-library/backup-manifest",
                  Fault::reply(200, R"({"items":[],"next_offset":0,"done":false})"));
  auto stuck = list_photo_items(*client, session.session_text());
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().text(), kBadPhotoPageText);

  // A successful reply with valid JSON but without `items`: this is the bad-reply branch, not the
  // transport one.
  service->inject("GET", "/api/v1/storage/manifest", Fault::reply(200, R"({"things":[]})"));
  auto bad = backup_manifest_error(*client, session.session_text(), "plain");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), ::testing::StartsWith("Сервер вернул некорректный manifest: missing field `items`"));

  service->inject("GET", "/api/v1/storage/manifest", Fault::reply(404, R"({"error":"x"})"));
  auto refused = backup_manifest_error(*client, session.session_text(), "plain");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), ::testing::StartsWith("Ошибка HTTP-транспорта: "));
  // The search starts past the beginning of the text, so it skips the prefix checked above and
  // would find just a second copy of it.
  EXPECT_EQ(refused.error().text().find("Ошибка HTTP-транспорта", 5), std::string::npos);

  std::vector<DataItem> items{{"plain", {"docs/a.txt", 1, {}, 0, 0}},
                              {"plain", {"docs/sub/b.txt", 1, {}, 0, 0}},
                              {"plain", {"docs", 1, {}, 0, 0}},
                              {"plain", {"docsx/c.txt", 1, {}, 0, 0}},
                              {"plain", {"Docs/d.txt", 1, {}, 0, 0}}};
  retain_items_under_roots(items, {"docs"});
  // The root itself is dropped, "docsx/c.txt" has no separator after the root, and "Docs/d.txt"
  // differs in case.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].item.path, "docs/sub/b.txt");
}

// The backup as a child process that is killed (SIGKILL) at random moments and
// started again over the same folder; the end result is the account's content.
TEST_F(BackupRunTest, SurvivesBeingKilledAtTenRandomMoments) {
  for (int i = 0; i < 6; ++i) add_photo("p/" + std::to_string(i) + ".jpg", random_bytes(120000, 100 + i));
  for (int i = 0; i < 6; ++i) add_plain("d/" + std::to_string(i) + ".bin", random_bytes(120000, 200 + i));
  add_encrypted("s/secret.bin", random_bytes(100000, 300));
  // With replies in small delayed pieces a run lasts long enough for the random kills to land
  // inside a transfer.
  service->inject("GET", "*", Fault::real().slow_body(16384, 3ms).forever());
  const fs::path dir = folder("crash");
  // Starts one backup over the same folder and returns its process id. It has to be a separate
  // process, because SIGKILL would end the tests along with the backup.
  auto spawn = [&] {
    const std::string session_text = session.session_text();
    std::vector<std::string> args{TERVOX_BACKUP_CHILD, service->https_url(), dir.string(), session_text};
    std::vector<char*> argv;
    // The pointers refer to the strings in `args`, so that vector must stay unchanged until
    // posix_spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // EXPECT and not ASSERT, because a failed ASSERT returns without a value, which this lambda
    // does not allow.
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  };
  // Seeded anew each time, so the kill moments differ between test runs and a failure may not
  // repeat with the same timing.
  std::mt19937 gen(std::random_device{}());
  std::uniform_int_distribution<int> moment(5, 400);
  int completed_early = 0;
  for (int i = 0; i < 10; ++i) {
    const pid_t pid = spawn();
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(gen)));
    ::kill(pid, SIGKILL);
    // The child is waited for before the next one starts, so two backups never work in the folder
    // at once. If it ended by itself before the signal, its id stays reserved until this wait, so
    // the signal cannot hit another process.
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    if (WIFEXITED(wstatus)) ++completed_early;  // finished before the kill
  }
  // The last run goes at full speed and is not killed. It has to finish from whatever the earlier
  // ones left behind.
  service->clear_faults();
  const pid_t last = spawn();
  int wstatus = 0;
  ASSERT_EQ(::waitpid(last, &wstatus, 0), last);
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "the last run failed: " << wstatus;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 6; ++i) expected["Фото/p/" + std::to_string(i) + ".jpg"] = random_bytes(120000, 100 + i);
  for (int i = 0; i < 6; ++i) {
    expected["Данные/Без шифрования/Docs/d/" + std::to_string(i) + ".bin"] = random_bytes(120000, 200 + i);
  }
  expected["Данные/Расшифрованные/Docs/s/secret.bin"] = random_bytes(100000, 300);
  EXPECT_EQ(copied_files(dir), expected);
  // At least one run must really have been cut short; otherwise the test would have shown nothing
  // about kills.
  EXPECT_LT(completed_early, 10);
}

// --- commands --------------------------------------------------------------

class BackupCommandsTest : public BackupServiceTest {
 protected:
  // The worker runs on its own thread, where a BackupBaseOverride of the test would not be seen,
  // so the address is given through the environment. The session goes into the credentials store,
  // because start_full_backup gets no session as an argument.
  void SetUp() override {
    BackupServiceTest::SetUp();
    ::setenv("TERVOX_SERVICE_URL", service->https_url().c_str(), 1);
    const std::string text = session.session_text();
    ASSERT_TRUE(
        app.credentials->write("session", std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size())));
  }
  // Polls until the status is no longer running. A status that is not running at the first look is
  // returned at once, so call this after a successful start.
  FullBackupStatus wait_until_done() {
    const auto give_up = std::chrono::steady_clock::now() + kHangDetector;
    while (std::chrono::steady_clock::now() < give_up) {
      auto s = full_backup_status(*app.app);
      if (s && !s->running) return *s;
      std::this_thread::sleep_for(5ms);
    }
    // ADD_FAILURE records the failure and goes on, which a function with a return value needs;
    // FAIL would not compile here.
    ADD_FAILURE() << "the backup did not end";
    return {};
  }
  // A test can pass its own starter to imitate a thread that does not come up.
  std::expected<BackupStarted, BackupError> start(FullBackupRequest request,
                                                  const ThreadStarter& starter = start_detached_thread) {
    return start_full_backup(*app.app, *app.secrets, request, starter);
  }

  app_state::testing::TestApp app;
};

TEST_F(BackupCommandsTest, StartRunsTheBackupInANewFolderAndTheStatusFollowsIt) {
  add_small_account();
  const fs::path target = app.folder("disk");
  // Holds back the first reply, so the checks below and the second start happen while the first
  // backup is still running.
  service->inject("GET", "/api/v1/me", Fault::real().stalled(300ms));
  // The spaces around the path must be trimmed; the parent folder compared below has none.
  auto started = start({"  " + target.string() + " ", true, true, false});
  ASSERT_TRUE(started) << started.error();
  const fs::path folder = started->target_path;
  EXPECT_EQ(folder.parent_path(), target / "TERVOX Full Backup");
  EXPECT_THAT(folder.filename().string(), ::testing::MatchesRegex("backup-[0-9]+-[0-9a-f]{32}"));
  auto first = full_backup_status(*app.app);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->running);
  EXPECT_EQ(first->target_path, started->target_path);
  EXPECT_EQ(first->completed_files, 0u);

  auto second = start({target.string(), true, false, false});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), kAlreadyRunningText);
  EXPECT_EQ(std::distance(fs::directory_iterator(target / "TERVOX Full Backup"), fs::directory_iterator()), 2);

  const FullBackupStatus end = wait_until_done();
  EXPECT_EQ(end.status, "completed");
  EXPECT_EQ(end.target_path, started->target_path);
  // The folder is compared after the worker has ended; earlier it could still be incomplete.
  EXPECT_EQ(copied_files(folder), expected_decrypted());

  // Picking the backup folder itself resumes there and creates nothing.
  auto resumed = start({folder.string(), true, true, false});
  ASSERT_TRUE(resumed) << resumed.error();
  // The target is the chosen folder itself, with no new "backup-…" folder below it.
  EXPECT_EQ(resumed->target_path, folder.string());
  EXPECT_EQ(wait_until_done().status, "completed");
}

TEST_F(BackupCommandsTest, RefusalsComeBeforeAnythingChanges) {
  struct Case {
    FullBackupRequest request;
    std::string_view error;
  };
  // The first case has a missing folder as well, yet reports the missing choice, so the choices
  // are checked before the path. A blank path gets the same text as a folder that does not exist.
  const Case cases[] = {
      {{"/does/not/exist", false, false, false}, kNoPartChosenText},
      {{"/does/not/exist", true, false, false}, kTargetUnavailableText},
      {{"   ", false, true, false}, kTargetUnavailableText},
  };
  for (const Case& c : cases) {
    auto got = start(c.request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
  // The refused starts have left no trace in the status.
  EXPECT_EQ(*full_backup_status(*app.app), app_state::initial_backup_status());
  ASSERT_TRUE(stop_full_backup(*app.app));  // nothing runs: nothing changes
  EXPECT_FALSE(app.app->full_backup->cancel.load());
}

TEST_F(BackupCommandsTest, AWorkerThatCannotStartEndsTheStatusInsteadOfLeavingItRunning) {
  // This starter reports failure and never calls the function it gets, as when the system cannot
  // create a thread.
  auto got = start({app.folder("disk").string(), true, false, false}, [](std::function<void()>) { return false; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), kWorkerNotStartedText);
  const FullBackupStatus s = *full_backup_status(*app.app);
  // If the status stayed at running, later starts would be refused as already running although no
  // worker exists.
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.message, kWorkerNotStartedText);
}

TEST_F(BackupCommandsTest, StopPausesARunningBackupAndPoisonedStatusGivesItsTexts) {
  for (int i = 0; i < 5; ++i) add_photo(std::to_string(i) + ".jpg", random_bytes(200000, 40 + i));
  // Slow replies for all downloads keep the backup busy long enough to be stopped halfway.
  service->inject("GET", "/api/v1/photo-library/files/{id}/download", Fault::real().slow_body(16384, 10ms).forever());
  auto started = start({app.folder("disk").string(), true, false, false});
  ASSERT_TRUE(started) << started.error();
  const auto give_up = std::chrono::steady_clock::now() + kHangDetector;
  // Waits for the copy phase, so the stop meets a transfer and not the preparation before it.
  while (full_backup_status(*app.app)->status != "copying" && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(stop_full_backup(*app.app));
  const FullBackupStatus end = wait_until_done();
  EXPECT_EQ(end.status, "paused");
  EXPECT_EQ(end.message, "Копирование остановлено. Частичная копия сохранена");

  // Comes last, because the status cannot be used afterwards. Reading it gives one text, while
  // stop and start share another.
  app.app->full_backup->status.poison_for_test();
  EXPECT_EQ(full_backup_status(*app.app).error().text(), kStatusUnavailableText);
  EXPECT_EQ(stop_full_backup(*app.app).error().text(), kBackupQueueUnavailableText);
  // The folder exists and a part is chosen, so the refusal can come from the poisoned status
  // alone.
  EXPECT_EQ(start({app.folder("disk").string(), true, false, false}).error().text(), kBackupQueueUnavailableText);
}

}  // namespace
}  // namespace tervox::backup
