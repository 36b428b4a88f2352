// The projects manifest diagnostic over a saved "Projects" folder and the
// service double's manifest of its root.
//
// Every report the mode writes is captured in order: the report path is a
// FIFO that a reader thread of the test holds open, so each create-or-
// truncate write of the mode arrives as one more JSON object in the stream
// (the objects are pretty-printed, so "}{" marks the boundary between two).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "backup_seed.h"
#include "profile_fixture.h"
#include "tervox/selftest/modes.h"
#include "tervox/tervox_file/file_hash.h"

namespace tervox::selftest::testing {
namespace {

constexpr char kEndOfReports[] = "#end";

// Runs `mode` with the report path a FIFO; answers every report written, in order.
template <class Mode>
std::vector<nlohmann::json> captured_reports(const fs::path& fifo, Mode&& mode) {
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string stream;
  // Opened for reading and writing, the FIFO never reads as ended between
  // two writes of the mode; the end marker written afterwards ends it.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  std::thread reader([&] {
    char buffer[4096];
    while (!stream.ends_with(kEndOfReports)) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      stream.append(buffer, static_cast<std::size_t>(n));
    }
  });
  mode();
  const int end = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_EQ(::write(end, kEndOfReports, sizeof kEndOfReports - 1), static_cast<ssize_t>(sizeof kEndOfReports - 1));
  ::close(end);
  reader.join();
  ::close(fd);
  stream.resize(stream.size() - (sizeof kEndOfReports - 1));
  std::vector<nlohmann::json> reports;
  std::size_t start = 0;
  while (start < stream.size()) {
    const std::size_t boundary = stream.find("}{", start);
    const std::size_t end_of_report = boundary == std::string::npos ? stream.size() : boundary + 1;
    reports.push_back(nlohmann::json::parse(stream.substr(start, end_of_report - start)));
    start = end_of_report;
  }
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
    EXPECT_EQ(result.error(), error);
    EXPECT_EQ(read_text(report), nlohmann::json({{"error", error}, {"read_only", true}, {"status", "FAIL"}}).dump(2));
  };
  save_folders({saved("job-projects", folder(), "projects")});
  expect_error_report("Projects missing");

  save_folders({saved("job-projects-2", dir.path / "Second", "Projects")});
  service->inject("GET", "/api/v1/storage/manifest", fake_service::Fault::reply(403, "{}"));
  const auto failed = diagnose_projects_manifest(report);
  ASSERT_FALSE(failed);
  // "Server manifest after {} seconds: {}" with the whole seconds the request took.
  EXPECT_TRUE(failed.error().starts_with("Server manifest after ")) << failed.error();
  EXPECT_NE(failed.error().find(" seconds: "), std::string::npos) << failed.error();
  EXPECT_NE(failed.error().find("403"), std::string::npos) << failed.error();
  EXPECT_EQ(read_report(report)["error"], failed.error());

  ASSERT_TRUE(secrets::secret_delete(*credentials, "session"));
  expect_error_report("No session");
}

}  // namespace
}  // namespace tervox::selftest::testing
