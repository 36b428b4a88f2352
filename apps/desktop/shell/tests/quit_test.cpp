// Quitting from the tray while a sync and a full backup are under way, both
// held in transfers by the service double: the program ends with code 0
// within its grace time, without a sanitizer report, and leaves the index
// consistent.

#include <sqlite3.h>

#include "desktop_fixture.h"
#include "tervox/fake_service/fake_service.h"
#include "tervox/foundation/ids.h"

namespace tervox::shell::testing {
namespace {

// Drives the page to the state the test needs, then tells the test. It signs in, adds, provisions
// and starts a mirror job, starts a full backup, and polls both states every 100 ms. The "busy"
// line is written only when one round finds both running, so the test cannot quit the program too
// early. The @JOB@, @FOLDER@ and @BACKUP@ marks are filled in by the test before the program
// starts, since the script itself knows neither the folders nor the job id.
constexpr const char* kBusyScript = R"js(
  const call = (cmd, ...args) => window.tervoxInvoke(cmd, ...args);
  await call('login', { request: { email: 'quit@example.test', password: 'quit-password' } });
  const added = await call('add_job', { request: { id: '@JOB@', device_id: 'local-device',
    local_path: '@FOLDER@', mode: 'mirror', encryption: 'plain' } });
  await call('provision_sync_job', { jobId: added.job_id });
  await call('start_sync_sequence', { jobId: added.job_id, orderedJobIds: [added.job_id] });
  await call('start_full_backup', { request: { target_path: '@BACKUP@', include_photos: false,
    include_data: true, encrypted_containers: false } });
  for (;;) {
    const queue = await call('sync_runtime_status');
    const backup = await call('full_backup_status');
    if (queue.running && backup.running) {
      probe('busy', { queue: queue.status, backup: backup.status });
      break;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
)js";

// Read-only mode keeps the check from creating the file: a missing index gives "cannot open"
// instead of a new, empty database that would pass. The same text stays when the check cannot be
// prepared or returns no row.
std::string integrity_of(const std::filesystem::path& database) {
  sqlite3* db = nullptr;
  const std::string uri = "file:" + database.string() + "?mode=ro";
  std::string answer = "cannot open";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      // The text belongs to the statement, so it is copied before the finalize below. Only the
      // first row is read: "ok" for a sound database, otherwise the first problem found.
      answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return answer;
}

TEST_F(DesktopTest, QuitDuringASyncAndABackupEndsCleanly) {
  auto service = fake_service::FakeService::start().value();
  const std::string account = service->add_account("quit@example.test", "quit-password");
  const std::string root = service->add_root(account, "Архив", "backup");
  for (int i = 0; i < 4; ++i) {
    fake_service::FileSpec file;
    file.root_id = root;
    file.path = "file-" + std::to_string(i) + ".bin";
    file.content = std::string(64 * 1024, static_cast<char>('a' + i));
    service->add_file(file);
  }
  // Every transfer is held until the service stops.
  for (const char* upload : {"/api/v1/storage/sync/batch", "/api/v1/storage/resumable/*"}) {
    // Five minutes is far beyond the 20 seconds allowed below, so a program that waited for its
    // transfers before ending would fail the time check.
    service->inject("POST", upload, fake_service::Fault::real().stalled(std::chrono::minutes(5)).forever());
  }
  service->inject("GET", "/api/v1/drive/backup-container",
                  fake_service::Fault::real().stalled(std::chrono::minutes(5)).forever());

  const auto folder = scratch_.path / "folder";
  std::filesystem::create_directories(folder / "sub");
  for (int i = 0; i < 20; ++i)
    std::ofstream(folder / "sub" / ("f" + std::to_string(i) + ".txt")) << std::string(4096, 'x');
  const auto backup = scratch_.path / "backup";
  std::filesystem::create_directories(backup);

  std::string script = kBusyScript;
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"@JOB@", new_random_id()},
                                    {"@FOLDER@", folder.string()},
                                    {"@BACKUP@", backup.string()}}) {
    // Only the first occurrence is replaced, so a mark may stand once in the script. A mark that
    // is missing makes find return npos, and replace then throws.
    script.replace(script.find(mark), mark.size(), value);
  }
  // Set before program() is called, because program() copies these entries into the environment of
  // the call.
  extra_env_ = {{"TERVOX_SERVICE_URL", service->https_url()}, {"TERVOX_CA_FILE", service->ca_file().string()}};

  ChildProcess app = ChildProcess::start(probed(program(), "busy", script));
  const auto busy = tervox::testing::wait_for_probe(probe_file("busy"), "busy", kHangDetector);
  ASSERT_TRUE(busy.has_value()) << app.err_so_far() << "\nprobe:\n"
                                << [&] {
                                     std::string lines;
                                     for (const auto& line : tervox::testing::read_probe_lines(probe_file("busy")))
                                       lines += line.kind + " " + line.detail.substr(0, 300) + "\n";
                                     return lines;
                                   }();
  // The clock covers all of quit(): finding the tray, the click, the exit and the end of the whole
  // process group.
  const auto started = std::chrono::steady_clock::now();
  quit(app);
  // The grace time of the quit path, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // Released only now, after the program has ended: letting the transfers go on earlier could
  // finish the work that the quit is meant to interrupt.
  service->end_stalls();
  EXPECT_EQ(integrity_of(data_dir() / "drive.sqlite"), "ok");
}

}  // namespace
}  // namespace tervox::shell::testing
