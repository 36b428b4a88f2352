// The baseline live test: on what a pilot run left, and on pilot databases
// that lack what it needs.

#include <gtest/gtest.h>

#include "mode_fixture.h"
#include "tervox/selftest/modes.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"

namespace tervox::selftest::testing {
namespace {

class BaselineLiveTest : public ModeTest {
 protected:
  fs::path baseline_config(const fs::path& source, const fs::path& report, std::string_view email = kEmail) {
    return config_file("baseline.json", {{"email", std::string(email)},
                                         {"password", kPassword},
                                         {"source", source.string()},
                                         {"report", report.string()}});
  }

  // A migrated pilot store holding `jobs` (without roots unless given).
  fs::path pilot_store(const std::vector<store::SyncJob>& jobs, const std::optional<std::string>& root_id) {
    // The folder is the same on each call, so a caller that wants a fresh store must remove it
    // first; otherwise jobs of the earlier call stay in the database.
    const fs::path source = dir.path / "source";
    fs::create_directories(source);
    auto conn = store::open_store(source / "pilot.sqlite");
    EXPECT_TRUE(conn);
    EXPECT_TRUE(store::upsert_device(*conn, {"local-device", "pub", "linux", "Native live pilot", "2026-10-04"}));
    for (const store::SyncJob& job : jobs) {
      EXPECT_TRUE(store::upsert_job(*conn, job));
      // Without a root id the jobs stay unbound, the state that ends in "Missing root".
      if (root_id) {
        EXPECT_TRUE(store::set_job_remote_root(*conn, job.id, *root_id));
      }
    }
    return source;
  }
};

// The label gives both the id and the encryption: "plain" makes "job-plain" with plain storage,
// and any other label makes an encrypted job.
store::SyncJob pilot_job(std::string_view label, std::string root_name, const fs::path& folder) {
  return {std::string("job-") + std::string(label),
          "local-device",
          folder.string(),
          std::move(root_name),
          "2026-10-04",
          label == "plain" ? store::EncryptionMode::Plain : store::EncryptionMode::Encrypted,
          store::SyncMode::SyncVersions};
}

// A real pilot run supplies the store, the folders and the remote files. The refused runs come
// first because the successful one changes what they rely on: it takes same-size.txt to revision 4
// on the service and on disk.
TEST_F(BaselineLiveTest, AfterAPilotSkipsTheMatchingFilesAndUploadsTheChangedOneAsRevisionFour) {
  const fs::path pilot = dir.path / "pilot";
  ASSERT_TRUE(run_sync_live_pilot(
      config_file("pilot.json", {{"email", kEmail}, {"password", kPassword}, {"output_dir", pilot.string()}})));
  const auto roots = service->roots_of(account);
  ASSERT_EQ(roots.size(), 2u);
  const fs::path report = dir.path / "baseline-report.json";

  // A local file that no longer matches the service.
  write_text(pilot / "plain" / "tiny-7.txt", std::string(1024, 'b'));
  // The edit keeps the size at 1024 bytes, so only comparing hashes can reveal it.
  auto edited = run_baseline_live_test(baseline_config(pilot, report));
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().text(), "Backfilled hash differs from original bytes");
  // Puts the pilot's bytes back, so that the runs below are not stopped by this same mismatch.
  write_text(pilot / "plain" / "tiny-7.txt", std::string(1024, 'a'));

  // Paths from the service that would leave the job's folder are refused
  // before anything is read through them.
  write_text(dir.path / "outside.txt", "outside");
  // The paths cover climbing out, an empty part, a backslash, a dot part, a NUL and the empty
  // path. The explicit length 3 keeps the NUL inside the string; built from the literal alone it
  // would end after "a".
  for (const std::string& path : std::vector<std::string>{"../../outside.txt", "a/../../../outside.txt", "a//b.txt",
                                                          "a\\b.txt", "./x.txt", std::string("a\0b", 3), ""}) {
    fake_service::FileSpec spec;
    spec.root_id = roots[0].id;
    spec.path = path;
    spec.content = "outside";
    const std::string id = service->add_file(spec);
    auto refused = run_baseline_live_test(baseline_config(pilot, report));
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().text(), "Invalid relative path") << path;
    // Marked deleted after its turn, so the next refusal is owed to the next path alone and the
    // final run meets none of them.
    service->update_file(id, [](fake_service::FileInfo& f) { f.deleted = true; });
  }
  // Covers the edited file and every refused path: none of those runs may leave a report.
  EXPECT_FALSE(fs::exists(report));
  EXPECT_EQ(read_text(pilot / "plain" / "same-size.txt"), "native-v3\n");  // nothing was changed

  ASSERT_TRUE(run_baseline_live_test(baseline_config(pilot, report)));
  // For each area the 123 skipped files and the one uploaded make 124. A changed file counted as
  // matching, or a matching one sent again, would shift both numbers.
  const nlohmann::json expected = {{"status", "PASS"},
                                   {"tests",
                                    {{{"area", "plain"},
                                      {"changed_files_uploaded", 1},
                                      {"matching_files_skipped", 123},
                                      {"revision", 4},
                                      {"status", "PASS"}},
                                     {{"area", "encrypted"},
                                      {"changed_files_uploaded", 1},
                                      {"matching_files_skipped", 123},
                                      {"revision", 4},
                                      {"status", "PASS"}}}}};
  EXPECT_EQ(read_text(report), expected.dump(2));
  // Relies on the order of roots_of: the plain root first, the encrypted one second. The area name
  // also serves as the name of the local folder under the pilot's output.
  for (const auto& [root, area] : {std::pair{roots[0], "plain"}, std::pair{roots[1], "encrypted"}}) {
    const auto file = service->file_at(account, area, root.name + "/same-size.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->revision, 4u);
    // The new text is as long as "native-v3\n", 10 bytes, so this upload too had to be noticed
    // without a change of size.
    EXPECT_EQ(read_text(pilot / area / "same-size.txt"), "native-v4\n");
  }
  EXPECT_TRUE(fs::is_directory(pilot / "baseline-staging"));
}

TEST_F(BaselineLiveTest, RefusesPilotStoresWithoutASyntheticBoundJob) {
  const fs::path report = dir.path / "report.json";
  const fs::path folder = dir.path / "folder";
  fs::create_directories(folder);
  // The cases follow the order of the checks: the plain job must exist, its root name must carry
  // the synthetic prefix, and it must be bound to a root. An encrypted job does not stand in for
  // the plain one, and "sync-native" is refused because it ends before the prefix's last hyphen.
  const struct {
    std::vector<store::SyncJob> jobs;
    std::optional<std::string> root_id;
    std::string_view error;
  } cases[] = {
      {{}, std::nullopt, "Missing synthetic job"},
      {{pilot_job("encrypted", "sync-native-encrypted-x", folder)}, "r", "Missing synthetic job"},
      {{pilot_job("plain", "Projects", folder)}, "r", "Synthetic root required"},
      {{pilot_job("plain", "sync-native", folder)}, "r", "Synthetic root required"},
      {{pilot_job("plain", "sync-native-plain-x", folder)}, std::nullopt, "Missing root"},
  };
  for (const auto& c : cases) {
    // pilot_store reuses this folder, and a job left from the case before could hide the error
    // expected here.
    fs::remove_all(dir.path / "source");
    const fs::path source = pilot_store(c.jobs, c.root_id);
    auto result = run_baseline_live_test(baseline_config(source, report));
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_FALSE(fs::exists(report));
  }

  // The cases above may have sent requests, so the record is emptied to let the last check speak
  // for this refusal alone. The source given is a folder where this test put no pilot store, so
  // the account error must also come ahead of any complaint about the store.
  service->clear_requests();
  auto refused = run_baseline_live_test(baseline_config(dir.path, report, "sync-pilot-one@tervox.tests"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Synthetic account required");
  EXPECT_TRUE(service->requests().empty());
}

}  // namespace
}  // namespace tervox::selftest::testing
