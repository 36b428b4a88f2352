// The projects manifest diagnostic over a saved "Projects" folder and the
// service double's manifest of its root.
//
// Every report the mode writes is captured in order: each goes through the
// crash-safe write, whose last step renames its whole temporary file over the
// report's name, and this program's rename reads that file first.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "backup_seed.h"
#include "profile_fixture.h"
#include "tervox/selftest/modes.h"
#include "tervox/tervox_file/file_hash.h"

namespace {

// The report name whose writes are captured (empty: none), and what was
// renamed onto it; the mode may write from a thread of its own.
std::mutex g_capture_mutex;
std::string g_captured_name;
std::vector<std::string> g_captured;

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  {
    std::lock_guard lock(g_capture_mutex);
    if (!g_captured_name.empty() && g_captured_name == to) {
      std::ifstream in(from, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      g_captured.push_back(bytes.str());
    }
  }
  return reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"))(from, to);
}

namespace tervox::selftest::testing {
namespace {

// Runs `mode`, which writes its reports at `report`; answers every report
// written, in order.
template <class Mode>
std::vector<nlohmann::json> captured_reports(const fs::path& report, Mode&& mode) {
  {
    std::lock_guard lock(g_capture_mutex);
    g_captured_name = report.string();
    g_captured.clear();
  }
  mode();
  std::vector<std::string> written;
  {
    std::lock_guard lock(g_capture_mutex);
    g_captured_name.clear();
    written.swap(g_captured);
  }
  std::vector<nlohmann::json> reports;
  for (const std::string& bytes : written) reports.push_back(nlohmann::json::parse(bytes));
  return reports;
}

class ProjectsManifestTest : public ProfileTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProfileTest::SetUp());
    projects_root = service->add_root(account, "Projects", "sync");
  }

  // A file on the service under Projects.
  void listed(const std::string& path, const std::string& content, bool with_hash = true) {
    add_plain(*service, projects_root, path, content, with_hash);
  }

  fs::path folder() const { return dir.path / "Projects folder"; }

  std::string projects_root;
};

TEST_F(ProjectsManifestTest, ReadsOnlyListedFilesOfTheListedSizeInsideTheFolder) {
  save_folders({saved("job-docs", dir.path / "Docs", "Docs"), saved("job-projects", folder(), "Projects"),
                saved("job-projects-2", dir.path / "Second", "Projects")});
  fs::create_directories(folder() / "src");
  write_text(folder() / "src" / "main.cpp", "int main() {}\n");
  listed("src/main.cpp", "int main() {}\n");
  listed("missing.txt", "not here");  // no local file
  write_text(folder() / "resized.txt", "longer than listed");
  listed("resized.txt", "short");  // another size
  write_text(folder() / "unhashed.txt", "same size");
  listed("unhashed.txt", "same size", false);  // no content hash
  fs::create_directories(folder() / "unreadable.bin");
  struct stat folder_stat {};
  ASSERT_EQ(::stat((folder() / "unreadable.bin").c_str(), &folder_stat), 0);
  // A folder where the file should be, listed with the size the folder has.
  listed("unreadable.bin", std::string(static_cast<std::size_t>(folder_stat.st_size), 'x'));
  write_text(dir.path / "outside.txt", "outside the folder");
  listed("../outside.txt", "outside the folder");  // would leave the folder
  listed("src/../../outside.txt", "outside the folder");
  write_text(folder() / "notes.md", "# notes\n");
  listed("notes.md", "# notes\n");
  const std::string database_bytes = read_text(database());

  ModeResult result;
  const auto reports = captured_reports(dir.path / "report.json",
                                        [&] { result = diagnose_projects_manifest(dir.path / "report.json"); });
  ASSERT_TRUE(result) << result.error();

  // One progress report per file read, then the final one.
  ASSERT_EQ(reports.size(), 4u);
  const std::string unreadable = (folder() / "unreadable.bin").string();
  const auto progress = [](std::uint64_t bytes, int checked, const nlohmann::json& failed) {
    return nlohmann::json{{"bytes", bytes}, {"checked", checked}, {"failed", failed}, {"status", "RUNNING"}};
  };
  const auto without_seconds = [](nlohmann::json report) {
    EXPECT_TRUE(report["seconds"].is_number_unsigned());
    report.erase("seconds");
    return report;
  };
  // The manifest lists by path: notes.md, src/main.cpp, then unreadable.bin.
  const nlohmann::json failed = {{{"error", unreadable + " is not a regular file"}, {"path", unreadable}}};
  EXPECT_EQ(without_seconds(reports[0]), progress(8, 1, nlohmann::json::array()));
  EXPECT_EQ(without_seconds(reports[1]), progress(22, 2, nlohmann::json::array()));
  EXPECT_EQ(without_seconds(reports[2]), progress(22, 2, failed));
  EXPECT_EQ(without_seconds(reports[3]), (nlohmann::json{{"bytes", 22},
                                                         {"checked", 2},
                                                         {"failed", failed},
                                                         {"manifest_items", 8},
                                                         {"read_only", true},
                                                         {"status", "FAIL"}}));
  EXPECT_EQ(read_text(database()), database_bytes);
  for (const auto& request : service->requests())
    EXPECT_EQ(request.method + " " + request.path, "GET /api/v1/storage/manifest");
}

TEST_F(ProjectsManifestTest, NothingToReadPassesWithoutAProgressReport) {
  save_folders(
      {saved("job-projects", folder(), "Projects", store::SyncMode::SyncVersions, store::EncryptionMode::Encrypted)});
  listed("missing.txt", "not here");  // in the plain area: the encrypted folder's manifest does not list it
  ModeResult result;
  const auto reports = captured_reports(dir.path / "report.json",
                                        [&] { result = diagnose_projects_manifest(dir.path / "report.json"); });
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["manifest_items"], 0);
  EXPECT_EQ(reports[0]["status"], "PASS");
  const auto asked = service->requests_to("GET", "/api/v1/storage/manifest");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query_value("area"), "encrypted");
  EXPECT_EQ(asked[0].query_value("prefix"), "Projects");
}

TEST_F(ProjectsManifestTest, FailuresAreWrittenAsTheErrorReport) {
  const fs::path report = dir.path / "report.json";
  const auto expect_error_report = [&](std::string_view error) {
    const auto result = diagnose_projects_manifest(report);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), error);
    EXPECT_EQ(read_text(report), nlohmann::json({{"error", error}, {"read_only", true}, {"status", "FAIL"}}).dump(2));
  };
  save_folders({saved("job-projects", folder(), "projects")});
  expect_error_report("Projects missing");

  save_folders({saved("job-projects-2", dir.path / "Second", "Projects")});
  service->inject("GET", "/api/v1/storage/manifest", fake_service::Fault::reply(403, "{}"));
  const auto failed = diagnose_projects_manifest(report);
  ASSERT_FALSE(failed);
  // "Server manifest after {} seconds: {}" with the whole seconds the request took.
  EXPECT_TRUE(failed.error().text().starts_with("Server manifest after ")) << failed.error();
  EXPECT_NE(failed.error().text().find(" seconds: "), std::string::npos) << failed.error();
  EXPECT_NE(failed.error().text().find("403"), std::string::npos) << failed.error();
  EXPECT_EQ(read_report(report)["error"], failed.error().text());

  ASSERT_TRUE(secrets::secret_delete(*credentials, "session"));
  expect_error_report("No session");
}

}  // namespace
}  // namespace tervox::selftest::testing
