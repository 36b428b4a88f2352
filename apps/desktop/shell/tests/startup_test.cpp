// Start-up of the real program: the profile it makes, the single-instance
// lock, the device identity across starts, the window and the tray.

#include <fcntl.h>
#include <sqlite3.h>

#include <array>
#include <sstream>

#include "desktop_fixture.h"
#include "tervox/platform/credential_store.h"
#include "tervox/secrets/secret_store.h"

namespace tervox::shell::testing {
namespace {

struct DeviceRow {
  std::string public_id;
  std::string platform;
  std::string name;
  std::string created_at;
  bool operator==(const DeviceRow&) const = default;
};

std::optional<DeviceRow> device_row(const std::filesystem::path& database) {
  sqlite3* db = nullptr;
  const std::string uri = "file:" + database.string() + "?mode=ro";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return std::nullopt;
  }
  sqlite3_stmt* statement = nullptr;
  std::optional<DeviceRow> row;
  if (sqlite3_prepare_v2(db, "SELECT public_id, platform, name, created_at FROM devices WHERE id = ?1", -1, &statement,
                         nullptr) == SQLITE_OK) {
    sqlite3_bind_text(statement, 1, "local-device", -1, SQLITE_STATIC);
    if (sqlite3_step(statement) == SQLITE_ROW) {
      auto text = [&](int column) {
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)));
      };
      row = DeviceRow{text(0), text(1), text(2), text(3)};
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return row;
}

// Every file of the profile below `dir` with its size and modification time;
// the web view's own storage and SQLite's shared-memory index, which the
// running first instance may touch meanwhile, are left out.
std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> files_below(
    const std::filesystem::path& dir) {
  std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> files;
  for (auto entry = std::filesystem::recursive_directory_iterator(dir);
       entry != std::filesystem::recursive_directory_iterator(); ++entry) {
    if (entry->is_directory() && entry->path().filename() == "webview") {
      entry.disable_recursion_pending();
    } else if (entry->is_regular_file() && !entry->path().string().ends_with("-shm")) {
      files[entry->path().string()] = {entry->file_size(), entry->last_write_time()};
    }
  }
  return files;
}

// The open flags of the program's descriptor of `file`, from /proc.
std::optional<long> open_flags_of(pid_t pid, const std::filesystem::path& file) {
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) != file) continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string());
    std::string key;
    std::string value;
    while (info >> key >> value) {
      if (key == "flags:") return std::stol(value, nullptr, 8);
    }
  }
  return std::nullopt;
}

class StartUpTest : public DesktopTest {
 protected:
  std::shared_ptr<platform::CredentialStore> keyring =
      platform::open_system_credential_store(secrets::credential_service_name());

  std::optional<std::string> stored_device_id() {
    auto value = keyring->read(secrets::kDevicePublicIdEntry);
    if (!value || !*value) return std::nullopt;
    return std::string((*value)->begin(), (*value)->end());
  }
};

TEST_F(StartUpTest, FirstStartMakesTheProfileLaterStartsKeepItAndASecondInstanceEndsAtOnce) {
  ASSERT_TRUE(keyring->remove(secrets::kDevicePublicIdEntry).has_value());
  ASSERT_FALSE(std::filesystem::exists(data_home()));

  // First start: the data folder with its parents, the index, the lock, the
  // device id in the keyring and the device row.
  ChildProcess first = ChildProcess::start(program());
  const tervox::testing::Tray tray = tray_of(first);
  EXPECT_EQ(tray.id, "tervox-drive");
  EXPECT_EQ(tray.title, "Tervox Sync v0.7.7");  // the tooltip text
  EXPECT_EQ(tray.status, "Active");
  ASSERT_EQ(tray.items.size(), 2u);
  EXPECT_EQ(tray.items[0].label, "Открыть Tervox Sync");
  EXPECT_EQ(tray.items[1].label, "Завершить работу");
  auto window = tervox::testing::find_window(first.pid(), kHangDetector);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->title, "Tervox Sync v0.7.7");
  EXPECT_EQ(window->width, 1100);
  EXPECT_EQ(window->height, 760);

  EXPECT_TRUE(std::filesystem::is_regular_file(data_dir() / "drive.sqlite"));
  EXPECT_TRUE(std::filesystem::is_regular_file(data_dir() / "sync.instance.lock"));
  const std::optional<std::string> device_id = stored_device_id();
  ASSERT_TRUE(device_id.has_value());
  EXPECT_EQ(device_id->size(), 32u);
  EXPECT_EQ(device_row(data_dir() / "drive.sqlite"), (DeviceRow{*device_id, "linux", "Tervox Sync", "desktop"}));

  // The lock's descriptor is not inherited by a program started from here.
  const auto flags = open_flags_of(first.pid(), data_dir() / "sync.instance.lock");
  ASSERT_TRUE(flags.has_value());
  EXPECT_NE(*flags & O_CLOEXEC, 0);

  // A second instance ends with code 0, says nothing, writes nothing and
  // adds no tray icon.
  const auto before = files_below(data_home());
  ChildProcess second = ChildProcess::start(program());
  auto second_end = second.wait_for_exit(kHangDetector);
  ASSERT_TRUE(second_end.has_value());
  EXPECT_EQ(second_end->exit_code, 0);
  EXPECT_EQ(second_end->err, "");
  EXPECT_EQ(second_end->out, "");
  EXPECT_EQ(files_below(data_home()), before);
  EXPECT_EQ(tervox::testing::trays_of(first.pid()).size(), 1u);
  quit(first);

  // A later start finds the lock file of the ended process and starts; it
  // keeps the device id.
  ASSERT_TRUE(std::filesystem::exists(data_dir() / "sync.instance.lock"));
  {
    ChildProcess again = ChildProcess::start(program());
    tray_of(again);
    EXPECT_EQ(stored_device_id(), device_id);
    EXPECT_EQ(device_row(data_dir() / "drive.sqlite")->public_id, *device_id);
    // It ends as a crash would, its lock file left behind.
    again.signal(SIGKILL);
    const auto killed = again.wait_for_exit(kHangDetector);
    ASSERT_TRUE(killed.has_value());
    EXPECT_TRUE(killed->signaled);
    expect_no_process_left(again.pid());
  }
  ASSERT_TRUE(std::filesystem::exists(data_dir() / "sync.instance.lock"));

  // With the keyring entry gone, the next start (past the stale lock file)
  // makes a new id and puts it in the row, whose origin stays as first
  // written.
  ASSERT_TRUE(keyring->remove(secrets::kDevicePublicIdEntry).has_value());
  {
    ChildProcess renewed = ChildProcess::start(program());
    tray_of(renewed);
    const std::optional<std::string> new_id = stored_device_id();
    ASSERT_TRUE(new_id.has_value());
    EXPECT_NE(*new_id, *device_id);
    EXPECT_EQ(device_row(data_dir() / "drive.sqlite"), (DeviceRow{*new_id, "linux", "Tervox Sync", "desktop"}));
    quit(renewed);
  }
}

TEST_F(StartUpTest, AFailingStepEndsTheStartWithCode101AndItsOwnText) {
  // The data folder cannot be made: a file stands where its parent goes.
  std::filesystem::create_directories(scratch_.path);
  std::ofstream(data_home()) << "not a folder";
  const ProgramResult result = tervox::testing::run_program(program(), kHangDetector);
  EXPECT_EQ(result.exit_code, 101);
  // The system's text of the failure, with its code and without the path.
  const std::string prefix = "Ошибка запуска Tervox Sync: ";
  EXPECT_TRUE(result.err.starts_with(prefix) && result.err.ends_with(")\n")) << result.err;
  EXPECT_NE(result.err.find(" (os error "), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find('/'), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  expect_clean(result);
}

TEST_F(StartUpTest, AStepFailingOnceThePageLoadsStillEndsWithOneLineAndNoProcessLeft) {
  // The index cannot be opened: a folder stands at its name. The page's web
  // process has started by then.
  std::filesystem::create_directories(data_dir() / "drive.sqlite");
  ChildProcess app = ChildProcess::start(program());
  auto result = app.wait_for_exit(kHangDetector);
  ASSERT_TRUE(result.has_value()) << "still running; stderr:\n" << app.err_so_far();
  EXPECT_EQ(result->exit_code, 101);
  EXPECT_TRUE(result->err.starts_with("Ошибка запуска Tervox Sync: ")) << result->err;
  EXPECT_EQ(result->err.find('\n'), result->err.size() - 1) << result->err;
  expect_clean(*result);
  expect_no_process_left(app.pid());
}

TEST_F(StartUpTest, ClosingHidesTheWindowAndTheTrayShowsItAgain) {
  ChildProcess app = ChildProcess::start(program());
  const tervox::testing::Tray tray = tray_of(app);
  ASSERT_TRUE(tervox::testing::find_window(app.pid(), kHangDetector).has_value());

  ASSERT_TRUE(tervox::testing::request_window_close(app.pid()));
  EXPECT_TRUE(tervox::testing::wait_for_no_window(app.pid(), kHangDetector));
  EXPECT_TRUE(app.running());
  EXPECT_EQ(tervox::testing::trays_of(app.pid()).size(), 1u);

  ASSERT_TRUE(tervox::testing::click_tray_item(tray, "Открыть Tervox Sync"));
  EXPECT_TRUE(tervox::testing::find_window(app.pid(), kHangDetector).has_value());

  // A middle click on the icon shows it too.
  ASSERT_TRUE(tervox::testing::request_window_close(app.pid()));
  ASSERT_TRUE(tervox::testing::wait_for_no_window(app.pid(), kHangDetector));
  ASSERT_TRUE(tervox::testing::secondary_activate(tray));
  EXPECT_TRUE(tervox::testing::find_window(app.pid(), kHangDetector).has_value());
  quit(app);
}

TEST_F(StartUpTest, StartAllWritesTheStatusFileOnlyForAnAcceptedPath) {
  std::filesystem::create_directories(scratch_.path / "reports");
  const auto accepted = scratch_.path / "reports" / "status.json";
  const auto refused = scratch_.path / "reports" / "status.JSON";
  {
    ChildProcess app = ChildProcess::start(program({"--start-all", accepted.string(), "ignored"}));
    tray_of(app);
    const auto deadline = std::chrono::steady_clock::now() + kHangDetector;
    while (!std::filesystem::exists(accepted) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    std::ifstream in(accepted);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(text.str().starts_with("{\n  \"jobs\": ")) << text.str();
    EXPECT_NE(text.str().find("\"runtime\": {"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\"written_at\": "), std::string::npos) << text.str();
    quit(app);
  }
  {
    // Refused without a word: everything starts, no status file is written.
    ChildProcess app = ChildProcess::start(program({"--start-all", refused.string()}));
    tray_of(app);
    quit(app);
    EXPECT_FALSE(std::filesystem::exists(refused));
  }
}

}  // namespace
}  // namespace tervox::shell::testing
